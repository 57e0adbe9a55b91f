// Arbitrary bytes through the hub's own pass: a handful of users on
// socketpairs, handed to Hub::pass as the loop hands it accepted connections,
// under a clock of the driver's own that it moves on, so that drains,
// lingerings and logins run out as they would in hours. After every input the
// hub must still keep its own books, every peer must have been sent only whole
// replies of known kinds, each meant for it, the console must show no raw
// control byte, and no descriptor may be left open.
//
// Input: plain bytes go to what the current speaker sends next. 0xFF starts an
// operation; the byte after it picks one by its low 3 bits, with the high 5
// bits as its argument. Pending bytes go to the speaker before any operation
// runs (but see 4).
//   0  the speaker becomes connection (arg modulo connections made so far)
//   1  the clock moves on (arg + 1) * 2 s, and a pass runs
//   2  one pass
//   3  the speaker's end closes (odd arg: it only shuts its sending side)
//   4  a new connection, which becomes the speaker; arg & 1: the pending
//      bytes are its own, already waiting when the hub adopts it, and
//      arg & 2: its sending side is already shut by then
//   5  the speaker sends its last text again and again, (arg + 1) * 2 KiB
//   6  passes until quiet
//   7  arg 31: a literal 0xFF byte; anything else: the speaker stops or
//      resumes reading what the hub sends it
// Each input starts with three connections, speaker 0, so a raw client
// capture is already a meaningful input.

#include <dirent.h>
#include <sys/socket.h>
#include <unistd.h>

#include <algorithm>
#include <cerrno>
#include <chrono>
#include <cstdint>
#include <cstdio>
#include <cstdlib>
#include <cstring>
#include <set>
#include <span>
#include <string>
#include <string_view>
#include <vector>

#include "hub/canned_texts.h"
#include "hub/console.h"
#include "hub/hub.h"
#include "hub/printable.h"
#include "hub/user.h"
#include "hub/user_list.h"
#include "net/connections.h"
#include "tests/nick_list_text.h"

namespace {

using tavrino::User;

constexpr std::uint8_t kEscape = 0xFF;
constexpr std::size_t kFirstConnections = 3;
constexpr std::size_t kMaxConnections = 24;  // over one input
constexpr std::size_t kMaxOpen = 8;          // at once
// Keeps one input from running for seconds; far more than any short input needs.
constexpr int kMaxPasses = 3000;
constexpr int kSettlePasses = 80;
constexpr std::size_t kFloodUnit = 2048;

[[noreturn]] void fail(const char* what, std::string_view detail = {}) {
  std::fprintf(stderr, "intake_fuzz: %s [%.*s]\n", what, static_cast<int>(std::min<std::size_t>(detail.size(), 300)),
               detail.data());
  std::abort();
}

void require(bool ok, const char* what, std::string_view detail = {}) {
  if (!ok) fail(what, detail);
}

int open_descriptors() {
  int count = 0;
  if (DIR* dir = opendir("/proc/self/fd")) {
    while (readdir(dir) != nullptr) ++count;
    closedir(dir);
  }
  return count;
}

// Our end of one connection, and what the hub has sent it so far.
struct Peer {
  std::uint64_t id = 0;
  int fd = -1;
  bool reading = true;
  std::string tail;  // bytes after the last "|"
  bool greeted = false;
  bool welcomed = false;  // "$Supports UserCommand NoHello" seen, its $Hello next
  std::string nick;       // granted by the latest welcome
  std::string last_text;
};

void check_console(std::string_view text) {
  std::size_t start = 0;
  while (start < text.size()) {
    std::size_t end = text.find('\n', start);
    require(end != std::string_view::npos, "console line without its end", text.substr(start));
    std::string_view line = text.substr(start, end - start);
    for (char c : line) {
      auto byte = static_cast<unsigned char>(c);
      require(byte >= 0x20 && byte != 0x7f, "raw control byte on the console", line);
    }
    require(line.starts_with("* Joins: ") || line.starts_with("* Parts: ") ||
                line.starts_with("* Unrecognised command ") || line.starts_with("<"),
            "console line of no known kind", line);
    start = end + 1;
  }
}

// What every input's hub ended on time, over the whole run: said as the
// process exits, so a run shows that fuzzing reaches each ending. A fuzzing
// run in several processes names a file in TAVRINO_FUZZ_EXPIRIES for each to
// add its line to.
struct Expiries {
  tavrino::Connections::Expired total;
  ~Expiries() {
    const char* path = std::getenv("TAVRINO_FUZZ_EXPIRIES");
    std::FILE* out = path != nullptr ? std::fopen(path, "a") : nullptr;
    std::fprintf(out != nullptr ? out : stderr, "ended on time: %zu drains, %zu logins, %zu lingerings\n",
                 total.drains, total.logins, total.lingerings);
    if (out != nullptr) std::fclose(out);
  }
} expiries;

class Session {
 public:
  Session()
      : stream_(open_memstream(&console_text_, &console_size_)),
        console_(stream_),
        hub_(console_),
        users_(hub_.users()),
        connections_(hub_.connections()) {
    require(stream_ != nullptr, "no console stream");
    for (std::size_t i = 0; i < kFirstConnections; ++i) connect();
    speaker_ = 0;
  }

