// Hundreds of clients at once against the real tavrino binary on port 411.
//
// Well-behaved clients (w000..w299) log in one after another, then chat, send
// private messages, change and ask for info, ask for the nick list and leave
// one after another. Every line each of them must get is known: the hub keeps
// the order of what one sender causes, so each receiver's stream is checked
// per source, line for line, complete and in order, with nothing else in it.
// Meanwhile hostile clients connect and reset before login, reset in the
// middle of a burst, log in and never read while others fill their queues,
// flood commands, send megabyte lines that never end, random bytes, NULs and
// control bytes, try to speak for others, and reconnect thousands of times.
// What a hostile client that logged in causes must reach every well-behaved
// client alike.
//
// Afterwards the hub must be running and take a new login, must hold exactly
// the descriptors it held before any client came, and its peak resident
// memory must be within the bound worked out at memory_bound_kib().
//
// Usage: fault_soak PATH_TO_TAVRINO [--sanitized]
// Exits 0 when every check passes, 1 when one fails, 77 when port 411 cannot
// be had for want of privilege.

#include <sys/resource.h>
#include <unistd.h>

#include <algorithm>
#include <array>
#include <chrono>
#include <cstdio>
#include <cstdlib>
#include <functional>
#include <memory>
#include <random>
#include <string>
#include <string_view>
#include <unordered_map>
#include <vector>

#include "hub/user.h"
#include "net/limits.h"
#include "tests/soak/client_loop.h"
#include "tests/soak/hub_process.h"

namespace tavrino::soak {
namespace {

using Clock = std::chrono::steady_clock;
using std::chrono::milliseconds;
using std::chrono::seconds;

constexpr int kGood = 300;
constexpr int kGoodCommands = 120;  // at most, each, while the hostiles are about
constexpr auto kChaosTime = seconds(20);
constexpr auto kHostileStarts = seconds(17);  // hostiles start within this
constexpr int kEarlyResets = 400;
constexpr int kReconnects = 3000;
constexpr int kBursters = 40;
constexpr int kBurstLines = 300;
constexpr int kStalled = 6;     // log in, never read
constexpr int kPmFlooders = 3;  // each fills the queue of one stalled client
constexpr std::size_t kPmFloodBytes = 10u << 20;
constexpr int kCommandFlooders = 10;
constexpr int kCommandRepeats = 2000;
constexpr int kLongLiners = 12;
constexpr std::size_t kLongLine = 1u << 20;
constexpr int kRandomSenders = 30;
constexpr std::size_t kRandomBytes = 64u << 10;
constexpr int kNulSenders = 10;
constexpr int kNulLines = 20;
constexpr int kAmplifiers = 3;  // a 60 KiB $MyINFO, then $GetINFO of it, never read
constexpr std::size_t kAmplifiedInfo = 60u << 10;
constexpr int kLurkers = 150;  // connect early, read everything, are reset at the end
// Two plain nicks, and protocol words less their first and last byte.
constexpr std::array<std::string_view, 7> kSpooferNicks = {"hf0", "hf1", "Qui", "Hell", "ForceMov", "To", "MyINF"};
// Short-lived hostile connections open at once, and connects under way.
constexpr int kMaxShortLived = 96;
constexpr int kMaxConnecting = 32;
constexpr int kLongLived = kBursters + kStalled + kPmFlooders + kCommandFlooders + kLongLiners + kRandomSenders +
                           kNulSenders + kAmplifiers + kLurkers + static_cast<int>(kSpooferNicks.size());
constexpr int kMostConnections = kGood + kLongLived + kMaxShortLived + kMaxConnecting;

// Memory bound. A connection holds at most kMaxPendingCommand + kReadSize
// bytes of unframed input, in a string whose capacity may be twice that:
// 2 * (64 + 4) KiB = 136 KiB. Its output queue closes it past
// kMaxQueuedBytes, and the backlog string holding the queue may have twice
// that capacity: 8 MiB. Only a client that stops reading fills its queue (the
// stalled and the amplifying ones); every other drains its queue as it comes.
// With at most kMostConnections open at once:
//   peak <= idle + stalled * 2 * kMaxQueuedBytes
//                + kMostConnections * 2 * (kMaxPendingCommand + kReadSize) + 32 MiB
// where the 32 MiB cover readers' short queues, a pass's text blocks and the
// allocator's rounding. Sanitizer builds also keep freed memory in
// quarantine (256 MiB by default) and pad and shadow every allocation, so
// there the bound is 3 * that + 256 MiB.
long memory_bound_kib(long idle_kib, bool sanitized) {
  const long stalled = kStalled + kAmplifiers;
  const long queue_kib = static_cast<long>(2 * kMaxQueuedBytes / 1024);
  const long input_kib = static_cast<long>(2 * (kMaxPendingCommand + kReadSize) / 1024);
  long bound = idle_kib + stalled * queue_kib + kMostConnections * input_kib + 32 * 1024;
  return sanitized ? 3 * bound + 256 * 1024 : bound;
}

int failures = 0;

std::string shown(std::string_view bytes) {
  std::string out;
  for (char c : bytes.substr(0, 160)) {
    auto b = static_cast<unsigned char>(c);
    if (b < 0x20 || b >= 0x7f) {
      char hex[8];
      std::snprintf(hex, sizeof hex, "\\x%02x", b);
      out += hex;
    } else {
      out += c;
    }
  }
  return bytes.size() > 160 ? out + "..." : out;
}

void fail(const std::string& what) {
  if (failures++ < 40) std::printf("FAIL: %s\n", what.c_str());
  std::fflush(stdout);
}

void check(bool ok, const std::string& what) {
  if (!ok) fail(what);
}

// What good clients got wrong, by kind: how many clients, and the first case.
struct Wrong {
  int clients = 0;
  std::string example;
};
std::vector<std::pair<std::string, Wrong>> wrongs;

void report_wrongs() {
  for (const auto& [what, w] : wrongs) {
    fail(std::to_string(w.clients) + " good clients got " + what + ", first " + w.example);
  }
}

std::string good_nick(int i) {
  char nick[8];
  std::snprintf(nick, sizeof nick, "w%03d", i);
  return nick;
}

// Who gets a line a good client caused.
enum class Scope : std::uint8_t { kAll, kOthers, kOnly, kLater };
struct Event {
  std::string line;
  Scope scope;
  int only = -1;  // for kOnly
};

bool delivered(const Event& e, int source, int receiver) {
  switch (e.scope) {
    case Scope::kAll:
      return true;
    case Scope::kOthers:
      return receiver != source;
    case Scope::kOnly:
      return receiver == e.only;
    case Scope::kLater:
      return receiver > source;
  }
  return false;
}

// A hostile client that may log in, and the lines from it every good client
// must then get.
struct Hostile {
  std::string nick;
  std::vector<std::string> relayed;
  bool all_relayed = true;  // false: any prefix, the same for everyone
  bool stalls = false;      // never reads: the hub has to drop it
  bool dropped_by_hub = false;
  Conn* conn = nullptr;
};

// What one good client has seen of one hostile.
struct Seen {
  std::uint8_t state = 0;  // 0 never there, 1 arrived, 2 left
  std::uint32_t lines = 0;
};

enum class Phase { kJoining, kChaos, kCalm, kLeaving };

class Soak;
class CommandFlooder;
class LongLiner;
class NulSender;
class Reconnect;

class Good : public Conn {
 public:
  Good(Soak& soak, int index);
  void on_line(Loop& loop, std::string_view line) override;
  void on_ended(Loop&) override;
  void tick(Loop& loop, Clock::time_point now);
  // Every line meant for it so far has arrived.
  bool complete() const;
  std::string missing() const;

