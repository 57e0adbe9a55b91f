#include "hub/login_commands.h"

#include <algorithm>
#include <string>
#include <string_view>

#include "hub/command.h"
#include "hub/console.h"
#include "hub/printable.h"
#include "hub/user.h"
#include "hub/user_list.h"

namespace tavrino {

namespace {
// The longest nick granted. Clients show a few dozen bytes of one at most;
// a longer one only makes every nick list and every $Quit longer.
constexpr std::size_t kMaxNick = 255;

// A nick names one user wherever it goes, and looks like no other. An empty
// one never does: a client that has none yet holds it already, and a
// logged-in user would vanish from every list with it. Nor does one with a
// blank or "$": they separate the nicks of $NickList and the fields of
// $MyINFO, $To: and $GetINFO, and clients read a nick up to the first
// blank, so "eve$$op" would be two users in every list and "alice smith"
// would speak as alice. "<" and ">" frame the speaker of a chat line, so
// "bob>" would show as bob saying "> ..."; control bytes (below 0x20, and
// 0x7F) move the cursor, erase or color what a client shows.
bool names_one_user(std::string_view nick) {
  if (nick.empty() || nick.size() > kMaxNick) return false;
  return std::none_of(nick.begin(), nick.end(), [](char c) {
    const auto byte = static_cast<unsigned char>(c);
    return byte < 0x20 || byte == 0x7f || c == ' ' || c == '$' || c == '<' || c == '>';
  });
}
}  // namespace

void validate_nick(User& user, const Command& command) {
  UserList& list = *user.list;
  std::string_view requested = command.args;
  if (!names_one_user(requested) || list.nick_taken(requested)) {
    user.send_text("$ValidateDenide|");
    user.close_after_reply();
    return;
  }
  // A rename: without the $Quit the others would keep the old nick forever.
  if (user.logged_in()) list.send_to_others(user, "$Quit " + user.nick() + "|");
  list.set_nick(user, requested);
  const std::string& nick = user.nick();
  list.console().print_line("* Joins: " + printable(nick));
  user.send_shared(list.texts().welcome());
  user.send_text(nick + "|");
  list.send_to_others(user, "$Hello " + nick + "|");
}

void send_hub_name(User& user, const Command&) { user.send_shared(user.list->texts().hub_name()); }

}  // namespace tavrino
