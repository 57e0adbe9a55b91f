#include "hub/user.h"

#include "hub/command.h"
#include "hub/intake.h"
#include "net/limits.h"

namespace tavrino {

User::User(UserList& owner, PassIo& io, int handle, std::uint64_t id)
    : connection(Socket::adopt(handle, io, id)), list(&owner) {
  connection->send_text(kLockLine);
}

void User::poll() {
  // What is in already (a newcomer's first bytes, read when its connection
  // was adopted) is handled before reading again: that read may meet the end
  // of stream and close the socket, and a closed socket gets no replies.
  handle_received();
  connection->receive();
  // Bytes that came before the end of the stream are still handled: a client
  // may send its last commands and close at once.
  handle_received();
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