  const int index;
  const std::string nick;
  const bool fixed_info;  // even ones never change their info after login
  std::string info;       // the latest $MyINFO, as sent
  bool joined = false;
  std::string joining;  // everything received before the chaos, verbatim
  std::vector<Seen> seen;
  std::uint64_t lines_checked = 0;
  int sent = 0;
  Clock::time_point next_send;

 private:
  void from_source(int source, std::string_view line);
  void from_hostile(int id, char kind, std::string_view line);
  void wrong(const std::string& what, std::string_view line, std::string_view expected = {});
  void send_commands(Loop& loop);

  Soak& soak_;
  std::vector<std::uint32_t> cursor_;
  std::vector<std::string> wrong_kinds_;  // each counted once per client
};

class Soak {
 public:
  Soak(HubProcess& hub, bool sanitized, std::uint64_t seed) : rng(seed), hub_(hub), sanitized_(sanitized) {}
  int run();

  // Shared with the clients.
  Loop loop;
  Phase phase = Phase::kJoining;
  std::mt19937_64 rng;
  std::vector<std::vector<Event>> log = std::vector<std::vector<Event>>(kGood);
  std::vector<Good*> good;
  std::unordered_map<std::string, int> good_index;
  std::vector<Hostile> hostiles;
  std::unordered_map<std::string, int> hostile_index;
  int short_lived = 0;

  int random(int below) { return static_cast<int>(rng() % static_cast<std::uint64_t>(below)); }
  std::string filler(int max);
  int add_hostile(Hostile h) {
    hostile_index[h.nick] = static_cast<int>(hostiles.size());
    hostiles.push_back(std::move(h));
    return static_cast<int>(hostiles.size()) - 1;
  }
  template <class T, class... Args>
  T& make(Args&&... args) {
    auto conn = std::make_unique<T>(*this, std::forward<Args>(args)...);
    T& made = *conn;
    conns_.push_back(std::move(conn));
    return made;
  }
  void hang_up(Conn& c) {
    c.hung_up = true;
    loop.reset(c);
  }

 private:
  // Runs the loop until done() (asked every `every`) or limit has passed.
  bool run_until(const std::function<bool()>& done, Clock::duration limit, Clock::duration every = milliseconds(20));
  void tick(Clock::time_point now);
  void join_all();
  void chaos();
  void calm_down();
  void check_hostiles();
  void ask_nick_lists();
  void leave_in_order();
  void final_checks();
  void schedule_hostiles(Clock::time_point start);
  std::string expected_joining(int i) const;

