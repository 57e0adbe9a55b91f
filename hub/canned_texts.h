#pragma once

#include <string_view>

#include "net/text_block.h"
#include "net/text_store.h"

namespace tavrino {

class Connections;

// "$Lock " + the 46-byte lock + " Pk=tavrino|". Every connection gets the same
// lock; nothing is derived from it and the client's $Key is not examined.
inline constexpr std::string_view kLockLine = "$Lock EXTENDEDPROTOCOL:Tavrino-hub-lock-0123456789ab Pk=tavrino|";
// The answer to $Version.
inline constexpr std::string_view kHubName = "$HubName TestTavrino|";
// The start of the answer to a granted $ValidateNick (the nick and "|" follow).
inline constexpr std::string_view kWelcome = "$Supports UserCommand NoHello|$Hello ";

// The hub's constant texts, each stored once: every connection is greeted
// and answered from the same bytes, so a storm of logins copies none of them
// per newcomer (and leaves no small copies strewn between what the users
// keep).
class CannedTexts {
 public:
  explicit CannedTexts(Connections& connections);

  const TextRef& lock_line() const { return lock_line_.ref(); }
  const TextRef& hub_name() const { return hub_name_.ref(); }
  const TextRef& welcome() const { return welcome_.ref(); }

 private:
  SharedText lock_line_;
  SharedText hub_name_;
  SharedText welcome_;
};

}  // namespace tavrino
