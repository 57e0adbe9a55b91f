#pragma once

#include <cstdint>
#include <string>
#include <string_view>

#include "net/connections.h"
#include "net/slab_pool.h"
#include "net/text_block.h"

namespace tavrino {

class UserList;

// One connected client, from accept to sweep: the record the command
// handlers act on.
class User {
 public:
  // Takes over an accepted handle and greets it with greeting (the lock line).
  User(UserList& list, Connections& connections, int handle, std::uint64_t id, const TextRef& greeting);
  // Users live in a SlabPool of their own, as connections do.
  static void* operator new(std::size_t) { return slab_pool_for<User>().take(); }
  static void operator delete(void* user) { slab_pool_for<User>().give(user); }

  std::uint64_t id() const { return connection->id(); }
  // Empty until a login succeeds.
  const std::string& nick() const { return nick_; }
  bool logged_in() const { return !nick_.empty(); }
  // Only the list renames a user, with the index that finds it by nick.
  class NickKey {
    NickKey() = default;
    friend class UserList;
  };
  void set_nick(NickKey, std::string_view nick) { nick_ = nick; }

  // Its output, through the connections it belongs to.
  void send_text(std::string_view text);
  void send_shared(const TextRef& text);
  void close_after_reply();

  Connections::Owned connection;
  // Arguments of the latest accepted $MyINFO.
  std::string info;
  // Where the handlers reach the other users.
  UserList* list;

 private:
  Connections& connections() const { return *connection.get_deleter().connections; }

  std::string nick_;
};

}  // namespace tavrino
