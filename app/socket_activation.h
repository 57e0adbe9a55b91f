#pragma once

namespace tavrino {

// The first descriptor a service manager passes (systemd's socket
// activation: LISTEN_FDS descriptors from 3 on, for the process LISTEN_PID).
inline constexpr int kFirstPassedHandle = 3;

// How many descriptors the service manager passed to this very process: 0
// when none were, or the variables name another process. Clears
// LISTEN_PID, LISTEN_FDS and LISTEN_FDNAMES either way, so nothing started
// from here takes them for its own. A count that cannot be read is -1.
int take_passed_handles();

}  // namespace tavrino
