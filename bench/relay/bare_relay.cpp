// The floor the hub is measured against: one thread, one epoll set, and only
// what a client needs to log in, see the others and talk. No checks, no
// limits beyond a cap on unread output. Usage: bare_relay [PORT] (411).
#include <arpa/inet.h>
#include <netinet/in.h>
#include <netinet/tcp.h>
#include <sys/epoll.h>
#include <sys/resource.h>
#include <sys/socket.h>
#include <unistd.h>

#include <array>
#include <cerrno>
#include <csignal>
#include <cstdio>
#include <cstdlib>
#include <memory>
#include <string>
#include <string_view>
#include <unordered_map>
#include <vector>

namespace {

constexpr std::size_t kReadSize = 64 * 1024;
// A reader this far behind is dropped rather than buffered without end.
constexpr std::size_t kMaxOutput = 64u << 20;
// Emptied buffers bigger than this are given back, so an idle room costs what
// its users are, not what their busiest moment needed.
constexpr std::size_t kKeepCapacity = 64 * 1024;
constexpr std::string_view kLock = "$Lock EXTENDEDPROTOCOL:0123456789ABCDEFGHIJKLMNOPQRS Pk=relay|";

// One connection. It stays allocated after being marked dead until close_dead runs, so raw
// pointers to it hold for the rest of the pass.
struct Conn {
  int fd = -1;
  std::string nick;  // empty until $ValidateNick succeeds
  std::string in;    // bytes after the last '|'
  std::string out;
  // How much of out the kernel has taken. The unsent part starts here, and both go back to empty
  // together.
  std::size_t sent = 0;
  std::string info;  // the last $MyINFO, '|' included
  // Index in users_, meaningful only once nick is set.
  std::size_t slot = 0;
  // Already listed in dirty_, which keeps it to one entry there.
  bool dirty = false;
  // Mirrors whether EPOLLOUT is registered, saving an epoll_ctl call when nothing changes.
  bool want_out = false;
  bool dead = false;
};

// Handlers only append to output buffers and mark connections dirty or dead. Each loop iteration
// then flushes the dirty ones and finally frees the dead ones.
class Relay {
 public:
  explicit Relay(std::uint16_t port);
  int run();

 private:
  void accept_all();
  void on_readable(Conn& c);
  void on_command(Conn& c, std::string_view cmd);
  void send(Conn& c, std::string_view text);
  void broadcast(std::string_view text, const Conn* except);
  void flush_all();
  void close_dead();
  void kill(Conn& c);
  void watch_output(Conn& c, bool on);

