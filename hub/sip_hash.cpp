#include "hub/sip_hash.h"

#include <sys/random.h>
#include <unistd.h>

#include <bit>
#include <chrono>
#include <cstddef>

namespace tavrino {

namespace {
struct State {
  std::uint64_t v0, v1, v2, v3;

  void round() {
    v0 += v1;
    v1 = std::rotl(v1, 13);
    v1 ^= v0;
    v0 = std::rotl(v0, 32);
    v2 += v3;
    v3 = std::rotl(v3, 16);
    v3 ^= v2;
    v0 += v3;
    v3 = std::rotl(v3, 21);
    v3 ^= v0;
    v2 += v1;
    v1 = std::rotl(v1, 17);
    v1 ^= v2;
    v2 = std::rotl(v2, 32);
  }

  // Two rounds a word of the message.
  void compress(std::uint64_t word) {
    v3 ^= word;
    round();
    round();
    v0 ^= word;
  }
};

// count (at most 8) bytes from at, the first the lowest.
std::uint64_t little_endian(const char* at, std::size_t count) {
  std::uint64_t word = 0;
  for (std::size_t i = 0; i < count; ++i) word |= std::uint64_t{static_cast<unsigned char>(at[i])} << (8 * i);
  return word;
}
}  // namespace

SipHash SipHash::with_random_key() {
  std::uint64_t key[2];
  // Without waiting: a key must not hold up the start, and early in boot,
  // before the kernel's pool is seeded, a machine short of entropy could
  // block it for minutes. Then, or on a kernel or sandbox without the call,
  // the key is the start's time to the nanosecond, the pid and where the
  // stack was placed: no one can know that before the start, and colliding
  // nicks must be found before they are sent.
  if (getrandom(key, sizeof key, GRND_NONBLOCK) != static_cast<ssize_t>(sizeof key)) {
    key[0] = static_cast<std::uint64_t>(std::chrono::system_clock::now().time_since_epoch().count()) ^
             reinterpret_cast<std::uintptr_t>(&key);
    key[1] = static_cast<std::uint64_t>(std::chrono::steady_clock::now().time_since_epoch().count()) ^
             (static_cast<std::uint64_t>(getpid()) << 40);
  }
  return SipHash(key[0], key[1]);
}

std::uint64_t SipHash::operator()(std::string_view bytes) const {
  // The four words of state start as the key over "somepseudorandomlygeneratedbytes".
  State state{k0_ ^ 0x736f6d6570736575, k1_ ^ 0x646f72616e646f6d, k0_ ^ 0x6c7967656e657261, k1_ ^ 0x7465646279746573};
  const std::size_t whole = bytes.size() / 8 * 8;
  for (std::size_t at = 0; at < whole; at += 8) state.compress(little_endian(bytes.data() + at, 8));
  // The last word: the bytes left over, and the length's low byte on top.
  state.compress(little_endian(bytes.data() + whole, bytes.size() - whole) | (std::uint64_t{bytes.size() & 0xff} << 56));
  state.v2 ^= 0xff;
  for (int i = 0; i < 4; ++i) state.round();
  return state.v0 ^ state.v1 ^ state.v2 ^ state.v3;
}

}  // namespace tavrino
