/*
 * Runs the relay's loop: wait, accept and read, sweep the dead, write what the pass gathered, then
 * reset the pass's storage. Commands become bytes in the shared or the direct arena, and a
 * connection's chain of pieces points at them until write() sends them or keep_unsent() copies the
 * rest, so end_pass() must come last. kill() only marks a connection; sweep() takes it off the
 * lists, and its memory goes at the end of that pass.
 */
#include "relay.h"

#include <arpa/inet.h>
#include <netinet/in.h>
#include <netinet/tcp.h>
#include <sys/socket.h>
#include <unistd.h>

#include <algorithm>
#include <cerrno>
#include <climits>
#include <cstdio>
#include <cstdlib>
#include <cstring>

namespace tavrino::relay {

namespace {

constexpr std::size_t kReadSize = 64 * 1024;
constexpr std::size_t kEvents = 16384;
// The kernel refuses a sendmsg with more vectors than this; write() sends a longer chain in
// several rounds.
constexpr std::size_t kPieces = IOV_MAX;
constexpr std::size_t kKeptPieces = 4096;
constexpr std::string_view kLock = "$Lock EXTENDEDPROTOCOL:Tavrino-hub-lock-0123456789ab Pk=tavrino|";
constexpr std::string_view kHubName = "$HubName TestTavrino|";
constexpr std::string_view kWelcome = "$Supports UserCommand NoHello|$Hello ";
constexpr char kBar = '|';

// The nick: the bytes up to the first blank.
std::string_view first_word(std::string_view text) { return text.substr(0, text.find(' ')); }

}  // namespace

Relay::Relay(std::uint16_t port) : events_(kEvents), read_buffer_(kReadSize) {
  epoll_ = epoll_create1(EPOLL_CLOEXEC);
  listener_ = socket(AF_INET, SOCK_STREAM | SOCK_NONBLOCK | SOCK_CLOEXEC, 0);
  const int one = 1;
  setsockopt(listener_, SOL_SOCKET, SO_REUSEADDR, &one, sizeof one);
  // Accepted connections inherit it, so no accept pays for it.
  setsockopt(listener_, IPPROTO_TCP, TCP_NODELAY, &one, sizeof one);
  sockaddr_in addr{};
  addr.sin_family = AF_INET;
  addr.sin_port = htons(port);
  addr.sin_addr.s_addr = htonl(INADDR_ANY);
  if (bind(listener_, reinterpret_cast<sockaddr*>(&addr), sizeof addr) != 0 || listen(listener_, INT_MAX) != 0) {
    std::perror("bare_relay: listen");
    std::exit(1);
  }
  epoll_event ev{};
  ev.events = EPOLLIN;
  // A null pointer marks the listener; run() tells it from a Conn by that.
  ev.data.ptr = nullptr;
  epoll_ctl(epoll_, EPOLL_CTL_ADD, listener_, &ev);
}

void Relay::run() {
  for (;;) {
    // A connection killed while writing missed this pass's sweep, so the next wait returns at once
    // instead of leaving it unswept until some other event.
    const int n = epoll_wait(epoll_, events_.data(), static_cast<int>(events_.size()), dead_.empty() ? -1 : 0);
    if (n < 0 && errno != EINTR) {
      std::perror("bare_relay: epoll_wait");
      return;
    }
    for (int i = 0; i < n; ++i) {
      const epoll_event& ev = events_[static_cast<std::size_t>(i)];
      Conn* c = static_cast<Conn*>(ev.data.ptr);
      if (c == nullptr) {
        accept_all();
        continue;
      }
      // Killed during the last flush: its descriptor is still open until sweep(), so epoll may
      // report it once more.
      if (c->dead) continue;
      if ((ev.events & EPOLLOUT) != 0) {
        // There is room again. Marking it dirty gets the backlog tried even when this pass brings
        // it no new text.
        c->blocked = false;
        mark_dirty(*c);
      }
      // Hangups and errors go through read() too, whose result decides whether the connection is
      // killed.
      if ((ev.events & (EPOLLIN | EPOLLHUP | EPOLLERR)) != 0) read_from(*c);
    }
    // Sweeping first lets the quits leave in this pass.
    sweep();
    flush();
    end_pass();
  }
}

void Relay::accept_all() {
  for (;;) {
    const int fd = accept4(listener_, nullptr, nullptr, SOCK_NONBLOCK | SOCK_CLOEXEC);
    if (fd < 0) return;
    const auto index = static_cast<std::size_t>(fd);
    // Grows at least twofold: descriptor 9 with 8 entries gives max(10, 16) = 16. Growth moves
    // only the owning pointers, so a Conn keeps its address.
    if (index >= by_fd_.size()) by_fd_.resize(std::max(index + 1, 2 * by_fd_.size()));
    by_fd_[index] = std::make_unique<Conn>();
    Conn& c = *by_fd_[index];
    c.fd = fd;
    // Broadcasts stored before its arrival are not owed to it.
    c.owed_from = stream_end();
    c.at = static_cast<std::uint32_t>(conns_.size());
    conns_.push_back(&c);
    arrived_.push_back(&c);
    // A current list gets the newcomer's empty entry appended; a stale one will pick it up from
    // arrived_ when rebuilt.
    if (!names_stale_) {
      if (names_count_ > 0) names_.append("$$");
      ++names_count_;
    }
    epoll_event ev{};
    ev.events = EPOLLIN;
    ev.data.ptr = &c;
    epoll_ctl(epoll_, EPOLL_CTL_ADD, fd, &ev);
    send_copy(c, kLock);
  }
}

void Relay::read_from(Conn& c) {
  // One read a pass keeps a busy sender from holding up the others; level-triggered epoll reports
  // what is left next time.
  const ssize_t n = ::read(c.fd, read_buffer_.data(), read_buffer_.size());
  if (n <= 0) {
    if (n == 0 || (errno != EAGAIN && errno != EINTR)) kill(c);
    return;
  }
  const auto size = static_cast<std::size_t>(n);
  if (c.in.empty()) {
    // The usual case: whole commands straight from the read buffer.
    const std::size_t used = handle_all(c, read_buffer_.data(), size);
    if (used < size) c.in.assign(read_buffer_.data() + used, size - used);
    return;
  }
  c.in.append(read_buffer_.data(), size);
  // The handled views point into c.in, so it is cut only afterwards: "$Version|<a" uses 9 bytes
  // and leaves "<a".
  c.in.erase(0, handle_all(c, c.in.data(), c.in.size()));
}

std::size_t Relay::handle_all(Conn& c, const char* data, std::size_t size) {
  std::size_t pos = 0;
  while (pos < size) {
    const void* bar = std::memchr(data + pos, '|', size - pos);
    if (bar == nullptr) break;
    const auto end = static_cast<std::size_t>(static_cast<const char*>(bar) - data);
    handle(c, std::string_view(data + pos, end - pos));
    pos = end + 1;
  }
  return pos;
}

void Relay::handle(Conn& c, std::string_view command) {
  if (command.empty()) return;
  // One byte past the view is still inside the caller's buffer, because handle_all() found the '|'
  // there.
  const std::string_view whole(command.data(), command.size() + 1);  // with its '|'
  if (command[0] == '<') {
    shared_.append(whole);
    return;
  }
  if (command[0] != '$' || command.size() < 2) return;
  switch (command[1]) {
    case 'T':
      if (command.starts_with("$To: ")) {
        if (Conn* target = find(first_word(command.substr(5)))) send_copy(*target, whole);
      }
      return;
    case 'M':
      if (command.starts_with("$MyINFO ")) {
        c.info.assign(whole);
        // Earlier broadcasts must be taken before the position jumps over its own text. With the
        // stream at 100 and 40 bytes of info, it moves from 100 to 140. No mark_dirty() is needed:
        // bytes in shared_ make flush() write every connection.
        take_owed(c);
        shared_.append(c.info);
        c.owed_from = stream_end();
      }
      return;
    case 'G':
      if (command.starts_with("$GetINFO ")) {
        const Conn* target = find(first_word(command.substr(9)));
        if (target != nullptr && !target->info.empty()) send_copy(c, target->info);
      } else if (command.starts_with("$GetNickList")) {
        send_nick_list(c);
      }
      return;
    case 'V':
      if (command.starts_with("$ValidateNick ")) {
        log_in(c, command.substr(14));
      } else if (command.starts_with("$Version")) {
        send_copy(c, kHubName);
      }
      return;
    default:
      return;
  }
}

void Relay::log_in(Conn& c, std::string_view nick) {
  if (c.listed) return;
  c.nick.assign(nick);
  // The map's key views c.nick, so the nick is set first and must stay unchanged while the entry
  // exists.
  if (!by_nick_.try_emplace(std::string_view(c.nick), &c).second) {
    // An empty nick keeps a refused login out of the nick list and keeps sweep() from announcing a
    // quit for it.
    c.nick.clear();
    const char* start = direct_.end();
    direct_.append("$ValidateDenide ");
    direct_.append(nick);
    direct_.append("|");
    send_from(c, start);
    return;
  }
  // Every other connection hears of it; it is not owed its own.
  take_owed(c);
  shared_.append("$Hello ");
  shared_.append(nick);
  shared_.append("|");
  c.owed_from = stream_end();
  c.listed = true;
  c.slot = static_cast<std::uint32_t>(users_.size());
  users_.push_back(&c);
  names_stale_ = true;  // its entry, empty until now, is somewhere inside
  const char* start = direct_.end();
  direct_.append(kWelcome);
  direct_.append(nick);
  direct_.append("|");
  send_from(c, start);
}

void Relay::send_nick_list(Conn& c) {
  if (names_stale_) {
    names_from_ = names_.size();
    names_.append("$NickList ");
    for (std::size_t i = 0; i < arrived_.size(); ++i) {
      if (i > 0) names_.append("$$");
      names_.append(arrived_[i]->nick);
    }
    names_count_ = arrived_.size();
    names_stale_ = false;
  }
  take_owed(c);
  add_piece(c, names_.base() + names_from_, names_.size() - names_from_);
  // The '|' is a piece of its own because the stored list stays open for further empty entries.
  add_piece(c, &kBar, 1);
  mark_dirty(c);
}

void Relay::take_owed(Conn& c) {
  // With the base at 1000, 50 shared bytes and owed_from at 1030, this hands over 20 bytes from
  // offset 30 and moves the position to 1050. The max keeps the offset from going below zero.
  const std::uint64_t from = std::max(c.owed_from, stream_base_);
  const std::uint64_t to = stream_end();
  if (from < to) add_piece(c, shared_.base() + (from - stream_base_), static_cast<std::size_t>(to - from));
  c.owed_from = to;
}

void Relay::add_piece(Conn& c, const char* bytes, std::size_t size) {
  const auto index = static_cast<std::uint32_t>(pieces_.size());
  if (c.last_piece != kNoPiece) {
    Piece& last = pieces_[c.last_piece];
    // Adjoining bytes extend the last piece: 64 bytes followed directly by 21 become one piece of
    // 85, which saves a vector in the send.
    if (last.bytes + last.size == bytes) {
      last.size += size;
      return;
    }
    // Linked before push_back, which may move the pool and invalidate the reference. Links are
    // indexes for the same reason.
    last.next = index;
  } else {
    c.first_piece = index;
  }
  pieces_.push_back({bytes, size, kNoPiece});
  c.last_piece = index;
}

void Relay::send_copy(Conn& c, std::string_view text) {
  const char* start = direct_.end();
  direct_.append(text);
  send_from(c, start);
}

void Relay::send_from(Conn& c, const char* start) {
  take_owed(c);
  add_piece(c, start, static_cast<std::size_t>(direct_.end() - start));
  mark_dirty(c);
}

void Relay::mark_dirty(Conn& c) {
  if (c.dirty) return;
  c.dirty = true;
  dirty_.push_back(&c);
}

Conn* Relay::find(std::string_view nick) const {
  const auto it = by_nick_.find(nick);
  return it == by_nick_.end() ? nullptr : it->second;
}

// Only marks, so that pointers held by the lists stay valid until sweep(); the flag keeps a
// connection from being queued twice.
void Relay::kill(Conn& c) {
  if (c.dead) return;
  c.dead = true;
  dead_.push_back(&c);
}

void Relay::sweep() {
  if (dead_.empty()) return;
  // Drop every one before announcing any, so no quit is owed to the gone.
  for (Conn* c : dead_) {
    // The last entry fills the gap and learns its new index, so removal takes constant time. If c
    // is itself the last, it overwrites itself and is popped.
    Conn* other = conns_.back();
    conns_[c->at] = other;
    other->at = c->at;
    conns_.pop_back();
    if (!c->listed) continue;
    Conn* last = users_.back();
    users_[c->slot] = last;
    last->slot = c->slot;
    users_.pop_back();
    by_nick_.erase(c->nick);
    c->listed = false;
  }
  // Unlike the two lists above, this one must keep its order.
  std::erase_if(arrived_, [](const Conn* c) { return c->dead; });
  names_stale_ = true;
  for (Conn* c : dead_) {
    if (!c->nick.empty()) {
      shared_.append("$Quit ");
      shared_.append(c->nick);
      shared_.append("|");
    }
    ::close(c->fd);
    // dirty_ may still point at this Conn, so it lives until end_pass(); the emptied entry is free
    // for the descriptor's next use.
    swept_.push_back(std::move(by_fd_[static_cast<std::size_t>(c->fd)]));
  }
  dead_.clear();
}

void Relay::flush() {
  // Direct texts first: they answer someone who is waiting for them (a
  // login's next step, a private message), and the sooner they leave, the
  // likelier the answer is in for the next pass. A broadcast is owed to every
  // connection, logged in or not, as the hub sends it: then write them all.
  for (Conn* c : dirty_) {
    if (c->dirty) write(*c);
  }
  dirty_.clear();
  // Connections written above have already taken their broadcasts, so this second call sends
  // nothing for them.
  if (shared_.size() > 0) {
    for (Conn* c : conns_) write(*c);
  }
}

void Relay::write(Conn& c) {
  c.dirty = false;
  if (c.dead) return;
  take_owed(c);
  std::uint32_t piece = c.first_piece;
  std::size_t offset = 0;  // into piece
  // The chain is detached here; what is not sent below must be copied by keep_unsent(), as the
  // pieces end with the pass.
  c.first_piece = c.last_piece = kNoPiece;
  if (c.blocked) {
    keep_unsent(c, piece, offset);
    return;
  }
  iovec iov[kPieces];
  for (;;) {
    std::size_t count = 0;
    std::size_t total = 0;
    // The backlog is older than any piece and goes first to keep the order.
    if (c.backlog_sent < c.backlog.size()) {
      iov[count++] = {c.backlog.data() + c.backlog_sent, c.backlog.size() - c.backlog_sent};
      total += iov[0].iov_len;
    }
    // Only the first piece can be partly sent; the loop resets this to 0 for the rest.
    std::size_t from = offset;
    for (std::uint32_t p = piece; p != kNoPiece && count < kPieces; p = pieces_[p].next, from = 0) {
      iov[count++] = {const_cast<char*>(pieces_[p].bytes + from), pieces_[p].size - from};
      total += pieces_[p].size - from;
    }
    if (count == 0) break;
    msghdr message{};
    message.msg_iov = iov;
    message.msg_iovlen = count;
    const ssize_t n = sendmsg(c.fd, &message, MSG_NOSIGNAL);
    if (n < 0) {
      if (errno == EINTR) continue;
      if (errno == EAGAIN || errno == EWOULDBLOCK) {
        c.blocked = true;
        break;
      }
      kill(c);
      return;
    }
    auto sent = static_cast<std::size_t>(n);
    // With 100 bytes of backlog, pieces of 50 and 30, and 120 bytes sent, the backlog is done and
    // 20 bytes of the first piece are gone, so offset becomes 20.
    const std::size_t from_backlog = std::min(sent, c.backlog.size() - c.backlog_sent);
    c.backlog_sent += from_backlog;
    sent -= from_backlog;
    while (sent > 0) {
      const std::size_t left = pieces_[piece].size - offset;
      if (sent < left) {
        offset += sent;
        break;
      }
      sent -= left;
      piece = pieces_[piece].next;
      offset = 0;
    }
    // A short send means the socket is full, so another try is spared. A complete one loops for
    // pieces beyond kPieces.
    if (static_cast<std::size_t>(n) < total) {
      c.blocked = true;
      break;
    }
  }
  keep_unsent(c, piece, offset);
}

void Relay::keep_unsent(Conn& c, std::uint32_t piece, std::size_t offset) {
  if (c.backlog_sent == c.backlog.size() && piece == kNoPiece) {
    // Drained: give the buffer back, an idle user should cost nothing here.
    if (c.backlog.capacity() > 0) std::string().swap(c.backlog);
    c.backlog_sent = 0;
  } else if (piece != kNoPiece) {
    // New bytes go behind the old ones, so the sent front is cut off first. With only backlog
    // left, neither branch runs and backlog_sent alone records the progress.
    if (c.backlog_sent > 0) {
      c.backlog.erase(0, c.backlog_sent);
      c.backlog_sent = 0;
    }
    for (; piece != kNoPiece; piece = pieces_[piece].next, offset = 0) {
      c.backlog.append(pieces_[piece].bytes + offset, pieces_[piece].size - offset);
    }
  }
  // A writable socket would wake every wait, so EPOLLOUT is asked for only while a backlog
  // remains.
  const bool want = c.backlog_sent < c.backlog.size();
  if (want != c.watching) watch_output(c, want);
}

void Relay::watch_output(Conn& c, bool on) {
  c.watching = on;
  epoll_event ev{};
  ev.events = on ? EPOLLIN | EPOLLOUT : EPOLLIN;
  ev.data.ptr = &c;
  epoll_ctl(epoll_, EPOLL_CTL_MOD, c.fd, &ev);
}

void Relay::end_pass() {
  pieces_.clear();
  // A storm's lists are not kept for an idle room.
  if (pieces_.capacity() > kKeptPieces) std::vector<Piece>().swap(pieces_);
  if (dirty_.capacity() > kKeptPieces) std::vector<Conn*>().swap(dirty_);
  // Must precede the reset, which loses the size. From base 1000 with 50 bytes the next pass
  // starts at 1050, where the written connections already stand.
  stream_base_ += shared_.size();
  shared_.reset();
  direct_.reset();
  if (names_from_ > 0) {
    // Nothing refers to the older lists any more; the newest moves to the front for later
    // requests.
    names_.keep_from(names_from_);
    names_from_ = 0;
  }
  swept_.clear();
}

}  // namespace tavrino::relay
