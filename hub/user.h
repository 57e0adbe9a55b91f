#pragma once

#include <cstdint>
#include <string>
#include <string_view>

#include "net/connections.h"
#include "net/slab_pool.h"
#include "net/text_block.h"
#include "net/text_store.h"

namespace tavrino {

class UserList;

// One connected client, from accept to sweep: the record the command
// handlers act on.
class User {
 public:
  // Takes over a handle accepted at now and greets it with greeting (the
  // lock line).
  User(UserList& list, Connections& connections, int handle, std::uint64_t id, const TextRef& greeting,
       Connections::Clock::time_point now);
  // Users live in a SlabPool of their own, as connections do.
  static void* operator new(std::size_t) { return slab_pool_for<User>().take(); }
  static void operator delete(void* user) { slab_pool_for<User>().give(user); }

  std::uint64_t id() const { return connection->id; }
  // Empty until a login succeeds.
  const std::string& nick() const { return nick_; }
  bool logged_in() const { return !nick_.empty(); }
  // Takes nick, and starts without published info: the line kept names
  // the nick it was published under, and must not speak for another. The
  // last step of UserList::set_nick, which renames a user together with the
  // index that finds it by nick and the nick list; nothing else calls it.
  void take_nick(std::string_view nick);

  // The latest accepted "$MyINFO ...|" line, kept once as a shared text
  // (empty until one is published, and again after a rename); what it
  // holds counts for this user's connection.
  const SharedText& info_line() const { return connection->kept_text; }
  // Its arguments: everything after "$MyINFO ", without the "|".
  std::string_view info() const;
  void publish(SharedText line);

  // Its output, through the connections it belongs to.
  void send_text(std::string_view text);
  void send_shared(const TextRef& text);
  void close_after_reply();

  Connections::Owned connection;
  // Where the handlers reach the other users.
  UserList* list;

 private:
  Connections& connections() const { return *connection.get_deleter().connections; }
  // What the nick costs on the heap: nothing while it fits in the string.
  std::size_t nick_heap_bytes() const;

  std::string nick_;
};

}  // namespace tavrino
