#include "hub/user_list.h"

#include <algorithm>

#include "hub/console.h"
#include "hub/printable.h"
#include "net/connections.h"

namespace tavrino {

UserList::UserList(Connections& connections, Console& console)
    : connections_(connections), console_(console), texts_(connections), nick_list_(connections) {}

UserList::~UserList() { destroy_all(); }

User& UserList::append(int handle, Connections::Clock::time_point now) {
  // Ids start at 1: 0 is no user.
  users_.push_back(std::make_unique<User>(*this, connections_, handle, next_id_++, texts_.lock_line(), now));
  ++without_nick_;
  nick_list_.joined(users_.back()->id());
  allow_nick_list();
  return *users_.back();
}

std::vector<std::unique_ptr<User>>::iterator UserList::position_of(std::uint64_t id) {
  auto at = std::lower_bound(users_.begin(), users_.end(), id,
                             [](const std::unique_ptr<User>& user, std::uint64_t wanted) { return user->id() < wanted; });
  return at != users_.end() && (*at)->id() == id ? at : users_.end();
}

User* UserList::find(std::uint64_t id) {
  auto at = position_of(id);
  return at == users_.end() ? nullptr : at->get();
}

void UserList::send_to_all(std::string_view text) { connections_.broadcast(text); }

void UserList::send_to_others(User& except, std::string_view text) {
  connections_.broadcast_except(*except.connection, text);
}

void UserList::send_to_nick(std::string_view nick, std::string_view text) {
  if (User* target = find_nick(nick)) target->send_text(text);
}

bool UserList::nick_taken(std::string_view nick) const {
  return nick.empty() ? without_nick_ > 0 : by_nick_.find(nick) != nullptr;
}

User* UserList::find_nick(std::string_view nick) const { return by_nick_.find(nick); }

std::string_view UserList::info_of(std::string_view nick) const {
  // Users without a nick never have info: $MyINFO is taken only after login.
  User* user = find_nick(nick);
  return user == nullptr ? std::string_view{} : user->info();
}

void UserList::set_nick(User& user, std::string_view nick) {
  nick_bytes_ = nick_bytes_ + nick.size() - user.nick().size();
  if (user.logged_in()) {
    by_nick_.erase(user);
  } else {
    --without_nick_;
  }
  user.take_nick(nick);
  if (user.logged_in()) {
    by_nick_.insert(user);
  } else {
    ++without_nick_;
  }
  nick_list_.changed(user.id());
  allow_nick_list();
}

void UserList::allow_nick_list() {
  // "$NickList ", the nicks with "$$" between them, and "|".
  constexpr std::size_t kFraming = 11;
  const std::size_t separators = users_.empty() ? 0 : 2 * (users_.size() - 1);
  connections_.allow(kFraming + nick_bytes_ + separators);
}

void UserList::send_nick_list(Connection& connection) {
  for_each_nick_list_piece([this, &connection](const TextRef& piece) { connections_.send_shared(connection, piece); });
}

void UserList::sweep_closed() {
  if (!connections_.has_closed()) return;
  // Every user closed by now goes in this pass, first in list order first:
  // a burst of departures then costs one pass, and each user left gets all
  // its $Quits in one write. Announcing may close more (the budget), which
  // this same loop takes too.
  while (connections_.has_closed()) {
    auto at = position_of(connections_.take_first_closed());
    if (at == users_.end()) continue;
    User& user = **at;
    if (user.logged_in()) {
      console_.print_line("* Parts: " + printable(user.nick()));
      send_to_others(user, "$Quit " + user.nick() + "|");
      by_nick_.erase(user);
    } else {
      --without_nick_;
    }
    nick_bytes_ -= user.nick().size();
    nick_list_.left(user.id());
  }
  // One pass over the list for all of them, not one per departure. Every
  // closed user was announced above: its id was noted when it closed.
  std::erase_if(users_, [](const std::unique_ptr<User>& user) { return !user->connection->is_open(); });
  allow_nick_list();
}

void UserList::shrink_to_fit() {
  users_.shrink_to_fit();
  by_nick_.shrink_to_fit();
}

void UserList::destroy_all() {
  while (!users_.empty()) users_.pop_back();
  by_nick_.clear();
  without_nick_ = 0;
  nick_bytes_ = 0;
  nick_list_.clear();
}

}  // namespace tavrino