  ~Session() {
    const tavrino::Connections::Expired expired = connections_.expired();
    expiries.total.drains += expired.drains;
    expiries.total.logins += expired.logins;
    expiries.total.lingerings += expired.lingerings;
    users_.destroy_all();
    for (int handle : waiting_) ::close(handle);
    for (Peer& peer : peers_) {
      if (peer.fd >= 0) ::close(peer.fd);
    }
    console_.flush();
    std::fclose(stream_);
    std::free(console_text_);
  }
  Session(const Session&) = delete;
  Session& operator=(const Session&) = delete;

  void run(const std::uint8_t* data, std::size_t size) {
    for (std::size_t i = 0; i < size; ++i) {
      if (data[i] != kEscape) {
        pending_ += static_cast<char>(data[i]);
        continue;
      }
      if (++i == size) break;
      unsigned kind = data[i] & 7u;
      unsigned arg = data[i] >> 3;
      if (kind == 7 && arg == 31) {
        pending_ += static_cast<char>(kEscape);
        continue;
      }
      if (kind == 4 && (arg & 1) != 0) {
        connect(pending_, (arg & 2) != 0);
        pending_.clear();
        continue;
      }
      send_pending();
      operate(kind, arg);
    }
    send_pending();
    settle();
    finish();
  }

 private:
  void operate(unsigned kind, unsigned arg) {
    Peer& peer = peers_[speaker_];
    switch (kind) {
      case 0:
        speaker_ = arg % peers_.size();
        break;
      case 1:
        now_ += std::chrono::seconds(2) * (arg + 1);
        pass();
        break;
      case 2:
        pass();
        break;
      case 3:
        if (peer.fd >= 0) {
          if (arg % 2 == 1) {
            shutdown(peer.fd, SHUT_WR);
          } else {
            ::close(peer.fd);
            peer.fd = -1;
          }
        }
        break;
      case 4:
        connect({}, (arg & 2) != 0);
        break;
      case 5:
        flood(peer, (arg + 1) * kFloodUnit);
        break;
      case 6:
        settle();
        break;
      default:
        peer.reading = !peer.reading;
        // Reading again, it takes what waits at once, so the next pass sees
        // the room that makes: a pass before that would look quiet.
        if (peer.reading) drain();
    }
  }

  // early: bytes the hub finds waiting when it adopts the connection, in
  // the next pass, after every connection made before it.
  void connect(std::string_view early = {}, bool shut = false) {
    if (peers_.size() == kMaxConnections || users_.count() + waiting_.size() >= kMaxOpen) return;
    int ends[2];
    require(socketpair(AF_UNIX, SOCK_STREAM | SOCK_NONBLOCK | SOCK_CLOEXEC, 0, ends) == 0, "socketpair");
    if (!early.empty()) (void)::send(ends[1], early.data(), early.size(), MSG_NOSIGNAL | MSG_DONTWAIT);
    if (shut) shutdown(ends[1], SHUT_WR);
    Peer peer;
    peer.fd = ends[1];
    peer.last_text = early;
    // The hub numbers its users from 1 in the order it adopts them.
    peer.id = ++handed_;
    waiting_.push_back(ends[0]);
    peers_.push_back(std::move(peer));
    speaker_ = peers_.size() - 1;
  }