  HubProcess& hub_;
  bool sanitized_;
  std::vector<std::unique_ptr<Conn>> conns_;
  struct Start {
    Clock::time_point at;
    std::function<void()> open;
  };
  // Earliest first. Quick connections wait for room; the others start on time.
  std::vector<Start> quick_starts_;
  std::vector<Start> other_starts_;
  std::size_t quick_started_ = 0;
  std::size_t others_started_ = 0;
  std::vector<std::function<void(Clock::time_point)>> tickers_;
  std::vector<CommandFlooder*> command_flooders_;
  std::vector<LongLiner*> long_liners_;
  std::vector<NulSender*> nul_senders_;
  std::vector<Reconnect*> refused_reconnects_;
  int baseline_fds_ = 0;
  int most_fds_ = 0;
  long idle_kib_ = 0;
  bool hub_lost_ = false;
};

// --- the good clients ---

std::string info_for(const std::string& nick, const std::string& tag) {
  // Real clients put control bytes in the speed field.
  return "$MyINFO $ALL " + nick + " " + tag + "$ $0.005\x11$" + nick + "@example$" + std::to_string(tag.size()) + "$";
}

Good::Good(Soak& soak, int i)
    : index(i),
      nick(good_nick(i)),
      fixed_info(i % 2 == 0),
      info(info_for(nick, "<tav V:1,M:P,H:1/0/0,S:3>")),
      soak_(soak),
      cursor_(kGood, 0) {}

void Good::wrong(const std::string& what, std::string_view line, std::string_view expected) {
  if (std::find(wrong_kinds_.begin(), wrong_kinds_.end(), what) != wrong_kinds_.end()) return;
  wrong_kinds_.push_back(what);
  auto at = std::find_if(wrongs.begin(), wrongs.end(), [&](const auto& w) { return w.first == what; });
  if (at == wrongs.end()) {
    std::string example = nick + ": \"" + shown(line) + "\"";
    if (!expected.empty()) example += " where \"" + shown(expected) + "\" was due";
    wrongs.push_back({what, Wrong{0, example}});
    at = wrongs.end() - 1;
  }
  ++at->second.clients;
}

void Good::on_ended(Loop&) {
  if (soak_.phase != Phase::kLeaving || !hung_up) fail(nick + ": the hub closed a well-behaved client");
}

void Good::on_line(Loop& loop, std::string_view line) {
  if (soak_.phase == Phase::kJoining) {
    joining.append(line).append("|");
    if (line == kLockLine.substr(0, kLockLine.size() - 1)) {
      loop.send(*this, "$Supports NoGetINFO NoHello UserIP2|$Key soak|$ValidateNick " + nick + "|");
    } else if (line == "$Hello " + nick && !joined) {
      loop.send(*this, "$Version 1,0091|" + info + "|$GetNickList|");
    } else if (line.starts_with("$NickList ")) {
      joined = true;
    }
    return;
  }
  ++lines_checked;
  auto source_of = [this](std::string_view who) {
    auto at = soak_.good_index.find(std::string(who));
    return at == soak_.good_index.end() ? -1 : at->second;
  };
  auto hostile_of = [this](std::string_view who) {
    auto at = soak_.hostile_index.find(std::string(who));
    return at == soak_.hostile_index.end() ? -1 : at->second;
  };
  std::string_view word = line.substr(0, line.find(' '));
  std::string_view who;
  char kind = 'x';
  if (word.size() >= 3 && word.front() == '<' && word.back() == '>') {
    who = word.substr(1, word.size() - 2);
    kind = 'c';
  } else if (line.starts_with("$To: ")) {
    std::string head = "$To: " + nick + " From: ";
    if (!line.starts_with(head)) return wrong("private message for someone else", line);
    std::string_view rest = line.substr(head.size());
    who = rest.substr(0, rest.find(' '));
    kind = 'p';
  } else if (line.starts_with("$MyINFO $ALL ")) {
    std::string_view rest = line.substr(13);
    who = rest.substr(0, rest.find(' '));
    kind = 'i';
  } else if (word == "$Hello" || word == "$Quit") {
    who = line.substr(word.size() + 1);
    kind = word == "$Hello" ? 'h' : 'q';
  } else if (line == "$HubName TestTavrino" || word == "$NickList") {
    return from_source(index, line);
  } else {
    return wrong("a line of no kind it expects", line);
  }
  if (int source = source_of(who); source >= 0) {
    // Info of a fixed client, or its own, comes only as a reply to its own $GetINFO.
    bool reply = kind == 'i' && (source == index || soak_.good[static_cast<std::size_t>(source)]->fixed_info);
    return from_source(reply ? index : source, line);
  }
  if (int id = hostile_of(who); id >= 0) return from_hostile(id, kind, line);
  wrong("a line about a nick nobody had", line);
}

void Good::from_source(int source, std::string_view line) {
  const std::vector<Event>& events = soak_.log[static_cast<std::size_t>(source)];
  std::uint32_t& at = cursor_[static_cast<std::size_t>(source)];
  while (at < events.size() && !delivered(events[at], source, index)) ++at;
  if (at == events.size()) return wrong("a line from a good client it should not get", line);
  if (events[at].line != line) {
    return wrong("a line out of order or changed", line, events[at].line);
  }
  ++at;
}

void Good::from_hostile(int id, char kind, std::string_view line) {
  Hostile& h = soak_.hostiles[static_cast<std::size_t>(id)];
  if (seen.size() <= static_cast<std::size_t>(id)) seen.resize(static_cast<std::size_t>(id) + 1);
  Seen& s = seen[static_cast<std::size_t>(id)];
  if (kind == 'h') {
    if (s.state != 0) return wrong("a second arrival", line);
    s.state = 1;
  } else if (kind == 'q') {
    if (s.state != 1) return wrong("a departure without an arrival", line);
    s.state = 2;
    if (index == 0 && h.stalls && !h.conn->hung_up) h.dropped_by_hub = true;
  } else if (kind == 'p') {
    wrong("a private message from a hostile that sent none to it", line);
  } else if (s.state != 1) {
    wrong("a line from a hostile that is not logged in", line);
  } else if (s.lines >= h.relayed.size() || h.relayed[s.lines] != line) {
    wrong("a line the hostile did not send, or out of order", line);
  } else {
    ++s.lines;
  }
}

bool Good::complete() const {
  for (int source = 0; source < kGood; ++source) {
    const std::vector<Event>& events = soak_.log[static_cast<std::size_t>(source)];
    for (std::size_t at = cursor_[static_cast<std::size_t>(source)]; at < events.size(); ++at) {
      if (delivered(events[at], source, index)) return false;
    }
  }
  return true;
}

std::string Good::missing() const {
  for (int source = 0; source < kGood; ++source) {
    const std::vector<Event>& events = soak_.log[static_cast<std::size_t>(source)];
    for (std::size_t at = cursor_[static_cast<std::size_t>(source)]; at < events.size(); ++at) {
      if (delivered(events[at], source, index)) return "\"" + shown(events[at].line) + "\"";
    }
  }
  return "nothing";
}

void Good::tick(Loop& loop, Clock::time_point now) {
  if (soak_.phase != Phase::kChaos || fd < 0 || sent >= kGoodCommands || now < next_send) return;
  send_commands(loop);
  next_send = now + milliseconds(50 + soak_.random(300));
}

// One to three commands in one write; each is logged, with who must get what
// it causes, before the hub can see it.
void Good::send_commands(Loop& loop) {
  std::string batch;
  for (int n = 1 + soak_.random(3); n > 0 && sent < kGoodCommands; --n, ++sent) {
    std::string token = std::to_string(index) + "." + std::to_string(sent);
    int choice = soak_.random(100);
    std::vector<Event>& mine = soak_.log[static_cast<std::size_t>(index)];
    if (choice < 45 || (choice >= 90 && fixed_info)) {
      std::string line = "<" + nick + "> c" + token + " " + soak_.filler(200);
      mine.push_back({line, Scope::kAll});
      batch += line + "|";
    } else if (choice < 70) {
      int to = (index + 1 + soak_.random(kGood - 1)) % kGood;
      std::string line =
          "$To: " + good_nick(to) + " From: " + nick + " $<" + nick + "> p" + token + " " + soak_.filler(100);
      mine.push_back({line, Scope::kOnly, to});
      batch += line + "|";
    } else if (choice < 80) {
      // Its own info, or that of a client whose info never changes.
      int of = soak_.random(2) == 0 ? index : 2 * soak_.random(kGood / 2);
      mine.push_back({soak_.good[static_cast<std::size_t>(of)]->info, Scope::kOnly, index});
      batch += "$GetINFO " + good_nick(of) + " " + nick + "|";
      if (soak_.random(4) == 0) batch += "$GetINFO nobody " + nick + "|";
    } else if (choice < 90) {
      mine.push_back({"$HubName TestTavrino", Scope::kOnly, index});
      batch += "$Version 1,0091|";
    } else {
      info = info_for(nick, "<tav V:1,M:P,H:1/0/0,S:" + token + ">");
      mine.push_back({info, Scope::kOthers});
      batch += info + "|";
    }
  }
  loop.send(*this, batch);
}

// --- the hostile clients ---

bool is_lock(std::string_view line) { return line.starts_with("$Lock "); }

// Connects and resets at once, or once the lock has come.
class EarlyReset : public Conn {
 public:
  EarlyReset(Soak& soak, bool at_once) : soak_(soak), at_once_(at_once) {}
  void on_connected(Loop&) override {
    if (at_once_) soak_.hang_up(*this);
  }
  void on_line(Loop&, std::string_view) override { soak_.hang_up(*this); }

