/*
 * A user acts through the connection it owns: output is forwarded there, and each change of nick
 * or info reports the nick's heap cost along with the kept line.
 */
#include "hub/user.h"

#include <string_view>
#include <utility>

#include "net/string_heap.h"

namespace tavrino {

User::User(UserList& owner, Connections& connections, int handle, std::uint64_t id, const TextRef& greeting,
           Connections::Clock::time_point now)
    : connection(connections.adopt(handle, id, now)), list(&owner) {
  send_shared(greeting);
}

namespace {
constexpr std::string_view kInfoPrefix = "$MyINFO ";
}  // namespace

void User::take_nick(std::string_view nick) {
  nick_ = nick;
  // The empty text drops the old info line; nick_ is set first so that the cost reported is the
  // new nick's.
  connections().keep(*connection, nick_heap_bytes(), SharedText());
  if (logged_in()) connections().logged_in(*connection);
}

std::string_view User::info() const {
  const SharedText& line = info_line();
  if (line.empty()) return {};
  std::string_view text = line.ref().view();
  // For "$MyINFO $ALL a|", 15 bytes, this takes 15 - 8 - 1 = 6 from offset 8: "$ALL a".
  return text.substr(kInfoPrefix.size(), text.size() - kInfoPrefix.size() - 1);
}

void User::publish(SharedText line) { connections().keep(*connection, nick_heap_bytes(), std::move(line)); }

std::size_t User::nick_heap_bytes() const { return string_heap(nick_.capacity()); }

void User::send_text(std::string_view text) { connections().send_text(*connection, text); }

void User::send_shared(const TextRef& text) { connections().send_shared(*connection, text); }

void User::close_after_reply() { connections().close_after_reply(*connection); }

}  // namespace tavrino