  // Writes everything, letting the hub read between tries when the pair's
  // buffer is full; what a closed pair refuses is dropped.
  void write_all(Peer& peer, std::string_view bytes) {
    for (int tries = 0; !bytes.empty() && peer.fd >= 0 && tries < 64; ++tries) {
      ssize_t n = ::send(peer.fd, bytes.data(), bytes.size(), MSG_NOSIGNAL | MSG_DONTWAIT);
      if (n > 0) {
        bytes.remove_prefix(static_cast<std::size_t>(n));
      } else if (n < 0 && errno != EAGAIN && errno != EINTR) {
        return;
      } else if (!pass()) {
        return;
      }
    }
  }

  void send_pending() {
    if (pending_.empty()) return;
    Peer& peer = peers_[speaker_];
    write_all(peer, pending_);
    peer.last_text = std::move(pending_);
    pending_.clear();
  }

  void flood(Peer& peer, std::size_t total) {
    std::string unit = peer.last_text.empty() ? std::string("x") : peer.last_text;
    std::string bytes;
    while (bytes.size() < total) bytes += unit;
    bytes.resize(total);
    write_all(peer, bytes);
  }

  // One pass of the hub itself, handed the connections made since the last.
  // False once the budget of passes is spent.
  bool pass() {
    if (passes_ >= kMaxPasses) return false;
    ++passes_;
    const std::size_t work = hub_.pass(
        0, [this] { return now_; },
        [this](std::span<const tavrino::Poller::Event> others, std::vector<int>& handles) {
          require(others.empty(), "an event of no kind the hub knows");
          handles.insert(handles.end(), waiting_.begin(), waiting_.end());
          waiting_.clear();
        });
    drain();
    check_books();
    busy_ = work > 0;
    return true;
  }

  void settle() {
    quiet_ = false;
    for (int i = 0; i < kSettlePasses && pass(); ++i) {
      if (!busy_ && !connections_.has_closed()) {
        quiet_ = true;
        return;
      }
    }
  }

  void drain() {
    note_nicks();
    char buffer[65536];
    for (Peer& peer : peers_) {
      if (peer.fd < 0 || !peer.reading) continue;
      for (;;) {
        ssize_t n = ::recv(peer.fd, buffer, sizeof buffer, MSG_DONTWAIT);
        if (n <= 0) break;
        peer.tail.append(buffer, static_cast<std::size_t>(n));
      }
      std::size_t start = 0;
      for (std::size_t bar = peer.tail.find('|'); bar != std::string::npos; bar = peer.tail.find('|', start)) {
        check_line(peer, std::string_view(peer.tail).substr(start, bar - start));
        start = bar + 1;
      }
      peer.tail.erase(0, start);
    }
  }

  // Every line the hub sends has one of these forms, each checked further
  // against what the receiver knows of itself and what nicks have existed.
  void check_line(Peer& peer, std::string_view line) {
    const std::string_view lock = tavrino::kLockLine.substr(0, tavrino::kLockLine.size() - 1);
    if (!peer.greeted) {
      require(line == lock, "first line is not the lock", line);
      peer.greeted = true;
      return;
    }
    if (peer.welcomed) {
      require(line.starts_with("$Hello ") && line.size() > 7, "welcome without its $Hello", line);
      peer.nick = line.substr(7);
      require(granted(peer.nick), "welcome to a nick nobody holds", line);
      peer.welcomed = false;
      return;
    }
    std::string_view word = line.substr(0, line.find(' '));
    std::string_view rest = line.substr(std::min(line.size(), word.size() + 1));
    if (line == "$Supports UserCommand NoHello") {
      peer.welcomed = true;
    } else if (word == "$Hello" || word == "$Quit") {
      require(granted(rest), "arrival or departure of a nick nobody held", line);
      require(rest != peer.nick, "arrival or departure of the receiver's own nick", line);
    } else if (word == "$To:") {
      require(!peer.nick.empty() && line.starts_with("$To: " + peer.nick + " From: "),
              "private message for someone else", line);
    } else if (line.starts_with("$MyINFO $ALL ")) {
      std::string_view from = line.substr(13);
      bool named = false;
      for (std::size_t blank = from.find(' '); !named && blank != std::string_view::npos;
           blank = from.find(' ', blank + 1)) {
        named = granted(from.substr(0, blank));
      }
      require(named, "info in the name of no nick", line);
    } else if (line != "$ValidateDenide" && line != "$HubName TestTavrino" && word != "$NickList") {
      // Public chat: "<nick>" of a nick that was held.
      require(word.size() >= 3 && word.front() == '<' && word.back() == '>' && granted(word.substr(1, word.size() - 2)),
              "line of no known kind", line);
    }
  }

