#include "hub/nick_index.h"

#include <algorithm>
#include <bit>

#include "hub/user.h"

namespace tavrino {

namespace {
constexpr std::size_t kFewestSlots = 16;
// A table of slots holds at most three quarters of that many users.
std::size_t slots_for(std::size_t users) { return std::max(kFewestSlots, std::bit_ceil(users + users / 3 + 1)); }
}  // namespace

std::size_t NickIndex::home(std::string_view nick) const {
  return hash_(nick) & (slots_.size() - 1);
}

User* NickIndex::find(std::string_view nick) const {
  std::size_t probes = 0;
  return search(nick, probes);
}

std::size_t NickIndex::probes_to_find(std::string_view nick) const {
  std::size_t probes = 0;
  search(nick, probes);
  return probes;
}

User* NickIndex::search(std::string_view nick, std::size_t& probes) const {
  if (size_ == 0) return nullptr;
  for (std::size_t at = home(nick);; at = (at + 1) & (slots_.size() - 1)) {
    ++probes;
    User* user = slots_[at];
    if (user == nullptr) return nullptr;
    if (user->nick() == nick) return user;
  }
}

void NickIndex::insert(User& user) {
  if (slots_.size() < slots_for(size_ + 1)) resize(slots_for(size_ + 1));
  place(user);
  ++size_;
}

void NickIndex::place(User& user) {
  std::size_t at = home(user.nick());
  while (slots_[at] != nullptr) at = (at + 1) & (slots_.size() - 1);
  slots_[at] = &user;
}

void NickIndex::erase(const User& user) {
  const std::size_t mask = slots_.size() - 1;
  std::size_t at = home(user.nick());
  while (slots_[at] != &user) at = (at + 1) & mask;
  // The users after it that would not be found past the gap move back
  // into it, so that no slot needs marking.
  std::size_t gap = at;
  for (std::size_t next = (gap + 1) & mask; slots_[next] != nullptr; next = (next + 1) & mask) {
    const std::size_t wanted = home(slots_[next]->nick());
    // next's home lies cyclically outside (gap, next]: it may fill the gap.
    if (((next - wanted) & mask) >= ((next - gap) & mask)) {
      slots_[gap] = slots_[next];
      gap = next;
    }
  }
  slots_[gap] = nullptr;
  --size_;
}

void NickIndex::clear() {
  slots_.clear();
  size_ = 0;
}

void NickIndex::shrink_to_fit() {
  if (size_ == 0) {
    std::vector<User*>().swap(slots_);
  } else if (slots_for(size_) < slots_.size()) {
    resize(slots_for(size_));
  }
}

void NickIndex::resize(std::size_t slots) {
  std::vector<User*> old(slots, nullptr);
  old.swap(slots_);
  for (User* user : old) {
    if (user != nullptr) place(*user);
  }
}

}  // namespace tavrino