 private:
  Soak& soak_;
  bool at_once_;
};

// A quick reconnect: leaves once the lock has come; or logs in and leaves at
// once; or asks for a nick a good client holds and must be refused.
class Reconnect : public Conn {
 public:
  enum Kind { kAfterLock, kLoginAndGo, kTakenNick };
  Reconnect(Soak&, Kind k, std::string nick) : kind(k), nick_(std::move(nick)) {}
  void on_connected(Loop& loop) override {
    if (kind != kLoginAndGo) return;
    loop.send(*this, "$ValidateNick " + nick_ + "|");
    hung_up = true;
    loop.finish(*this, true);
  }
  void on_line(Loop& loop, std::string_view line) override {
    if (kind == kAfterLock) {
      hung_up = true;
      loop.finish(*this);
    } else if (kind == kTakenNick && is_lock(line)) {
      // More than one read of input behind the refused login: the hub then
      // closes on unread bytes, which resets rather than leaving a FIN_WAIT2
      // on port 411 behind.
      loop.send(*this, "$ValidateNick w010|" + std::string(6000, 'x'));
    } else if (kind == kTakenNick) {
      refused = refused || line == "$ValidateDenide";
    }
  }
  const Kind kind;
  bool refused = false;

 private:
  std::string nick_;
};

// Logs in, sends a burst of chat and resets while the hub is still reading it.
class Burster : public Conn {
 public:
  Burster(Soak& soak, int id) : soak_(soak), id_(id) {}
  void on_line(Loop& loop, std::string_view line) override {
    const Hostile& me = soak_.hostiles[static_cast<std::size_t>(id_)];
    if (is_lock(line)) {
      loop.send(*this, "$ValidateNick " + me.nick + "|");
    } else if (line == "$Hello " + me.nick) {
      std::string burst;
      for (const std::string& chat : me.relayed) burst += chat + "|";
      loop.send(*this, burst);
      soak_.hang_up(*this);
    }
  }

 private:
  Soak& soak_;
  int id_;
};

// Logs in and never reads; some also ask for the nick list over and over.
class Stalled : public Conn {
 public:
  Stalled(Soak& soak, int id, bool asks) : soak_(soak), id_(id), asks_(asks) { reads = false; }
  void on_connected(Loop& loop) override {
    std::string bytes = "$ValidateNick " + soak_.hostiles[static_cast<std::size_t>(id_)].nick + "|";
    for (int i = 0; asks_ && i < 30000; ++i) bytes += "$GetNickList|";
    loop.send(*this, bytes);
  }

 private:
  Soak& soak_;
  int id_;
  bool asks_;
};

// Logs in and sends one stalled client private messages, as fast as the hub takes them.
class PmFlooder : public Conn {
 public:
  PmFlooder(Soak& soak, int id, std::string target) : soak_(soak), id_(id), target_(std::move(target)) {}
  void on_line(Loop& loop, std::string_view line) override {
    const std::string& nick = soak_.hostiles[static_cast<std::size_t>(id_)].nick;
    if (is_lock(line)) {
      loop.send(*this, "$ValidateNick " + nick + "|");
    } else if (line == "$Hello " + nick) {
      flooding_ = true;
      parse = false;
    }
  }
  void tick(Loop& loop) {
    if (!flooding_ || fd < 0 || sent_ >= kPmFloodBytes || loop.unsent(*this) > (256u << 10)) return;
    const std::string& nick = soak_.hostiles[static_cast<std::size_t>(id_)].nick;
    std::string line = "$To: " + target_ + " From: " + nick + " $<" + nick + "> " + std::string(1000, 'p') + "|";
    std::string chunk;
    for (int i = 0; i < 64; ++i) chunk += line;
    sent_ += chunk.size();
    loop.send(*this, chunk);
  }

 private:
  Soak& soak_;
  int id_;
  std::string target_;
  bool flooding_ = false;
  std::size_t sent_ = 0;
};

// Without logging in, asks for the hub name, an info and the nick list
// kCommandRepeats times in one go, and counts the replies.
class CommandFlooder : public Conn {
 public:
  explicit CommandFlooder(Soak& soak) : soak_(soak) {}
  void on_line(Loop& loop, std::string_view line) override {
    if (is_lock(line)) {
      std::string bytes;
      for (int i = 0; i < kCommandRepeats; ++i) bytes += "$Version|$GetINFO w000 x|$GetNickList|";
      loop.send(*this, bytes);
      return;
    }
    if (line == "$HubName TestTavrino") ++names;
    if (line == soak_.good[0]->info) ++infos;
    if (line.starts_with("$NickList ")) ++lists;
    if (names == kCommandRepeats && infos == kCommandRepeats && lists == kCommandRepeats) {
      hung_up = true;
      loop.finish(*this);
    }
  }
  int names = 0;
  int infos = 0;
  int lists = 0;

 private:
  Soak& soak_;
};

// Sends a megabyte that never ends in "|": after logging in as the start of
// a $MyINFO, or before login as plain text.
class LongLiner : public Conn {
 public:
  LongLiner(Soak& soak, int id) : soak_(soak), id_(id) {}
  void on_line(Loop& loop, std::string_view line) override {
    if (!is_lock(line) && (id_ < 0 || line != "$Hello " + soak_.hostiles[static_cast<std::size_t>(id_)].nick)) return;
    if (id_ < 0) {
      loop.send(*this, std::string(kLongLine, 'x'));
    } else if (is_lock(line)) {
      loop.send(*this, "$ValidateNick " + soak_.hostiles[static_cast<std::size_t>(id_)].nick + "|");
    } else {
      loop.send(*this, "$MyINFO $ALL " + soak_.hostiles[static_cast<std::size_t>(id_)].nick + " " +
                           std::string(kLongLine, 'i'));
    }
  }

