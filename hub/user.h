#pragma once

#include <cstdint>
#include <memory>
#include <string>
#include <string_view>

#include "net/connection_outputs.h"
#include "net/text_block.h"

namespace tavrino {

class UserList;

// "$Lock " + the 46-byte lock + " Pk=tavrino|". Every connection gets the same
// lock; nothing is derived from it and the client's $Key is not examined.
inline constexpr std::string_view kLockLine = "$Lock EXTENDEDPROTOCOL:Tavrino-hub-lock-0123456789ab Pk=tavrino|";
// The answer to $Version, and the start of the answer to a granted
// $ValidateNick (the nick and "|" follow).
inline constexpr std::string_view kHubName = "$HubName TestTavrino|";
inline constexpr std::string_view kWelcome = "$Supports UserCommand NoHello|$Hello ";

// One connected client, from accept to sweep.
class User {
 public:
  // Takes over an accepted handle and greets it with the lock line.
  User(UserList& list, ConnectionOutputs& outputs, int handle, std::uint64_t id);

  // Reads once and handles every complete command that has arrived.
  void poll();

  std::uint64_t id() const { return connection->id; }
  // Empty until a login succeeds; changed only through UserList::set_nick,
  // which keeps the nick index current.
  const std::string& nick() const { return nick_; }
  bool logged_in() const { return !nick_.empty(); }

  // Its output, through the hub's ConnectionOutputs.
  void send_text(std::string_view text);
  void send_shared(const TextRef& text);
  void close_after_reply();

  ConnectionOutputs::Owned connection;
  // Arguments of the latest accepted $MyINFO.
  std::string info;
  UserList* list;

 private:
  friend class UserList;
  // Handles every complete command in the receive buffer and keeps the rest.
  void handle_received();
  std::string nick_;
};

}  // namespace tavrino
