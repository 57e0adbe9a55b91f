#pragma once

// The sizes of the fault soak: how many clients of each kind, and for how long.

#include <array>
#include <chrono>
#include <cstddef>
#include <string_view>

namespace tavrino::soak {

using Clock = std::chrono::steady_clock;

inline constexpr int kGood = 300;
inline constexpr int kGoodCommands = 120;  // at most, each, while the hostiles are about
inline constexpr auto kChaosTime = std::chrono::seconds(20);
inline constexpr auto kHostileStarts = std::chrono::seconds(17);  // hostiles start within this
inline constexpr int kEarlyResets = 400;
inline constexpr int kReconnects = 3000;
inline constexpr int kBursters = 40;
inline constexpr int kBurstLines = 300;
inline constexpr int kStalled = 6;     // log in, never read
inline constexpr int kPmFlooders = 3;  // each fills the queue of one stalled client
inline constexpr std::size_t kPmFloodBytes = 10u << 20;
inline constexpr int kCommandFlooders = 10;
inline constexpr int kCommandRepeats = 2000;
inline constexpr int kLongLiners = 12;
inline constexpr std::size_t kLongLine = 1u << 20;
inline constexpr int kRandomSenders = 30;
inline constexpr std::size_t kRandomBytes = 64u << 10;
inline constexpr int kNulSenders = 10;
inline constexpr int kNulLines = 20;
inline constexpr int kAmplifiers = 3;  // a 60 KiB $MyINFO, then $GetINFO of it, never read
inline constexpr std::size_t kAmplifiedInfo = 60u << 10;
inline constexpr int kLurkers = 150;  // connect early, read everything, are reset at the end
// Two plain nicks, and protocol words less their first and last byte.
inline constexpr std::array<std::string_view, 7> kSpooferNicks = {"hf0",      "hf1", "Qui",  "Hell",
                                                                  "ForceMov", "To",  "MyINF"};
// Short-lived hostile connections open at once, and connects under way.
inline constexpr int kMaxShortLived = 96;
inline constexpr int kMaxConnecting = 32;
inline constexpr int kLongLived = kBursters + kStalled + kPmFlooders + kCommandFlooders + kLongLiners + kRandomSenders +
                                  kNulSenders + kAmplifiers + kLurkers + static_cast<int>(kSpooferNicks.size());
inline constexpr int kMostConnections = kGood + kLongLived + kMaxShortLived + kMaxConnecting;

}  // namespace tavrino::soak
