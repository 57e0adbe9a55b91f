#include "hub/user_list.h"

#include <algorithm>

#include "hub/console.h"
#include "hub/printable.h"
#include "net/pass_io.h"
#include "net/text_store.h"

namespace tavrino {

namespace {
constexpr std::string_view kNickListPrefix = "$NickList ";
constexpr std::string_view kNickSeparator = "$$";

SharedText stored_alone(PassIo& io, std::string_view text) {
  return io.share_built(text.size(), [text](char* out) {
    std::copy(text.begin(), text.end(), out);
    return text.size();
  });
}
}  // namespace

UserList::UserList(PassIo& io, Console& console)
    : io_(io),
      console_(console),
      lock_line_(stored_alone(io, kLockLine)),
      hub_name_(stored_alone(io, kHubName)),
      welcome_(stored_alone(io, kWelcome)) {}

UserList::~UserList() { destroy_all(); }

User& UserList::append(int handle) {
  // Ids start at 1; 0 names the listener in the poller.
  users_.push_back(std::make_unique<User>(*this, io_, handle, next_id_++));
  ++without_nick_;
  nick_list_stale_ = true;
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

void UserList::send_to_all(std::string_view text) {
  io_.broadcast(text);
}

void UserList::send_to_others(User& except, std::string_view text) {
  io_.broadcast_except(*except.connection, text);
}

void UserList::send_to_nick(std::string_view nick, std::string_view text) {
  if (User* target = find_nick(nick)) target->connection->send_text(text);
}

bool UserList::nick_taken(std::string_view nick) const {
  return nick.empty() ? without_nick_ > 0 : by_nick_.contains(nick);
}

User* UserList::find_nick(std::string_view nick) const {
  auto at = by_nick_.find(nick);
  return at == by_nick_.end() ? nullptr : at->second;
}

std::string_view UserList::info_of(std::string_view nick) const {
  // Users without a nick never have info: $MyINFO is taken only after login.
  User* user = find_nick(nick);
  return user == nullptr ? std::string_view{} : std::string_view{user->info};
}

void UserList::set_nick(User& user, std::string_view nick) {
  if (user.nick_.empty()) {
    --without_nick_;
  } else {
    by_nick_.erase(std::string_view(user.nick_));
  }
  user.nick_ = nick;
  if (user.nick_.empty()) {
    ++without_nick_;
  } else {
    by_nick_.emplace(std::string_view(user.nick_), &user);
  }
  nick_list_stale_ = true;
}

const TextRef& UserList::nick_list() {
  if (nick_list_stale_ || nick_list_.empty()) {
    std::size_t size = kNickListPrefix.size() + 1;
    for (auto& user : users_) size += user->nick_.size() + kNickSeparator.size();
    // Queues that still hold the old list keep it alive themselves.
    nick_list_.reset();
    nick_list_ = io_.share_built(size, [this](char* out) {
      char* at = out;
      auto put = [&at](std::string_view text) { at = std::copy(text.begin(), text.end(), at); };
      put(kNickListPrefix);
      for (std::size_t i = 0; i < users_.size(); ++i) {
        if (i > 0) put(kNickSeparator);
        put(users_[i]->nick_);
      }
      put("|");
      return static_cast<std::size_t>(at - out);
    });
    nick_list_stale_ = false;
  }
  return nick_list_.ref();
}

void UserList::sweep_closed() {
  if (!io_.has_closed()) return;
  auto at = position_of(io_.take_first_closed());
  if (at == users_.end()) return;
  User& user = **at;
  if (user.logged_in()) {
    console_.print_line("* Parts: " + printable(user.nick_));
    send_to_others(user, "$Quit " + user.nick_ + "|");
    by_nick_.erase(std::string_view(user.nick_));
  } else {
    --without_nick_;
  }
  users_.erase(at);
  nick_list_stale_ = true;
}

void UserList::destroy_all() {
  while (!users_.empty()) users_.pop_back();
  by_nick_.clear();
  without_nick_ = 0;
  nick_list_stale_ = true;
}

}  // namespace tavrino