 private:
  Soak& soak_;
  int id_;  // -1: never logs in
};

// Random bytes, every value alike (NULs, "|", control bytes), then a close.
class RandomSender : public Conn {
 public:
  explicit RandomSender(Soak& soak) : soak_(soak) {}
  void on_line(Loop& loop, std::string_view line) override {
    if (!is_lock(line) || sent_) return;
    std::string bytes(kRandomBytes, '\0');
    for (char& c : bytes) c = static_cast<char>(soak_.rng() & 0xff);
    loop.send(*this, bytes);
    sent_ = true;
    hung_up = true;
    loop.finish(*this, true);
  }

 private:
  Soak& soak_;
  bool sent_ = false;
};

// Logs in with a NUL inside $ValidateNick, chats with NULs and control bytes
// (the hub drops the NULs only), then asks for a good client's nick.
class NulSender : public Conn {
 public:
  NulSender(Soak& soak, int id, std::string raw) : soak_(soak), id_(id), raw_(std::move(raw)) {}
  void on_line(Loop& loop, std::string_view line) override {
    const std::string& nick = soak_.hostiles[static_cast<std::size_t>(id_)].nick;
    if (is_lock(line)) {
      loop.send(*this, std::string("$Valid\0ateNick ", 15) + nick + "|");
    } else if (line == "$Hello " + nick) {
      loop.send(*this, raw_ + "$ValidateNick w004|" + std::string(6000, 'x'));
    } else if (line == "$ValidateDenide") {
      refused = true;
    }
  }
  bool refused = false;

 private:
  Soak& soak_;
  int id_;
  std::string raw_;
};

// Logs in and speaks for others: as them, to them, with their info, and with
// protocol words its own nick happens to fit. None of it may reach anyone.
class Spoofer : public Conn {
 public:
  Spoofer(Soak& soak, int id) : soak_(soak), id_(id) {}
  void on_line(Loop& loop, std::string_view line) override {
    const std::string& nick = soak_.hostiles[static_cast<std::size_t>(id_)].nick;
    if (is_lock(line)) {
      loop.send(*this, "$ValidateNick " + nick + "|");
    } else if (line == "$Hello " + nick) {
      loop.send(*this,
                "<w001> spoofed|$To: w001 From: w002 $<w002> spoofed|$MyINFO $ALL w003 spoofed$ $1$$0$|"
                "$Quit w000|$Hello ghost|$ForceMove 127.0.0.9|$To: w005 From: w006 $<w006> spoofed|"
                "$MyINFO $ALL w007 spoofed$ $1$$0$|$ValidateDenide|<" +
                    nick + "x> spoofed|");
      hung_up = true;
      loop.finish(*this, true);
    }
  }

 private:
  Soak& soak_;
  int id_;
};

// Logs in with a 60 KiB $MyINFO and asks for it over and over, never reading.
class Amplifier : public Conn {
 public:
  Amplifier(Soak& soak, int id) : soak_(soak), id_(id) { reads = false; }
  void on_connected(Loop& loop) override {
    const Hostile& me = soak_.hostiles[static_cast<std::size_t>(id_)];
    std::string bytes = "$ValidateNick " + me.nick + "|" + me.relayed[0] + "|";
    for (int i = 0; i < 3000; ++i) bytes += "$GetINFO " + me.nick + " x|";
    loop.send(*this, bytes);
  }

 private:
  Soak& soak_;
  int id_;
};

// Stays for the whole chaos and reads everything; half of them log in first.
// They go with a reset, most likely while the hub is writing to them.
class Lurker : public Conn {
 public:
  Lurker(Soak& soak, int id) : soak_(soak), id_(id) {}
  void on_line(Loop& loop, std::string_view line) override {
    if (id_ >= 0 && is_lock(line)) {
      loop.send(*this, "$ValidateNick " + soak_.hostiles[static_cast<std::size_t>(id_)].nick + "|");
    } else if (id_ < 0 || line.starts_with("$Hello ")) {
      parse = false;
    }
  }