  // Every grant is on the console before its welcome is queued, so reading the
  // new "* Joins: " lines before a drain knows every nick a peer can be told
  // of, a nick granted and renamed in one read included. They are kept as
  // the console shows them.
  void note_nicks() {
    console_.flush();
    std::string_view text(console_text_, console_size_);
    constexpr std::string_view kJoins = "* Joins: ";
    for (std::size_t end; (end = text.find('\n', console_seen_)) != std::string_view::npos; console_seen_ = end + 1) {
      std::string_view line = text.substr(console_seen_, end - console_seen_);
      if (line.starts_with(kJoins)) granted_.emplace(line.substr(kJoins.size()));
    }
  }
  bool granted(std::string_view nick) const { return granted_.contains(tavrino::printable(nick)); }

  // The list, its nick index and its nick list agree with each other.
  void check_books() {
    std::size_t present = 0;
    std::set<std::string> nicks;
    std::string expected_list = "$NickList ";
    for (const Peer& peer : peers_) {
      User* user = users_.find(peer.id);
      if (user == nullptr) continue;
      require(user->id() == peer.id, "find returned another user");
      if (present++ > 0) expected_list += "$$";
      expected_list += user->nick();
      if (!user->logged_in()) continue;
      require(nicks.insert(user->nick()).second, "two users hold one nick", user->nick());
      require(user->nick().size() <= 255 && std::none_of(user->nick().begin(), user->nick().end(), [](char c) {
                auto byte = static_cast<unsigned char>(c);
                return byte < 0x20 || byte == 0x7f || c == ' ' || c == '$' || c == '<' || c == '>';
              }), "a nick that reads as more than one, or as another", user->nick());
      require(users_.find_nick(user->nick()) == user, "nick index points elsewhere", user->nick());
      require(users_.info_of(user->nick()) == user->info(), "info of the nick is not the user's", user->nick());
    }
    expected_list += '|';
    require(present == users_.count(), "users counted that no connection names");
    const std::string list = tavrino::testing::nick_list_text(users_);
    require(list == expected_list, "nick list out of date", list);
    connections_.check();
  }

  void finish() {
    for (const Peer& peer : peers_) {
      User* user = users_.find(peer.id);
      bool open = user != nullptr && user->connection->is_open();
      if (!quiet_ || !open || peer.fd < 0 || !peer.reading) continue;
      // Nothing is cut: a reader that keeps reading gets every reply whole.
      require(connections_.queued_bytes(*user->connection) == 0, "output left unsent to a reader");
      require(peer.tail.empty(), "reply cut short", peer.tail);
    }
    console_.flush();
    check_console(std::string_view(console_text_, console_size_));
  }

  char* console_text_ = nullptr;
  std::size_t console_size_ = 0;
  std::FILE* stream_;
  tavrino::Console console_;
  tavrino::Hub hub_;
  tavrino::UserList& users_;
  tavrino::Connections& connections_;
  // The driver's clock: it moves only when an input says so.
  tavrino::Hub::Clock::time_point now_{std::chrono::hours(1)};
  std::vector<Peer> peers_;
  std::vector<int> waiting_;  // the hub's ends of connections made since the last pass
  std::uint64_t handed_ = 0;  // connections handed to the hub so far
  std::set<std::string, std::less<>> granted_;  // every nick held so far, as the console shows it
  std::size_t console_seen_ = 0;
  std::size_t speaker_ = 0;
  std::string pending_;
  int passes_ = 0;
  bool busy_ = false;   // the latest pass found something to act on
  bool quiet_ = false;  // the latest settle ended with nothing left to do
};

}  // namespace

extern "C" int LLVMFuzzerTestOneInput(const std::uint8_t* data, std::size_t size) {
  int before = open_descriptors();
  {
    Session session;
    session.run(data, size);
  }
  require(open_descriptors() == before, "descriptor left open");
  return 0;
}