  int epoll_ = -1;
  int listener_ = -1;
  // Owns the connections; the containers below hold plain pointers into it. users_ and by_nick_
  // list those with a nick.
  std::unordered_map<int, std::unique_ptr<Conn>> conns_;
  std::unordered_map<std::string, Conn*> by_nick_;
  std::vector<Conn*> users_;
  std::vector<Conn*> dirty_;
  std::vector<Conn*> dead_;
  std::vector<char> buf_ = std::vector<char>(kReadSize);
};

// Exits the process if the port cannot be bound or listened on. The listener is level-triggered,
// like the connections added later.
Relay::Relay(std::uint16_t port) {
  epoll_ = epoll_create1(EPOLL_CLOEXEC);
  listener_ = socket(AF_INET, SOCK_STREAM | SOCK_NONBLOCK | SOCK_CLOEXEC, 0);
  const int one = 1;
  setsockopt(listener_, SOL_SOCKET, SO_REUSEADDR, &one, sizeof one);
  sockaddr_in addr{};
  addr.sin_family = AF_INET;
  addr.sin_port = htons(port);
  addr.sin_addr.s_addr = htonl(INADDR_ANY);
  if (bind(listener_, reinterpret_cast<sockaddr*>(&addr), sizeof addr) != 0 || listen(listener_, SOMAXCONN) != 0) {
    std::perror("bare_relay: listen");
    std::exit(1);
  }
  epoll_event ev{};
  ev.events = EPOLLIN;
  ev.data.fd = listener_;
  epoll_ctl(epoll_, EPOLL_CTL_ADD, listener_, &ev);
}

int Relay::run() {
  std::array<epoll_event, 1024> events{};
  for (;;) {
    // close_dead queues quit messages after the flush, so output may already be waiting here. In
    // that case the call only polls instead of sleeping on it.
    const int n = epoll_wait(epoll_, events.data(), static_cast<int>(events.size()), dirty_.empty() ? -1 : 0);
    if (n < 0 && errno != EINTR) return 1;
    for (int i = 0; i < n; ++i) {
      const epoll_event& ev = events[static_cast<std::size_t>(i)];
      if (ev.data.fd == listener_) {
        accept_all();
        continue;
      }
      const auto it = conns_.find(ev.data.fd);
      // An earlier event in the same batch may have killed this connection, for instance by a
      // broadcast that overran its output cap.
      if (it == conns_.end() || it->second->dead) continue;
      Conn& c = *it->second;
      if ((ev.events & (EPOLLIN | EPOLLHUP | EPOLLERR)) != 0) on_readable(c);
      if ((ev.events & EPOLLOUT) != 0 && !c.dead && !c.dirty) {
        c.dirty = true;
        dirty_.push_back(&c);
      }
    }
    // The flush has to come first: it empties dirty_, so no pointer in that list outlives the
    // connections freed next.
    flush_all();
    close_dead();
  }
}

// Accepts until accept4 fails, normally because the queue is empty. The greeting is only queued
// here and leaves with the flush of the same iteration.
void Relay::accept_all() {
  for (;;) {
    const int fd = accept4(listener_, nullptr, nullptr, SOCK_NONBLOCK | SOCK_CLOEXEC);
    if (fd < 0) return;
    const int one = 1;
    setsockopt(fd, IPPROTO_TCP, TCP_NODELAY, &one, sizeof one);
    auto conn = std::make_unique<Conn>();
    conn->fd = fd;
    epoll_event ev{};
    ev.events = EPOLLIN;
    ev.data.fd = fd;
    epoll_ctl(epoll_, EPOLL_CTL_ADD, fd, &ev);
    // Taken before the pointer is moved into the map; the move does not relocate the connection
    // itself.
    Conn& c = *conn;
    conns_[fd] = std::move(conn);
    send(c, kLock);
  }
}

// Does one read per event. Level triggering reports the socket again if more than 64 KiB was
// waiting.
void Relay::on_readable(Conn& c) {
  const ssize_t n = read(c.fd, buf_.data(), buf_.size());
  if (n == 0 || (n < 0 && errno != EAGAIN && errno != EINTR)) {
    kill(c);
    return;
  }
  if (n < 0) return;
  c.in.append(buf_.data(), static_cast<std::size_t>(n));
  std::size_t start = 0;
  // Each command is a view into c.in, so nothing called from here may change that buffer. The loop
  // stops as soon as a command gets the connection killed.
  for (std::size_t bar = c.in.find('|'); bar != std::string::npos && !c.dead; bar = c.in.find('|', start)) {
    on_command(c, std::string_view(c.in).substr(start, bar - start));
    start = bar + 1;
  }
  // Removes all handled commands in one move. After "$Version 1|<a", start is 11 and "<a" waits
  // for the rest.
  c.in.erase(0, start);
  if (c.in.empty() && c.in.capacity() > kKeepCapacity) std::string().swap(c.in);
}

// Takes a command without its '|', which is added back when relaying. Unknown commands are
// ignored.
void Relay::on_command(Conn& c, std::string_view cmd) {
  if (cmd.starts_with("<")) {
    if (c.nick.empty()) return;
    std::string line(cmd);
    line += '|';
    // The sender is included, so it sees its own line come back.
    broadcast(line, nullptr);
  } else if (cmd.starts_with("$To: ")) {
    const std::string_view rest = cmd.substr(5);
    // The target is the text up to the next space, or all of it if there is none, because substr
    // clamps the npos that find returns.
    const auto it = by_nick_.find(std::string(rest.substr(0, rest.find(' '))));
    if (it != by_nick_.end() && !c.nick.empty()) {
      send(*it->second, cmd);
      send(*it->second, "|");
    }
  } else if (cmd.starts_with("$MyINFO ")) {
    if (c.nick.empty()) return;
    c.info.assign(cmd);
    // Stored complete with its bar so that $GetINFO can be answered by sending it unchanged.
    c.info += '|';
    broadcast(c.info, &c);
  } else if (cmd.starts_with("$GetINFO ")) {
    const std::string_view rest = cmd.substr(9);
    const auto it = by_nick_.find(std::string(rest.substr(0, rest.find(' '))));
    // An unknown nick, or one without stored info, gets no reply.
    if (it != by_nick_.end() && !it->second->info.empty()) send(c, it->second->info);
  } else if (cmd.starts_with("$ValidateNick ")) {
    const std::string nick(cmd.substr(14));
    if (!c.nick.empty()) return;
    // The nick must be non-empty and unused, as by_nick_ holds one connection per name.
    if (nick.empty() || by_nick_.count(nick) != 0) {
      send(c, "$ValidateDenide " + nick + "|");
      return;
    }
    // Announced before the newcomer joins users_, so it does not receive this copy as well as its
    // own $Hello below.
    broadcast("$Hello " + nick + "|", nullptr);
    c.nick = nick;
    // The size before push_back is the index the new entry will get.
    c.slot = users_.size();
    users_.push_back(&c);
    by_nick_[nick] = &c;
    send(c, "$Supports UserCommand NoHello|$Hello " + nick + "|");
  } else if (cmd.starts_with("$Version")) {
    send(c, "$HubName Relay|");
  } else if (cmd.starts_with("$GetNickList")) {
    // With users a and b this builds "$NickList a$$b$$|".
    std::string list = "$NickList ";
    for (const Conn* u : users_) {
      list += u->nick;
      list += "$$";
    }
    list += '|';
    send(c, list);
  }
}

// Queues text without writing to the socket. The cap counts unsent bytes alone, and going over it
// kills the connection.
void Relay::send(Conn& c, std::string_view text) {
  if (c.dead) return;
  c.out.append(text);
  if (c.out.size() - c.sent > kMaxOutput) {
    kill(c);
    return;
  }
  if (!c.dirty) {
    c.dirty = true;
    dirty_.push_back(&c);
  }
}

void Relay::broadcast(std::string_view text, const Conn* except) {
  // Safe to walk although send may kill a user, because kill only marks it and leaves users_
  // untouched.
  for (Conn* u : users_) {
    if (u != except) send(*u, text);
  }
}

// One write per connection per loop iteration; what the kernel does not take
// waits for EPOLLOUT.
void Relay::flush_all() {
  std::vector<Conn*> batch;
  batch.swap(dirty_);
  for (Conn* c : batch) {
    c->dirty = false;
    if (c->dead || c->sent == c->out.size()) continue;
    const ssize_t n = ::send(c->fd, c->out.data() + c->sent, c->out.size() - c->sent, MSG_NOSIGNAL);
    if (n < 0 && errno != EAGAIN && errno != EINTR) {
      kill(*c);
      continue;
    }
    // A full socket or an interrupted call leaves sent as it was, and the same bytes are offered
    // again later.
    if (n > 0) c->sent += static_cast<std::size_t>(n);
    if (c->sent == c->out.size()) {
      c->out.clear();
      // clear() keeps the allocation, so a large one is released by swapping with an empty string.
      if (c->out.capacity() > kKeepCapacity) std::string().swap(c->out);
      c->sent = 0;
      if (c->want_out) watch_output(*c, false);
    } else if (!c->want_out) {
      // Watched only while bytes remain, because a level-triggered socket with room would wake the
      // loop continuously. If 60 of 100 bytes were taken, the next write starts at byte 60.
      watch_output(*c, true);
    }
  }
}

void Relay::watch_output(Conn& c, bool on) {
  c.want_out = on;
  epoll_event ev{};
  ev.events = on ? EPOLLIN | EPOLLOUT : EPOLLIN;
  ev.data.fd = c.fd;
  epoll_ctl(epoll_, EPOLL_CTL_MOD, c.fd, &ev);
}

// Defers the close to the end of the iteration, as callers may still hold references or be walking
// users_. The dead check keeps each connection in dead_ once.
void Relay::kill(Conn& c) {
  if (c.dead) return;
  c.dead = true;
  dead_.push_back(&c);
}

void Relay::close_dead() {
  // Unlist every dead user before announcing any departure, so no quit is
  // queued for a connection that is about to go.
  for (Conn* c : dead_) {
    if (c->nick.empty()) continue;
    // Fills the gap with the last user instead of shifting the list, so the moved user needs its
    // slot updated. Removing a from [a, b, c] gives [c, b] with c in slot 0. If the dead user is
    // itself last, the assignments change nothing.
    Conn* last = users_.back();
    users_[c->slot] = last;
    last->slot = c->slot;
    users_.pop_back();
    by_nick_.erase(c->nick);
  }
  std::vector<Conn*> gone;
  // Swapped out because a quit broadcast can push another connection over its cap and add it to
  // dead_ during the loop. That one waits for the next call.
  gone.swap(dead_);
  for (Conn* c : gone) {
    if (!c->nick.empty()) broadcast("$Quit " + c->nick + "|", nullptr);
    ::close(c->fd);
    // Frees the connection, so it has to come after the last use of its nick and descriptor.
    conns_.erase(c->fd);
  }
}

}  // namespace

int main(int argc, char** argv) {
  std::signal(SIGPIPE, SIG_IGN);
  rlimit limit{};
  if (getrlimit(RLIMIT_NOFILE, &limit) == 0) {
    // Each connection takes a descriptor, so the soft limit is raised as far as the hard limit
    // allows.
    limit.rlim_cur = limit.rlim_max;
    setrlimit(RLIMIT_NOFILE, &limit);
  }
  // Text that is not a number parses as 0 and so falls into the usage error below.
  const long port = argc > 1 ? std::strtol(argv[1], nullptr, 10) : 411;
  if (port <= 0 || port > 65535) {
    std::fprintf(stderr, "usage: bare_relay [PORT]\n");
    return 64;
  }
  Relay relay(static_cast<std::uint16_t>(port));
  return relay.run();
}
