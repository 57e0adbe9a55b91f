#pragma once

#include <cstdint>
#include <memory>
#include <string>
#include <string_view>

#include "net/socket.h"

namespace tavrino {

class PassIo;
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
  User(UserList& list, PassIo& io, int handle, std::uint64_t id);

  // Reads once and handles every complete command that has arrived.
  void poll();

  std::uint64_t id() const { return connection->id(); }
  // Empty until a login succeeds; changed only through UserList::set_nick,
  // which keeps the nick index current.
  const std::string& nick() const { return nick_; }
  bool logged_in() const { return !nick_.empty(); }

  std::unique_ptr<Socket> connection;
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
