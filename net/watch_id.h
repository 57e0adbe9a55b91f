#pragma once

#include <cstdint>

namespace tavrino {

// What a poller id names: its top bits say which kind of thing is watched,
// the rest which one of that kind (for a connection or a lingering one, where
// its record is; for the others, nothing). Ids of every kind come from here,
// so no two kinds can meet.
enum class Watched : std::uint8_t { connection = 1, lingering, listener, stop_signals, console };

inline constexpr int kWatchedShift = 60;

constexpr std::uint64_t watch_id(Watched kind, std::uint64_t which = 0) {
  return std::uint64_t{static_cast<std::uint8_t>(kind)} << kWatchedShift | which;
}
constexpr Watched watched(std::uint64_t id) { return static_cast<Watched>(id >> kWatchedShift); }
constexpr std::uint64_t watched_one(std::uint64_t id) { return id & ((std::uint64_t{1} << kWatchedShift) - 1); }

// A record as the id of what watches it, and back: user-space addresses
// leave the top bits free.
template <typename Record>
std::uint64_t watch_id(Watched kind, const Record* record) {
  return watch_id(kind, reinterpret_cast<std::uintptr_t>(record));
}
template <typename Record>
Record* watched_record(std::uint64_t id) {
  return reinterpret_cast<Record*>(static_cast<std::uintptr_t>(watched_one(id)));
}

}  // namespace tavrino
