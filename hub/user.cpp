#include "hub/user.h"

#include "hub/command.h"
#include "hub/intake.h"
#include "hub/user_list.h"
#include "net/limits.h"

namespace tavrino {

User::User(UserList& owner, ConnectionOutputs& outputs, int handle, std::uint64_t id)
    : connection(outputs.adopt(handle, id)), list(&owner) {
  send_shared(owner.lock_line());
}

void User::send_text(std::string_view text) { list->outputs().send_text(*connection, text); }

void User::send_shared(const TextRef& text) { list->outputs().send_shared(*connection, text); }

void User::close_after_reply() { list->outputs().close_after_reply(*connection); }

void User::poll() {
  list->outputs().receive(*connection);
  handle_received();
  // Bytes that came before the end of the stream have been handled: a client
  // may send its last commands and close at once, and still gets the answers.
  if (connection->socket.peer_finished()) close_after_reply();
}

void User::handle_received() {
  ConnectionOutputs& outputs = list->outputs();
  Connection& own = *connection;
  std::string text = outputs.take_received(own);
  if (text.empty()) return;
  Framed framed = split_commands(text);
  // Later commands still run after one that closed this connection: their
  // effects on other users stand, replies to this one are dropped. A command
  // past the bound ends the connection unhandled, as its unfinished tail
  // would have, so the bound does not depend on how the reads fell.
  for (std::string_view line : framed.commands) {
    if (line.size() > kMaxPendingCommand) {
      outputs.close(own);
      return;
    }
    handle_command(*this, line);
  }
  std::size_t unframed = text.size() - framed.used;
  if (!own.is_open()) return;
  if (unframed > kMaxPendingCommand) {
    outputs.close(own);
  } else if (unframed == 0) {
    outputs.keep_unframed(own, {});
  } else {
    text.erase(0, framed.used);
    outputs.keep_unframed(own, std::move(text));
  }
}

}  // namespace tavrino
