#pragma once

#include <netinet/in.h>

#include <cstddef>
#include <cstdint>

namespace tavrino::bench {

// Fixed for the whole run: who connects, who talks, and how. Client i has the
// nick "u<i>"; roles are index ranges.
struct Plan {
  sockaddr_in server{};
  std::uint32_t clients = 0;      // connections in total
  std::int64_t stop_ns = 0;       // workers leave their loop by then whatever happens
  std::uint32_t concurrency = 1;  // logins in progress at once
  bool at_once = false;           // every connect at the first chance, no per-pass cap
  bool nicklist = true;
  bool track_known = false;      // each client records which others it has heard of
  // On its $NickList each client asks $GetINFO of every nick listed, itself
  // included, as real clients do, and records whose $MyINFO it has.
  bool ask_info = false;
  std::uint32_t info_bytes = 0;  // the $MyINFO each client sends; 0: a short one
  bool spread = false;            // bind to 127.0.0.2+ by index / per_address
  std::uint32_t per_address = 20000;
  // Connected but no $Lock after this long: reconnect, as a real client
  // would. A listener whose accept queue overflowed can leave the client side
  // established while the server never saw it, and the server speaks first.
  std::int64_t lock_timeout_ns = 0;

  std::uint32_t senders = 0;      // clients [0, senders) send public chat
  double rate_per_sender = 0;     // lines/s each; 0: keep `window` unechoed
  std::uint32_t window = 1;
  std::uint32_t text_bytes = 0;
  bool check_order = false;       // each receiver tracks each sender's sequence

  std::int64_t pinger = -1;       // private message round trips, pinger -> ponger
  std::int64_t ponger = -1;
  std::uint32_t pm_rounds = 0;

  std::int64_t newcomer = -1;     // asks $GetINFO for clients [0, info_targets)
  std::uint32_t info_targets = 0;

  // Clients [silent_from, clients) log in like the rest, then read nothing
  // once the measured phase begins, with a small receive buffer so that the
  // server's side fills at once.
  std::uint32_t silent_from = UINT32_MAX;
  int silent_rcvbuf = 0;
  std::int64_t observer = -1;       // counts the $Quit of silent clients it hears
  std::size_t whole_line_bytes = 0; // a chat line of any other size was cut
  std::int64_t pm_flooder = -1;     // sends pm_bytes private messages to the silent, round robin
  std::uint32_t pm_bytes = 0;

  // This many clients, spread evenly over the indexes (every other one when
  // half leave), reset their connections when the departure phase begins;
  // every other client counts each leaver's $Quit.
  std::uint32_t leaving = 0;
  bool leaves(std::uint32_t i) const {
    if (leaving == 0 || i >= clients) return false;
    const auto share = [this](std::uint64_t k) { return k * leaving / clients; };
    return share(i + 1) != share(i);
  }
};

}  // namespace tavrino::bench