 private:
  Soak& soak_;
  int id_;  // -1: never logs in
};

// --- the run ---

std::string Soak::filler(int max) {
  static constexpr std::string_view kChars =
      "abcdefghijklmnopqrstuvwxyzABCDEFGHIJKLMNOPQRSTUVWXYZ0123456789 .,:;!?-_+*/$<>()[]{}#%&=~'\"";
  std::string text;
  for (int n = random(max + 1); n > 0; --n) {
    if (random(40) == 0) {
      text += "\xc3\xa9";  // UTF-8 as clients send it
    } else {
      text += kChars[static_cast<std::size_t>(random(static_cast<int>(kChars.size())))];
    }
  }
  return text;
}

bool Soak::run_until(const std::function<bool()>& done, Clock::duration limit, Clock::duration every) {
  auto until = Clock::now() + limit;
  auto next_check = Clock::now();
  auto next_sample = Clock::now();
  for (;;) {
    loop.poll_once();
    auto now = Clock::now();
    tick(now);
    if (now >= next_sample) {
      next_sample = now + milliseconds(20);
      if (!hub_.running()) {
        if (!hub_lost_) fail("the hub is no longer running");
        hub_lost_ = true;
        return false;
      }
      most_fds_ = std::max(most_fds_, hub_.descriptors());
    }
    if (now >= next_check) {
      next_check = now + every;
      if (done()) return true;
    }
    if (now >= until) return done();
  }
}

void Soak::tick(Clock::time_point now) {
  for (Good* g : good) g->tick(loop, now);
  for (auto& each : tickers_) each(now);
  while (others_started_ < other_starts_.size() && other_starts_[others_started_].at <= now) {
    other_starts_[others_started_++].open();
  }
  while (quick_started_ < quick_starts_.size() && quick_starts_[quick_started_].at <= now &&
         loop.connecting() < kMaxConnecting && short_lived < kMaxShortLived) {
    quick_starts_[quick_started_++].open();
  }
}

std::string Soak::expected_joining(int i) const {
  std::string text(kLockLine);
  text += "$Supports UserCommand NoHello|$Hello " + good_nick(i) + "|$HubName TestTavrino|$NickList ";
  for (int j = 0; j <= i; ++j) text += (j > 0 ? "$$" : "") + good_nick(j);
  text += "|";
  for (int j = i + 1; j < kGood; ++j) {
    text += "$Hello " + good_nick(j) + "|" + good[static_cast<std::size_t>(j)]->info + "|";
  }
  return text;
}

// One after another, so that everyone's login stream is known exactly.
void Soak::join_all() {
  for (int i = 0; i < kGood; ++i) {
    Good& g = make<Good>(i);
    good.push_back(&g);
    good_index[g.nick] = i;
    if (!loop.open(g) || !run_until([&g] { return g.joined; }, seconds(5), milliseconds(0))) {
      fail(g.nick + " could not log in");
      return;
    }
  }
  std::vector<std::string> expected;
  for (int i = 0; i < kGood; ++i) expected.push_back(expected_joining(i));
  run_until(
      [&] {
        for (int i = 0; i < kGood; ++i) {
          if (good[static_cast<std::size_t>(i)]->joining.size() < expected[static_cast<std::size_t>(i)].size()) {
            return false;
          }
        }
        return true;
      },
      seconds(5));
  for (int i = 0; i < kGood; ++i) {
    const std::string& got = good[static_cast<std::size_t>(i)]->joining;
    const std::string& want = expected[static_cast<std::size_t>(i)];
    if (got == want) continue;
    auto at =
        static_cast<std::size_t>(std::mismatch(got.begin(), got.end(), want.begin(), want.end()).first - got.begin());
    fail(good_nick(i) + ": login stream differs at byte " + std::to_string(at) + ": got \"" +
         shown(std::string_view(got).substr(at)) + "\", expected \"" + shown(std::string_view(want).substr(at)) + "\"");
  }
}

void Soak::schedule_hostiles(Clock::time_point start) {
  auto at = [&](auto window) {
    return start + milliseconds(random(static_cast<int>(std::chrono::duration_cast<milliseconds>(window).count())));
  };
  auto add = [&](Clock::time_point when, bool quick, std::function<void()> open) {
    (quick ? quick_starts_ : other_starts_).push_back({when, std::move(open)});
  };
  auto open_short = [this](Conn& c) {
    ++short_lived;
    Conn* p = &c;
    auto opened = Clock::now();
    if (!loop.open(c)) {
      --short_lived;
      return;
    }
    // Counted until it closes, and hung up if it is still about after 3 s.
    tickers_.push_back([this, p, opened, done = false](Clock::time_point now) mutable {
      if (done) return;
      if (p->fd >= 0 && now - opened > seconds(3)) hang_up(*p);
      if (p->fd < 0) {
        --short_lived;
        done = true;
      }
    });
  };
  for (int i = 0; i < kEarlyResets; ++i) {
    add(at(kHostileStarts), true, [this, open_short, i] { open_short(make<EarlyReset>(i % 2 == 0)); });
  }
  for (int i = 0; i < kReconnects; ++i) {
    auto kind = static_cast<Reconnect::Kind>(i % 3);
    std::string nick = "hq" + std::to_string(i);
    if (kind == Reconnect::kLoginAndGo) add_hostile({nick, {}, true, false});
    add(at(kHostileStarts), true, [this, open_short, kind, nick] {
      Reconnect& r = make<Reconnect>(kind, nick);
      if (kind == Reconnect::kTakenNick) refused_reconnects_.push_back(&r);
      if (kind == Reconnect::kLoginAndGo) hostiles[static_cast<std::size_t>(hostile_index[nick])].conn = &r;
      open_short(r);
    });
  }
  for (int i = 0; i < kBursters; ++i) {
    Hostile h{"hb" + std::to_string(i), {}, false, false};
    for (int j = 0; j < kBurstLines; ++j) {
      h.relayed.push_back("<" + h.nick + "> burst " + std::to_string(j) + " " + filler(60));
    }
    int id = add_hostile(std::move(h));
    add(at(kHostileStarts), false, [this, id] {
      Burster& b = make<Burster>(id);
      hostiles[static_cast<std::size_t>(id)].conn = &b;
      loop.open(b);
    });
  }
  for (int i = 0; i < kStalled; ++i) {
    int id = add_hostile({"hs" + std::to_string(i), {}, true, true});
    add(start + milliseconds(random(2000)), false, [this, id, i] {
      Stalled& s = make<Stalled>(id, i >= kPmFlooders);
      hostiles[static_cast<std::size_t>(id)].conn = &s;
      loop.open(s, 4096);
    });
  }
  for (int i = 0; i < kPmFlooders; ++i) {
    int id = add_hostile({"hp" + std::to_string(i), {}, true, false});
    add(start + milliseconds(3000 + random(1000)), false, [this, id, i] {
      PmFlooder& f = make<PmFlooder>(id, "hs" + std::to_string(i));
      hostiles[static_cast<std::size_t>(id)].conn = &f;
      tickers_.push_back([this, &f](Clock::time_point) { f.tick(loop); });
      loop.open(f);
    });
  }
  for (int i = 0; i < kCommandFlooders; ++i) {
    add(at(kHostileStarts - seconds(2)), false, [this] {
      CommandFlooder& f = make<CommandFlooder>();
      command_flooders_.push_back(&f);
      loop.open(f);
    });
  }
  for (int i = 0; i < kLongLiners; ++i) {
    int id = -1;
    if (i % 2 == 0) id = add_hostile({"hl" + std::to_string(i), {}, true, false});
    add(at(kHostileStarts), false, [this, id] {
      LongLiner& l = make<LongLiner>(id);
      long_liners_.push_back(&l);
      if (id >= 0) hostiles[static_cast<std::size_t>(id)].conn = &l;
      loop.open(l);
    });
  }
  for (int i = 0; i < kRandomSenders; ++i) {
    add(at(kHostileStarts), false, [this] { loop.open(make<RandomSender>()); });
  }
  for (int i = 0; i < kNulSenders; ++i) {
    Hostile h{"hn" + std::to_string(i), {}, true, false};
    std::string raw;
    static constexpr char kNoise[] = " a\0b\x01\x02\x1b[31m\x7f\xff\r\n c\0";
    for (int j = 0; j < kNulLines; ++j) {
      std::string tail = " n" + std::to_string(j) + std::string(kNoise, sizeof kNoise - 1);
      // One of them with the NUL in the nick itself.
      std::string head = j == 0 ? std::string("<hn\0", 4) + h.nick.substr(2) + ">" : "<" + h.nick + ">";
      raw += head + tail + "|";
      std::string relayed = "<" + h.nick + ">" + tail;
      std::erase(relayed, '\0');
      h.relayed.push_back(relayed);
    }
    int id = add_hostile(std::move(h));
    add(at(kHostileStarts), false, [this, id, raw] {
      NulSender& n = make<NulSender>(id, raw);
      hostiles[static_cast<std::size_t>(id)].conn = &n;
      nul_senders_.push_back(&n);
      loop.open(n);
    });
  }
  for (std::string_view nick : kSpooferNicks) {
    int id = add_hostile({std::string(nick), {}, true, false});
    add(at(kHostileStarts), false, [this, id] {
      Spoofer& s = make<Spoofer>(id);
      hostiles[static_cast<std::size_t>(id)].conn = &s;
      loop.open(s);
    });
  }
  for (int i = 0; i < kAmplifiers; ++i) {
    std::string nick = "ha" + std::to_string(i);
    int id =
        add_hostile({nick, {"$MyINFO $ALL " + nick + " " + std::string(kAmplifiedInfo, 'a') + "$ $1$$0$"}, true, true});
    add(at(kHostileStarts), false, [this, id] {
      Amplifier& a = make<Amplifier>(id);
      hostiles[static_cast<std::size_t>(id)].conn = &a;
      loop.open(a, 4096);
    });
  }
  for (int i = 0; i < kLurkers; ++i) {
    int id = -1;
    if (i % 2 == 0) id = add_hostile({"hw" + std::to_string(i), {}, true, false});
    add(start + milliseconds(random(2000)), false, [this, id] {
      Lurker& l = make<Lurker>(id);
      if (id >= 0) hostiles[static_cast<std::size_t>(id)].conn = &l;
      loop.open(l);
    });
  }
  auto earliest = [](const Start& a, const Start& b) { return a.at < b.at; };
  std::sort(quick_starts_.begin(), quick_starts_.end(), earliest);
  std::sort(other_starts_.begin(), other_starts_.end(), earliest);
}

void Soak::chaos() {
  phase = Phase::kChaos;
  auto start = Clock::now();
  for (Good* g : good) g->next_send = start + milliseconds(random(300));
  schedule_hostiles(start);
  run_until([] { return false; }, kChaosTime);
  std::size_t quick_left = quick_starts_.size() - quick_started_;
  if (quick_left > 0) std::printf("soak: %zu quick connections were not made in time\n", quick_left);
  quick_started_ = quick_starts_.size();
}

// Every hostile still connected is reset; then the hub must let go of all of
// them and every good client must have got what it is owed.
void Soak::calm_down() {
  phase = Phase::kCalm;
  // Those the hub has to close or answer in full get time to see it through.
  run_until(
      [this] {
        for (const LongLiner* l : long_liners_) {
          if (!l->ended) return false;
        }
        for (const NulSender* n : nul_senders_) {
          if (!n->ended) return false;
        }
        for (const CommandFlooder* f : command_flooders_) {
          if (f->fd >= 0) return false;
        }
        for (const Hostile& h : hostiles) {
          if (h.stalls && !h.dropped_by_hub) return false;
        }
        return true;
      },
      seconds(15));
  for (auto& c : conns_) {
    if (dynamic_cast<Good*>(c.get()) == nullptr && c->fd >= 0) hang_up(*c);
  }
  bool calm = run_until(
      [this] {
        if (hub_.descriptors() != baseline_fds_ + kGood) return false;
        for (Good* g : good) {
          for (const Seen& s : g->seen) {
            if (s.state == 1) return false;
          }
          if (!g->complete()) return false;
        }
        return true;
      },
      seconds(20));
  if (calm) return;
  fail("not calm 20 s after the hostiles left: hub descriptors " + std::to_string(hub_.descriptors()) + " for " +
       std::to_string(kGood) + " good clients, " + std::to_string(baseline_fds_) + " at start");
  for (Good* g : good) {
    if (!g->complete()) fail(g->nick + " still waits for " + g->missing());
  }
}

void Soak::check_hostiles() {
  const Good& first = *good[0];
  for (std::size_t id = 0; id < hostiles.size(); ++id) {
    const Hostile& h = hostiles[id];
    Seen reference = id < first.seen.size() ? first.seen[id] : Seen{};
    for (const Good* g : good) {
      Seen s = id < g->seen.size() ? g->seen[id] : Seen{};
      if (s.state != reference.state || s.lines != reference.lines) {
        fail(h.nick + ": " + g->nick + " saw " + std::to_string(s.lines) + " lines, state " + std::to_string(s.state) +
             "; " + first.nick + " saw " + std::to_string(reference.lines) + ", state " +
             std::to_string(reference.state));
        break;
      }
    }
    if (reference.state == 1) fail(h.nick + ": arrived and never left");
    if (h.all_relayed && reference.state == 2 && reference.lines != h.relayed.size()) {
      fail(h.nick + ": " + std::to_string(reference.lines) + " of its " + std::to_string(h.relayed.size()) +
           " lines relayed");
    }
    if (h.stalls) check(h.dropped_by_hub, h.nick + ": never read, yet the hub did not drop it");
  }
  for (const CommandFlooder* f : command_flooders_) {
    check(f->names == kCommandRepeats && f->infos == kCommandRepeats && f->lists == kCommandRepeats,
          "command flooder got " + std::to_string(f->names) + " hub names, " + std::to_string(f->infos) +
              " infos and " + std::to_string(f->lists) + " nick lists of " + std::to_string(kCommandRepeats));
  }
  int long_open = 0;
  for (const LongLiner* l : long_liners_) long_open += l->ended ? 0 : 1;
  check(long_open == 0, std::to_string(long_open) + " endless lines were not cut off by the hub");
  int unclosed = 0;
  for (const NulSender* n : nul_senders_) unclosed += n->refused && n->ended ? 0 : 1;
  check(unclosed == 0, std::to_string(unclosed) + " NUL senders were not refused and closed for a taken nick");
  int unrefused = 0;
  for (const Reconnect* r : refused_reconnects_) unrefused += r->ended && !r->refused ? 1 : 0;
  check(unrefused == 0, std::to_string(unrefused) + " clients asking for a taken nick were closed unanswered");
}

void Soak::ask_nick_lists() {
  // Closed users are swept one per pass; let the last of the hostiles go.
  run_until([] { return false; }, milliseconds(300));
  std::string list = "$NickList ";
  for (int i = 0; i < kGood; ++i) list += (i > 0 ? "$$" : "") + good_nick(i);
  for (Good* g : good) {
    log[static_cast<std::size_t>(g->index)].push_back({list, Scope::kOnly, g->index});
    loop.send(*g, "$GetNickList|");
  }
  if (!run_until([this] { return std::all_of(good.begin(), good.end(), [](Good* g) { return g->complete(); }); },
                 seconds(10))) {
    for (Good* g : good) {
      if (!g->complete()) fail(g->nick + " still waits for " + g->missing());
    }
  }
}

// One after another, each once it has all it is owed, the $Quit of the one
// before it included.
void Soak::leave_in_order() {
  phase = Phase::kLeaving;
  for (Good* g : good) {
    if (!run_until([g] { return g->complete(); }, seconds(5), milliseconds(0))) {
      fail(g->nick + " still waits for " + g->missing() + " before leaving");
    }
    log[static_cast<std::size_t>(g->index)].push_back({"$Quit " + g->nick, Scope::kLater});
    g->hung_up = true;
    loop.finish(*g);
  }
}

void Soak::final_checks() {
  bool swept = run_until([this] { return hub_.descriptors() == baseline_fds_; }, seconds(10));
  check(swept, "hub holds " + std::to_string(hub_.descriptors()) + " descriptors after everyone left, " +
                   std::to_string(baseline_fds_) + " before anyone came");
  int fd = connect_blocking(seconds(5));
  check(fd >= 0, "no new connection after the soak");
  if (fd >= 0) {
    std::string lock = read_bytes(fd, kLockLine.size(), seconds(5));
    check(lock == kLockLine, "a new client after the soak got \"" + shown(lock) + "\" instead of the lock");
    send_all(fd, "$ValidateNick final|$GetNickList|");
    const std::string welcome = "$Supports UserCommand NoHello|$Hello final|$NickList final|";
    std::string got = read_bytes(fd, welcome.size(), seconds(5));
    check(got == welcome, "a new login after the soak got \"" + shown(got) + "\"");
    close(fd);
  }
  check(run_until([this] { return hub_.descriptors() == baseline_fds_; }, seconds(5)),
        "hub holds " + std::to_string(hub_.descriptors()) + " descriptors after the last client, " +
            std::to_string(baseline_fds_) + " before");
  check(hub_.running(), "the hub is no longer running");
}

int Soak::run() {
  baseline_fds_ = hub_.descriptors();
  idle_kib_ = hub_.resident_kib();
  auto begin = Clock::now();
  join_all();
  auto joined = Clock::now();
  if (failures == 0) {
    chaos();
    calm_down();
    check_hostiles();
    ask_nick_lists();
    leave_in_order();
    final_checks();
  }
  auto end = Clock::now();
  long peak = hub_.peak_resident_kib();
  long bound = memory_bound_kib(idle_kib_, sanitized_);
  report_wrongs();
  check(peak > 0 && peak <= bound,
        "hub peak resident memory " + std::to_string(peak) + " KiB, bound " + std::to_string(bound) + " KiB");
  std::uint64_t bytes = 0;
  std::uint64_t lines = 0;
  for (Good* g : good) {
    bytes += g->bytes_in;
    lines += g->lines_checked;
  }
  int logged_hostiles = 0;
  int dropped = 0;
  for (const Hostile& h : hostiles) {
    logged_hostiles += !good.empty() && good[0]->seen.size() > static_cast<std::size_t>(&h - hostiles.data()) &&
                       good[0]->seen[static_cast<std::size_t>(&h - hostiles.data())].state != 0;
    dropped += h.dropped_by_hub ? 1 : 0;
  }
  auto ms = [](auto d) { return std::chrono::duration_cast<milliseconds>(d).count(); };
  std::printf("soak: %d good clients, %zu connections in all, %d hostile logins seen, %d stalled clients dropped\n",
              kGood, conns_.size(), logged_hostiles, dropped);
  std::printf("soak: good clients checked %llu lines (%.1f MiB) after login\n", static_cast<unsigned long long>(lines),
              static_cast<double>(bytes) / (1 << 20));
  std::printf(
      "soak: hub descriptors %d before, at most %d, %d after; resident %ld KiB idle, %ld KiB peak, bound %ld KiB\n",
      baseline_fds_, most_fds_, hub_.descriptors(), idle_kib_, peak, bound);
  std::printf("soak: hub cpu %.1f s; logins %lld ms, the rest %lld ms\n",
              static_cast<double>(hub_.cpu_ticks()) / ticks_per_second(), static_cast<long long>(ms(joined - begin)),
              static_cast<long long>(ms(end - joined)));
  return failures == 0 ? 0 : 1;
}

}  // namespace
}  // namespace tavrino::soak

