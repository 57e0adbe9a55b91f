#pragma once

#include <cstddef>
#include <limits>

namespace tavrino {

// Bytes taken from one socket per read; one read per user per pass keeps a
// chatty client from starving the others.
inline constexpr std::size_t kReadSize = 4096;

// Unsent output past this closes the connection. A hub pushes everyone's chat
// to everyone, so a reader that stalls would otherwise make the hub hold the
// whole room's traffic for it; 4 MiB is minutes of a busy room.
inline constexpr std::size_t kMaxQueuedBytes = 4 * 1024 * 1024;

// A command longer than this (without its "|") closes the connection,
// whether its "|" has come yet or not. The longest command a real client
// sends ($MyINFO) is a few hundred bytes.
inline constexpr std::size_t kMaxPendingCommand = 64 * 1024;

// Connections the kernel holds for us between two passes: as many as the
// system allows (it caps the value at net.core.somaxconn). A short backlog
// drops connection attempts when thousands of clients come back after a
// restart, and each dropped one waits a second or more to try again.
inline constexpr int kListenBacklog = std::numeric_limits<int>::max();

// New connections taken per pass. Logins that share a pass share its writes
// (every arrival is announced to everyone), so a storm of them costs far less;
// the bound keeps one pass short while a storm lasts.
inline constexpr std::size_t kAcceptBatch = 64;

}  // namespace tavrino
