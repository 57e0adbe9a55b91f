#pragma once

#include <cstddef>
#include <cstdint>
#include <memory>
#include <string_view>
#include <vector>

#include "net/text_store.h"

namespace tavrino {

class Connections;
class User;

// The answer to $GetNickList: every connection's nick in arrival order, an
// empty entry for one still logging in. It is kept as the texts of runs of
// users next to each other in that order, each rebuilt only when one of its
// users arrives, leaves or gets a nick. In a storm of logins every pass
// changes the list and someone asks for it; each pass's list then costs the
// run or two that changed instead of a copy of the whole list, which the
// askers behind in their reading would all keep alive.
class NickList {
 public:
  using Users = std::vector<std::unique_ptr<User>>;

  explicit NickList(Connections& connections);

  void joined(std::uint64_t id);
  void changed(std::uint64_t id);
  void left(std::uint64_t id);
  void clear() { groups_.clear(); }

  // Calls each with every piece of the list as it stands, in order, each a
  // shared text to queue by reference. users: every user, ids ascending.
  template <typename Each>
  void for_each_piece(const Users& users, Each each);

 private:
  static constexpr std::string_view kSeparator = "$$";

  // The users with ids from first up to the next group's first.
  struct Group {
    std::uint64_t first;
    std::uint32_t count;
    bool stale;
    SharedText text;  // "$$nick" for each user of the group
  };

  std::vector<Group>::iterator group_of(std::uint64_t id);
  void rebuild(std::size_t index, const Users& users);

  Connections& connections_;
  SharedText prefix_;
  SharedText end_;
  std::vector<Group> groups_;  // firsts ascending
};

template <typename Each>
void NickList::for_each_piece(const Users& users, Each each) {
  each(prefix_.ref());
  for (std::size_t i = 0; i < groups_.size(); ++i) {
    if (groups_[i].stale) rebuild(i, users);
    TextRef piece = groups_[i].text.ref();
    // Separators go between entries: the first one has none before it.
    if (i == 0) {
      piece.offset += static_cast<std::uint32_t>(kSeparator.size());
      piece.length -= static_cast<std::uint32_t>(kSeparator.size());
    }
    each(piece);
  }
  each(end_.ref());
}

}  // namespace tavrino