int main(int argc, char** argv) {
  using namespace tavrino::soak;
  if (argc < 2) {
    std::fprintf(stderr, "usage: fault_soak PATH_TO_TAVRINO [--sanitized]\n");
    return 2;
  }
  bool sanitized = argc > 2 && std::string_view(argv[2]) == "--sanitized";
  // Hundreds of sockets at once; the hard limit is ours to take.
  rlimit limit{};
  if (getrlimit(RLIMIT_NOFILE, &limit) == 0) {
    limit.rlim_cur = limit.rlim_max;
    setrlimit(RLIMIT_NOFILE, &limit);
  }
  HubProcess hub(argv[1]);
  if (std::optional<int> status = hub.start_or_exit_status()) return *status;
  std::uint64_t seed = 411;
  if (const char* text = std::getenv("TAVRINO_SOAK_SEED")) seed = std::strtoull(text, nullptr, 10);
  std::printf("soak: seed %llu\n", static_cast<unsigned long long>(seed));
  int status = Soak(hub, sanitized, seed).run();
  std::string errors = hub.errors();
  if (!errors.empty()) {
    std::printf("FAIL: the hub wrote to stderr:\n%s\n", errors.substr(0, 4000).c_str());
    status = 1;
  }
  hub.stop();
  if (int left = leftovers_on_hub_port(); left > 0) {
    std::printf("soak: note: the kernel still holds %d connections on port 411\n", left);
  }
  std::printf(status == 0 ? "soak: passed\n" : "soak: FAILED\n");
  return status;
}
