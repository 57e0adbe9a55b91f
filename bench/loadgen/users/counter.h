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
  kInfoAsked,     // $GetINFO sent by users logging in (ask_info)
  kInfoKnown,     // pairs where a user has the other's $MyINFO (ask_info)
  kPmRounds,
  kCutLines,      // chat lines of the wrong size
  kSilentQuits,   // departures of silent clients the observer heard
  kSilentHungUp,  // silent clients whose socket the server reset
  kPmFlood,       // private messages sent to silent clients
  kResets,        // leavers whose connection this worker reset
  kQuitsHeard,    // a leaver's $Quit heard by a stayer, the first time
  kQuitRepeats,   // the same leaver's $Quit heard again by the same stayer
  kQuitStrays,    // a $Quit of someone who stays, heard by a stayer
  kBytesReceived,
  kLastReceiveNs,
  kLastLoginNs,
  kLastChatNs,
  kLastInfoNs,
  kFirstResetNs,  // the driving thread takes the earliest of these
  kLastResetNs,
  kLastQuitNs,    // the last first-time $Quit of a leaver
  kCounterCount
};

}  // namespace tavrino::bench
