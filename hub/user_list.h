#pragma once

#include <cstddef>
#include <cstdint>
#include <memory>
#include <string>
#include <string_view>
#include <vector>

#include "hub/canned_texts.h"
#include "hub/nick_index.h"
#include "hub/nick_list.h"
#include "hub/user.h"
#include "net/connections.h"
#include "net/text_block.h"

namespace tavrino {

class Console;

// Every connected client in order of arrival, which is the order of every
// broadcast and of the nick list. Lookups by nick go through an index; nicks
// are unique among logged-in users because a login is refused for a taken one.
class UserList {
 public:
  UserList(Connections& connections, Console& console);
  ~UserList();
  UserList(const UserList&) = delete;
  UserList& operator=(const UserList&) = delete;

  // Creates the user for a handle accepted at now, at the end of the list.
  User& append(int handle, Connections::Clock::time_point now);
  User* find(std::uint64_t id);
  std::size_t count() const { return users_.size(); }

  // Deliveries skip closed users. A text for many is stored once and each
  // recipient's queue refers to it.
  void send_to_all(std::string_view text);
  void send_to_others(User& except, std::string_view text);
  void send_to_nick(std::string_view nick, std::string_view text);
  // Queues "$NickList " + the nicks in list order joined by "$$" + "|" on
  // connection; a user without a nick gives an empty entry. Only the groups
  // that changed since it was last asked for are built again; queues refer
  // to them like to any shared text.
  void send_nick_list(Connection& connection);
  // Calls each with every piece of that list, in order.
  template <typename Each>
  void for_each_nick_list_piece(Each each) {
    nick_list_.for_each_piece(users_, each);
  }

  // True when any user, the asking one included, holds exactly this nick.
  bool nick_taken(std::string_view nick) const;
  // The info of the user holding nick; empty when there is none.
  std::string_view info_of(std::string_view nick) const;
  User* find_nick(std::string_view nick) const;
  // Nicks the index holds: every logged-in user's, and no other.
  std::size_t nicks_indexed() const { return by_nick_.size(); }
  // Gives user nick, and the index and the nick list with it.
  void set_nick(User& user, std::string_view nick);

  // Removes every closed user, in list order, announcing each logged-in
  // one's departure to the users left.
  void sweep_closed();
  // Destroys every user, last first, with no notice to anyone.
  void destroy_all();
  // Gives back the room the list and the index grew to for users since gone.
  void shrink_to_fit();

  // What the command handlers reach through the list besides the users:
  // the console, the connections every output goes through, and the
  // constant texts.
  Console& console() { return console_; }
  Connections& connections() { return connections_; }
  const CannedTexts& texts() const { return texts_; }

 private:
  std::vector<std::unique_ptr<User>>::iterator position_of(std::uint64_t id);
  // Tells the connections how long the nick list is now: one that asks for
  // it once may hold it whole past its bound, however large the room.
  void allow_nick_list();

  Connections& connections_;
  Console& console_;
  CannedTexts texts_;
  std::vector<std::unique_ptr<User>> users_;  // ids ascend along the list
  // set_nick takes a user out before changing its nick.
  NickIndex by_nick_;
  std::size_t without_nick_ = 0;
  std::size_t nick_bytes_ = 0;  // of every user's nick together
  std::uint64_t next_id_ = 1;
  NickList nick_list_;
};

}  // namespace tavrino
