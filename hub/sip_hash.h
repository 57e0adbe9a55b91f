#pragma once

#include <cstdint>
#include <string_view>

namespace tavrino {

// SipHash-2-4 (Aumasson and Bernstein): a 64-bit hash under a 128-bit key.
// Without the key nobody can work out which inputs share bits of their
// hashes, so a table hashed with a key drawn at start cannot be filled with
// colliding entries found beforehand.
class SipHash {
 public:
  // k0 and k1: the key's bytes 0-7 and 8-15, each read little-endian.
  SipHash(std::uint64_t k0, std::uint64_t k1) : k0_(k0), k1_(k1) {}
  // A key from the kernel's random source.
  static SipHash with_random_key();

  std::uint64_t operator()(std::string_view bytes) const;

 private:
  std::uint64_t k0_;
  std::uint64_t k1_;
};

}  // namespace tavrino
