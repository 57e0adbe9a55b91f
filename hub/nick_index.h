#pragma once

#include <cstddef>
#include <string_view>
#include <vector>

#include "hub/sip_hash.h"

namespace tavrino {

class User;

// The logged-in users by nick. The nicks are the users' own; the index holds
// only pointers, in a table of open addressing (linear probing, a power of
// two of slots, at most three quarters full, grown one power of two at a
// time): about 16 bytes a user, where a node of a hash map costs three times
// that. Nicks are hashed under a key drawn at start, so nobody can
// choose nicks that pile up in one run of slots.
class NickIndex {
 public:
  User* find(std::string_view nick) const;
  // Slots find(nick) reads, found or not: what one lookup costs.
  std::size_t probes_to_find(std::string_view nick) const;
  // Slots in the table, a pointer each.
  std::size_t capacity() const { return slots_.size(); }
  // user's nick is not empty and nobody in the index holds it.
  void insert(User& user);
  // user is in the index, under its nick as it stands.
  void erase(const User& user);
  void clear();
  std::size_t size() const { return size_; }
  // Gives back the room a crowd since gone grew the table to.
  void shrink_to_fit();

 private:
  std::size_t home(std::string_view nick) const;
  // The user holding nick, or null; probes grows by the slots read.
  User* search(std::string_view nick, std::size_t& probes) const;
  // Puts user in the first empty slot from its home on.
  void place(User& user);
  void resize(std::size_t slots);

  SipHash hash_ = SipHash::with_random_key();
  std::vector<User*> slots_;  // null: empty
  std::size_t size_ = 0;
};

}  // namespace tavrino
