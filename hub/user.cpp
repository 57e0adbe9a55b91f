#include "hub/user.h"

#include "hub/command.h"
#include "hub/intake.h"
#include "hub/user_list.h"
#include "net/limits.h"

namespace tavrino {

User::User(UserList& owner, PassIo& io, int handle, std::uint64_t id)
    : connection(Socket::adopt(handle, io, id)), list(&owner) {
  connection->send_shared(owner.lock_line());
}

void User::poll() {
  Socket& socket = *connection;
  socket.receive();
  handle_received();
  // Bytes that came before the end of the stream have been handled: a client
  // may send its last commands and close at once, and still gets the answers.
  if (socket.peer_finished()) socket.close_after_reply();
}

void User::handle_received() {
  Socket& socket = *connection;
  std::string text = socket.take_received();
  if (text.empty()) return;
  Framed framed = split_commands(text);
  // Later commands still run after one that closed this socket: their
  // effects on other users stand, replies to this one are dropped. A command
  // past the bound ends the connection unhandled, as its unfinished tail
  // would have, so the bound does not depend on how the reads fell.
  for (std::string_view line : framed.commands) {
    if (line.size() > kMaxPendingCommand) {
      socket.close();
      return;
    }
    handle_command(*this, line);
  }
  std::size_t unframed = text.size() - framed.used;
  if (!socket.is_open()) return;
  if (unframed > kMaxPendingCommand) {
    socket.close();
  } else if (unframed == 0) {
    socket.keep_unframed({});
  } else {
    text.erase(0, framed.used);
    socket.keep_unframed(std::move(text));
  }
}

}  // namespace tavrino
