#pragma once

#include <cstddef>
#include <string_view>
#include <vector>

namespace tavrino {

class User;

// The logged-in users by nick. The nicks are the users' own; the index holds
// only pointers, in a table of open addressing (linear probing, a power of
// two of slots, at most three quarters full): about 16 bytes a user, where a
// node of a hash map costs three times that.
class NickIndex {
 public:
  User* find(std::string_view nick) const;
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
  // Puts user in the first empty slot from its home on.
  void place(User& user);
  void resize(std::size_t slots);

  std::vector<User*> slots_;  // null: empty
  std::size_t size_ = 0;
};

}  // namespace tavrino
