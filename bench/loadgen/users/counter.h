#pragma once

#include <cstddef>

namespace tavrino::bench {

// What each worker publishes once per loop pass for the driving thread to add
// up (or, for the *Ns stamps, to take the latest of).
enum Counter : std::size_t {
  kConnected,
  kLoggedIn,
  kClosed,
  kRetries,
  kDenied,
  kHellos,
  kKnown,
  kMyInfos,
  kNickLists,
  kChatSent,
  kChatReceived,
  kOrderErrors,
  kInfoReplies,
  kPmRounds,
  kCutLines,      // chat lines of the wrong size
  kSilentQuits,   // departures of silent clients the observer heard
  kSilentHungUp,  // silent clients whose socket the server reset
  kPmFlood,       // private messages sent to silent clients
  kBytesReceived,
  kLastReceiveNs,
  kLastLoginNs,
  kLastChatNs,
  kLastInfoNs,
  kCounterCount
};

}  // namespace tavrino::bench
