/*
 * Passes a user's output to the Connections that its connection's deleter points to.
 */
#include "hub/user.h"

namespace tavrino {

User::User(UserList& owner, Connections& connections, int handle, std::uint64_t id, const TextRef& greeting)
    : connection(connections.adopt(handle, id)), list(&owner) {
  // The connection is adopted by now, so the greeting can be queued on it.
  send_shared(greeting);
}

void User::send_text(std::string_view text) { connections().send_text(*connection, text); }

void User::send_shared(const TextRef& text) { connections().send_shared(*connection, text); }

void User::close_after_reply() { connections().close_after_reply(*connection); }

}  // namespace tavrino
