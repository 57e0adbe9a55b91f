#include "hub/sip_hash.h"

#include <gtest/gtest.h>

#include <cstdint>
#include <set>
#include <string>

namespace tavrino {
namespace {

// The authors' vectors: the key is the bytes 00 to 0f, the message of
// length n the bytes 00 to n-1. The paper works through n = 15; the others,
// from their reference implementation, take the last word through every
// count of leftover bytes, and past one and two whole words.
TEST(SipHash, GivesTheAuthorsVectors) {
  const SipHash hash(0x0706050403020100, 0x0f0e0d0c0b0a0908);
  const std::uint64_t expected[] = {
      0x726fdb47dd0e0e31, 0x74f839c593dc67fd, 0x0d6c8009d9a94f5a, 0x85676696d7fb7e2d, 0xcf2794e0277187b7,
      0x18765564cd99a68d, 0xcbc9466e58fee3ce, 0xab0200f58b01d137, 0x93f5f5799a932462, 0x9e0082df0ba9e4b0,
      0x7a5dbbc594ddb9f3, 0xf4b32f46226bada7, 0x751e8fbc860ee5fb, 0x14ea5627c0843d90, 0xf723ca908e7af2ee,
      0xa129ca6149be45e5, 0x3f2acc7f57c29bdb, 0x699ae9f52cbe4794,
  };
  std::string message;
  for (std::uint64_t want : expected) {
    EXPECT_EQ(hash(message), want) << message.size() << " bytes";
    message += static_cast<char>(message.size());
  }
}

// Each start draws a key of its own, so a nick's hash cannot be known
// before the start.
TEST(SipHash, DrawsAKeyOfItsOwnEachTime) {
  std::set<std::uint64_t> hashes;
  for (int i = 0; i < 8; ++i) hashes.insert(SipHash::with_random_key()("alice"));
  EXPECT_EQ(hashes.size(), 8u);
}

}  // namespace
}  // namespace tavrino
