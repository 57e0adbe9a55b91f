#include "hub/intake.h"

#include <array>
#include <string>
#include <utility>

#include "hub/chat_commands.h"
#include "hub/command.h"
#include "hub/console.h"
#include "hub/info_commands.h"
#include "hub/login_commands.h"
#include "hub/printable.h"
#include "hub/user.h"
#include "hub/user_list.h"
#include "net/connections.h"
#include "net/limits.h"

namespace tavrino {

namespace {

using Handler = void (*)(User&, const Command&);

void ignore(User&, const Command&) {}

struct Row {
  std::string_view word;
  Handler handle;
};

// Tested in this order, after public chat; the first match wins and every
// comparison is exact.
constexpr std::array kRows{
    Row{"$Key", ignore},
    Row{"$Supports", ignore},
    Row{"$ValidateNick", validate_nick},
    Row{"$Version", send_hub_name},
    Row{"$GetNickList", answer_nick_list},
    Row{"$MyINFO", publish_info},
    Row{"$To:", private_message},
    Row{"$GetINFO", answer_info},
};

void unrecognised(User& user, const Command& command) {
  user.list->console().print_line("* Unrecognised command " + printable(command.word) + "!");
}

// Handles every complete command in user's receive buffer and keeps the rest.
void handle_received(Connections& connections, User& user) {
  Connection& own = *user.connection;
  std::string text = connections.take_received(own);
  if (text.empty()) return;
  Framed framed = split_commands(text);
  // Later commands still run after one that closed this connection: their
  // effects on other users stand, replies to this one are dropped. A command
  // past the bound ends the connection unhandled, as its unfinished tail
  // would have, so the bound does not depend on how the reads fell.
  for (std::string_view line : framed.commands) {
    if (line.size() > kMaxPendingCommand) {
      connections.abort(own);
      return;
    }
    handle_command(user, line);
  }
  std::size_t unframed = text.size() - framed.used;
  if (!own.is_open()) return;
  if (unframed > kMaxPendingCommand) {
    connections.abort(own);
  } else if (unframed == 0) {
    connections.keep_unframed(own, {});
  } else {
    text.erase(0, framed.used);
    connections.keep_unframed(own, std::move(text));
  }
}

}  // namespace

void poll_all(UserList& users, std::span<User* const> ready) {
  Connections& connections = users.connections();
  for (User* user : ready) {
    connections.receive(*user->connection);
    handle_received(connections, *user);
    // Bytes that came before the end of the stream have been handled: a
    // client may send its last commands and close at once, and still gets
    // the answers.
    if (user->connection->peer_finished()) user->close_after_reply();
  }
}

void handle_command(User& user, std::string_view line) {
  const Command command = take_apart(line);
  // First row: "<" + the sender's own nick + ">" is public chat, however
  // short the nick. The brackets are required: without them a user named
  // "Qui" or "ForceMov" could have "$Quit alice" or "$ForceMove elsewhere"
  // relayed to every client as if the hub had said it. A user without a
  // nick never matches.
  if (user.logged_in() && command.word.size() == user.nick().size() + 2 && command.inner == user.nick() &&
      command.word.front() == '<' && command.word.back() == '>') {
    public_chat(user, command);
    return;
  }
  // Any other word shorter than this is ignored.
  if (command.word.size() < 4) return;
  for (const Row& row : kRows) {
    if (command.word == row.word) {
      row.handle(user, command);
      return;
    }
  }
  unrecognised(user, command);
}

}  // namespace tavrino
