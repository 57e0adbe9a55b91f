// A thousand connections that log in and never read, beside ten readers that
// read everything and one client that chats in 60,000-byte lines, against the
// real tavrino binary on port 411.
//
// Every chat line goes to every queue, and no silent connection ever takes
// one. A hub that copies each line into every queue that cannot write it at
// once holds 60 MB more per line here and spends its passes copying: its
// memory runs into gigabytes within seconds and the room's chat crawls. A hub
// that holds each line once, shared by the queues that refer to it, stays
// small, and closes each silent connection once its queue passes its bound.
//
// Checks, each against the numbers below:
//  (a) the hub's resident memory stays under the bound worked out at
//      memory_bound_kib(): VmRSS sampled all through (the run stops as soon
//      as it passes), VmHWM at the end;
//  (b) every reader, and the chatter itself, gets every chat line whole and
//      in order, each arrival and departure once and in a possible order,
//      and nothing else;
//  (c) the hub closes every silent connection (its descriptor count drops
//      back, and each one sees the end of its stream when it finally reads),
//      and holds just the descriptors it started with once everyone has left;
//  (d) a new client then logs in and gets the nick list of those still there;
//  (e) the readers get at least kMinLinesPerSecond chat lines a second, both
//      over the first kEarlyLines (the stretch in which the hub takes the
//      silent connections' queues to their bounds) and over the whole chat.
//
// Usage: silent_connections PATH_TO_TAVRINO [--sanitized]
// Exits 0 when every check passes, 1 when one fails, 77 when port 411 cannot
// be had for want of privilege.

#include <unistd.h>

#include <algorithm>
#include <chrono>
#include <cstdint>
#include <cstdio>
#include <functional>
#include <memory>
#include <string>
#include <string_view>
#include <vector>

#include "hub/canned_texts.h"
#include "hub/user.h"
#include "tests/soak/client_loop.h"
#include "tests/soak/hub_process.h"
#include "tests/soak/verdict.h"

namespace tavrino::soak {
namespace {

using Clock = std::chrono::steady_clock;
using std::chrono::milliseconds;
using std::chrono::seconds;

constexpr int kSilent = 1000;
constexpr int kReceiveBuffer = 4096;  // each silent connection's SO_RCVBUF, set before it connects
// And its segment size, as over Ethernet: with loopback's own, the kernel
// would hold over a megabyte for each silent connection (over a gigabyte in
// all, for every program on the machine), and the hub little.
constexpr int kMaxSegment = 1460;
constexpr int kReaders = 10;  // then the chatter, which reads all as well
constexpr int kMembers = kReaders + 1;
constexpr std::size_t kChatBytes = 60000;  // each chat line, without its "|"
constexpr int kInFlight = 8;               // chat lines sent and not yet echoed
constexpr int kMaxLines = 10000;
constexpr int kEarlyLines = 200;
constexpr auto kChatTime = seconds(4);
constexpr int kMaxConnecting = 64;
// With no silent connection the hub gives about 5,000 lines a second here,
// about 500 under the sanitizers; either way it uses a whole processor, so
// other work on the machine slows it in proportion, and these floors leave
// room for that. A hub that copies every line into each of the 1,000 stalled
// queues gave 12, while its memory grew to 3.7 GiB.
constexpr double kMinLinesPerSecond = 100;
constexpr double kMinLinesPerSecondSanitized = 20;

// Peak resident memory, plain build. What the hub must hold at most:
//   the idle hub                                                  ~3 MiB
//   1,011 connections' own state (user, socket, short input), about 1 KiB each
//                                                                 ~1 MiB
//   the chat lines: each held once, however many queues refer to it. A queue
//   is closed once it refers to more than kMaxQueuedBytes (8 MiB, 140 lines
//   of 60,000 bytes), so no line older than the newest 140 is still referred
//   to                                                            ~8 MiB
//   the queues' references to them: at most 140 per silent queue, at most
//   64 bytes each                                                 ~8.6 MiB
//   the chatter's unframed input (64 KiB + 4 KiB, twice that for the string's
//   capacity) and a pass's text blocks                            < 1 MiB
// about 19 MiB in all (a budget over all queues only closes silent ones
// sooner). 96 MiB leaves room for the allocator's rounding and the blocks it
// keeps. A hub that copies each line into each stalled queue needs 60 MB more
// per line with 1,000 of them, and passes the bound within its first few
// lines. Sanitizer builds keep freed memory in quarantine (256 MiB by
// default) and pad and shadow every allocation, so there the bound is
// 3 * that + 256 MiB, which a copying hub passes within its first ten lines.
long memory_bound_kib(bool sanitized) {
  const long bound = 96 * 1024;
  return sanitized ? 3 * bound + 256 * 1024 : bound;
}

std::string member_nick(int i) { return i < kReaders ? "r" + std::to_string(i) : "chatter"; }

std::string silent_nick(int i) {
  char nick[16];
  std::snprintf(nick, sizeof nick, "s%04d", i);
  return nick;
}

// The i of "s" + four digits, or -1.
int silent_index(std::string_view nick) {
  if (nick.size() != 5 || nick[0] != 's') return -1;
  int i = 0;
  for (char c : nick.substr(1)) {
    if (c < '0' || c > '9') return -1;
    i = i * 10 + (c - '0');
  }
  return i < kSilent ? i : -1;
}

// Chat line n: "<chatter> " and n in six digits, a middle that is the same
// for every line, and n again at the end, so a line cut, spliced or
// misplaced shows.
class ChatText {
 public:
  ChatText() {
    static constexpr std::string_view kChars = "abcdefghijklmnopqrstuvwxyzABCDEFGHIJKLMNOPQRSTUVWXYZ0123456789 .,:;!?-";
    std::uint32_t state = 411;
    middle_.resize(kChatBytes - head(0).size() - tail(0).size());
    for (char& c : middle_) {
      state = state * 1664525u + 1013904223u;
      c = kChars[(state >> 16) % kChars.size()];
    }
  }
  std::string line(int n) const { return head(n) + middle_ + tail(n); }
  bool is_line(std::string_view text, int n) const {
    std::string h = head(n);
    return text.size() == kChatBytes && text.starts_with(h) && text.ends_with(tail(n)) &&
           text.substr(h.size(), middle_.size()) == middle_;
  }

 private:
  static std::string number(int n) {
    char digits[16];
    std::snprintf(digits, sizeof digits, "%06d", n);
    return digits;
  }
  static std::string head(int n) { return "<chatter> " + number(n) + " "; }
  static std::string tail(int n) { return " " + number(n); }
  std::string middle_;
};

// What the run tells the readers about what they may be sent now.
struct Expect {
  ChatText chat;
  bool fresh = false;    // "fresh" may arrive and leave
  bool leaving = false;  // the members leave: their streams are no longer checked
};

// Logs in, then reads everything and checks each line against what it is
// owed: the arrival of each member after it in order, each silent
// connection's arrival once and its departure once after that, the chat in
// order, and "fresh" when the run lets it come.
class Reader : public Conn {
 public:
  Reader(const Expect& expect, int i) : index(i), nick(member_nick(i)), expect_(expect) {}
  void on_line(Loop& loop, std::string_view line) override;
  void on_ended(Loop&) override {
    if (!hung_up) fail_and_stop(nick + ": the hub closed a client that reads everything");
  }
  bool knows_every_member() const { return next_member_ == kMembers; }

  const int index;
  const std::string nick;
  bool joined = false;
  int chat_lines = 0;
  int silent_arrivals = 0;
  int silent_departures = 0;
  int fresh_seen = 0;  // 1 arrived, 2 left

 private:
  void on_login_line(Loop& loop, std::string_view line);
  void on_arrival(std::string_view who, std::string_view line);
  void on_departure(std::string_view who, std::string_view line);
  void wrong(std::string_view line, const std::string& expected);

  const Expect& expect_;
  int next_member_ = index + 1;
  std::vector<std::uint8_t> silent_ = std::vector<std::uint8_t>(kSilent);  // 0 not yet, 1 arrived, 2 left
};

void Reader::wrong(std::string_view line, const std::string& expected) {
  fail_and_stop(nick + " got a line it is not owed:\n  got      \"" + shown(line) + "\" (" +
                std::to_string(line.size()) + " bytes)\n  expected " + expected);
}

void Reader::on_login_line(Loop& loop, std::string_view line) {
  if (line == kLockLine.substr(0, kLockLine.size() - 1)) {
    loop.send(*this, "$ValidateNick " + nick + "|");
  } else if (line == "$Hello " + nick) {
    joined = true;
  } else if (line != "$Supports UserCommand NoHello") {
    wrong(line, "the lock line, then \"$Supports UserCommand NoHello\" and \"$Hello " + nick + "\"");
  }
}

void Reader::on_line(Loop& loop, std::string_view line) {
  if (stopped() || expect_.leaving) return;
  if (!joined) return on_login_line(loop, line);
  if (line.starts_with("<chatter> ")) {
    if (!expect_.chat.is_line(line, chat_lines)) {
      return wrong(line, "chat line " + std::to_string(chat_lines) + ": \"" + shown(expect_.chat.line(chat_lines)) +
                             "\" (" + std::to_string(kChatBytes) + " bytes)");
    }
    ++chat_lines;
  } else if (line.starts_with("$Hello ")) {
    on_arrival(line.substr(7), line);
  } else if (line.starts_with("$Quit ")) {
    on_departure(line.substr(6), line);
  } else {
    wrong(line, "chat, $Hello or $Quit");
  }
}

void Reader::on_arrival(std::string_view who, std::string_view line) {
  if (next_member_ < kMembers) {
    if (who != member_nick(next_member_)) return wrong(line, "\"$Hello " + member_nick(next_member_) + "\"");
    ++next_member_;
  } else if (int i = silent_index(who); i >= 0) {
    if (silent_[static_cast<std::size_t>(i)] != 0) return wrong(line, "one arrival of " + std::string(who));
    silent_[static_cast<std::size_t>(i)] = 1;
    ++silent_arrivals;
  } else if (who == "fresh" && expect_.fresh && fresh_seen == 0) {
    fresh_seen = 1;
  } else {
    wrong(line, "no arrival but the silent connections' and, at the end, fresh's");
  }
}

void Reader::on_departure(std::string_view who, std::string_view line) {
  if (int i = silent_index(who); i >= 0) {
    if (silent_[static_cast<std::size_t>(i)] != 1) return wrong(line, "one departure, after its arrival");
    silent_[static_cast<std::size_t>(i)] = 2;
    ++silent_departures;
  } else if (who == "fresh" && fresh_seen == 1) {
    fresh_seen = 2;
  } else {
    wrong(line, "no departure but the silent connections' and, after its arrival, fresh's");
  }
}

// Logs in at once and never reads a byte.
class Silent : public Conn {
 public:
  explicit Silent(int index) : nick(silent_nick(index)) { reads = false; }
  void on_connected(Loop& loop) override { loop.send(*this, "$ValidateNick " + nick + "|"); }
  const std::string nick;
};

class Run {
 public:
  Run(HubProcess& hub, bool sanitized) : hub_(hub), sanitized_(sanitized) {}
  int run();

 private:
  // Runs the loop, feeding the chat, until done() or limit has passed;
  // false at once when the run has stopped.
  bool run_until(const std::function<bool()>& done, Clock::duration limit);
  void sample(Clock::time_point now);
  void talk(Clock::time_point now);
  bool all_members(const std::function<bool(const Reader&)>& ok) const;
  // The chat lines every member has had so far.
  int lines_everywhere() const;
  double seconds_since_chat(Clock::time_point at) const;
  // Chat lines a second over the first kEarlyLines, and over the whole chat.
  double early_rate() const;
  double whole_rate() const;
  void join_members();
  void join_silent();
  void chat();
  void check_silent_closed();
  void fresh_login();
  void leave();
  void report();

  HubProcess& hub_;
  const bool sanitized_;
  Loop loop_;
  Expect expect_;
  std::vector<std::unique_ptr<Reader>> members_;  // the readers, then the chatter
  std::vector<std::unique_ptr<Silent>> silent_;
  int baseline_fds_ = 0;
  int most_fds_ = 0;
  long idle_kib_ = 0;
  long most_kib_ = 0;
  Clock::time_point next_sample_;
  bool chatting_ = false;
  Clock::time_point chat_start_;
  Clock::time_point chat_until_;
  Clock::time_point early_done_;  // when every member had kEarlyLines
  Clock::time_point chat_done_;   // when every member had every line
  int sent_ = 0;
  int closed_silent_ = 0;
  int closed_early_ = 0;  // of them, those the hub reset while we were not reading
};

bool Run::run_until(const std::function<bool()>& done, Clock::duration limit) {
  for (auto until = Clock::now() + limit;;) {
    loop_.poll_once();
    auto now = Clock::now();
    sample(now);
    if (stopped()) return false;
    talk(now);
    if (done()) return true;
    if (now >= until) return false;
  }
}

void Run::sample(Clock::time_point now) {
  if (now < next_sample_) return;
  next_sample_ = now + milliseconds(5);
  if (!hub_.running()) return fail_and_stop("the hub is no longer running");
  long kib = hub_.resident_kib();
  most_kib_ = std::max(most_kib_, kib);
  most_fds_ = std::max(most_fds_, hub_.descriptors());
  // Stopping here also keeps a copying hub from taking gigabytes off the machine.
  if (long bound = memory_bound_kib(sanitized_); kib > bound) {
    fail_and_stop("hub resident memory " + std::to_string(kib) + " KiB with " + std::to_string(sent_) +
                  " chat lines of " + std::to_string(kChatBytes) + " bytes sent, bound " + std::to_string(bound) +
                  " KiB");
  }
}

void Run::talk(Clock::time_point now) {
  if (!chatting_) return;
  if (early_done_ == Clock::time_point{} && lines_everywhere() >= kEarlyLines) early_done_ = now;
  Reader& chatter = *members_.back();
  while (sent_ < kMaxLines && now < chat_until_ && sent_ - chatter.chat_lines < kInFlight) {
    loop_.send(chatter, expect_.chat.line(sent_) + "|");
    ++sent_;
  }
}

bool Run::all_members(const std::function<bool(const Reader&)>& ok) const {
  return std::all_of(members_.begin(), members_.end(), [&](const auto& m) { return ok(*m); });
}

// One after another, so that each knows who comes after it.
void Run::join_members() {
  for (int i = 0; i < kMembers && !stopped(); ++i) {
    members_.push_back(std::make_unique<Reader>(expect_, i));
    Reader& m = *members_.back();
    if (!loop_.open(m) || !run_until([&m] { return m.joined; }, seconds(5))) {
      fail_and_stop(m.nick + " could not log in");
    }
  }
  if (!stopped() && !run_until([this] { return all_members(&Reader::knows_every_member); }, seconds(5))) {
    fail_and_stop("the members did not all see each other arrive");
  }
}

void Run::join_silent() {
  auto until = Clock::now() + seconds(20);
  while (static_cast<int>(silent_.size()) < kSilent && !stopped() && Clock::now() < until) {
    while (static_cast<int>(silent_.size()) < kSilent && loop_.connecting() < kMaxConnecting) {
      silent_.push_back(std::make_unique<Silent>(static_cast<int>(silent_.size())));
      if (!loop_.open(*silent_.back(), kReceiveBuffer, kMaxSegment)) {
        return fail_and_stop("no socket for a silent connection");
      }
    }
    run_until([] { return true; }, milliseconds(0));
  }
  if (!stopped() &&
      !run_until([this] { return all_members([](const Reader& m) { return m.silent_arrivals == kSilent; }); },
                 seconds(10))) {
    fail_and_stop(members_[0]->nick + " saw " + std::to_string(members_[0]->silent_arrivals) + " of " +
                  std::to_string(kSilent) + " silent connections log in");
  }
}

void Run::chat() {
  chatting_ = true;
  chat_start_ = Clock::now();
  chat_until_ = chat_start_ + kChatTime;
  // talk() sends until kMaxLines or kChatTime; then the last lines must arrive.
  bool all =
      run_until([this] { return (sent_ == kMaxLines || Clock::now() >= chat_until_) && lines_everywhere() == sent_; },
                kChatTime + seconds(10));
  chat_done_ = Clock::now();
  chatting_ = false;
  if (stopped()) return;
  if (!all) {
    for (const auto& m : members_) {
      if (m->chat_lines != sent_) {
        return fail_and_stop(m->nick + " got " + std::to_string(m->chat_lines) + " of the " + std::to_string(sent_) +
                             " chat lines sent");
      }
    }
  }
  const double least = sanitized_ ? kMinLinesPerSecondSanitized : kMinLinesPerSecond;
  check(early_rate() >= least, "the first " + std::to_string(kEarlyLines) + " chat lines came at " +
                                   std::to_string(early_rate()) + " a second, fewer than " + std::to_string(least));
  check(whole_rate() >= least,
        "the chat came at " + std::to_string(whole_rate()) + " lines a second, fewer than " + std::to_string(least));
}

int Run::lines_everywhere() const {
  int least = sent_;
  for (const auto& m : members_) least = std::min(least, m->chat_lines);
  return least;
}

double Run::seconds_since_chat(Clock::time_point at) const {
  return std::chrono::duration<double>(at - chat_start_).count();
}

double Run::early_rate() const {
  if (early_done_ != Clock::time_point{}) return kEarlyLines / seconds_since_chat(early_done_);
  return whole_rate();
}

double Run::whole_rate() const {
  return chat_done_ == Clock::time_point{} ? 0 : lines_everywhere() / seconds_since_chat(chat_done_);
}

// The silent connections never close on their own, so every one the hub no
// longer holds it has closed; each must then find the end of its stream.
void Run::check_silent_closed() {
  const int members_only = baseline_fds_ + kMembers;
  if (!run_until([&] { return hub_.descriptors() == members_only; }, seconds(10))) {
    return fail_and_stop("the hub still holds " + std::to_string(hub_.descriptors() - members_only) + " of the " +
                         std::to_string(kSilent) + " silent connections after the chat");
  }
  for (auto& s : silent_) {
    if (!s->ended) {
      bool closed = false;
      read_bytes(s->fd, std::size_t{64} << 20, seconds(2), &closed);
      if (!closed) return fail_and_stop(s->nick + " is still open at its end, though the hub let go of it");
      loop_.reset(*s);
    }
    ++closed_silent_;
    closed_early_ += s->ended ? 1 : 0;
  }
  if (!run_until([this] { return all_members([](const Reader& m) { return m.silent_departures == kSilent; }); },
                 seconds(5))) {
    fail_and_stop(members_[0]->nick + " saw " + std::to_string(members_[0]->silent_departures) + " of " +
                  std::to_string(kSilent) + " silent connections leave");
  }
}

void Run::fresh_login() {
  expect_.fresh = true;
  int fd = connect_blocking(seconds(5));
  if (fd < 0) return fail_and_stop("no new connection after the chat");
  std::string list = "$NickList ";
  for (int i = 0; i < kMembers; ++i) list += member_nick(i) + "$$";
  const std::string welcome = std::string(kLockLine) + "$Supports UserCommand NoHello|$Hello fresh|" + list + "fresh|";
  send_all(fd, "$ValidateNick fresh|$GetNickList|");
  std::string got = read_bytes(fd, welcome.size(), seconds(5));
  close(fd);
  check(got == welcome, "a new login after the chat got \"" + shown(got) + "\", not \"" + shown(welcome) + "\"");
  if (!run_until([this] { return all_members([](const Reader& m) { return m.fresh_seen == 2; }); }, seconds(5))) {
    fail_and_stop("the members did not all see fresh arrive and leave");
  }
}

void Run::leave() {
  expect_.leaving = true;
  for (auto& m : members_) {
    m->hung_up = true;
    loop_.finish(*m);
  }
  check(run_until([this] { return hub_.descriptors() == baseline_fds_; }, seconds(10)),
        "hub holds " + std::to_string(hub_.descriptors()) + " descriptors after everyone left, " +
            std::to_string(baseline_fds_) + " before anyone came");
  check(hub_.running(), "the hub is no longer running");
}

void Run::report() {
  long peak = hub_.peak_resident_kib();
  long bound = memory_bound_kib(sanitized_);
  check(peak > 0 && peak <= bound,
        "hub peak resident memory " + std::to_string(peak) + " KiB, bound " + std::to_string(bound) + " KiB");
  std::printf("silent: %d silent connections (SO_RCVBUF %d), %d readers and the chatter\n", kSilent, kReceiveBuffer,
              kReaders);
  std::printf(
      "silent: %d chat lines of %zu bytes sent, %d of them had by every member in %.1f s: %.0f a second over "
      "the first %d, %.0f over all (at least %.0f)\n",
      sent_, kChatBytes, lines_everywhere(), seconds_since_chat(chat_done_), early_rate(), kEarlyLines, whole_rate(),
      sanitized_ ? kMinLinesPerSecondSanitized : kMinLinesPerSecond);
  if (closed_silent_ == kSilent) {
    std::printf("silent: the hub closed all %d silent connections: %d reset while unread, the rest ended when read\n",
                closed_silent_, closed_early_);
  }
  std::printf(
      "silent: hub descriptors %d before, at most %d, %d after; resident %ld KiB idle, at most %ld KiB "
      "sampled, %ld KiB peak, bound %ld KiB\n",
      baseline_fds_, most_fds_, hub_.descriptors(), idle_kib_, most_kib_, peak, bound);
}

int Run::run() {
  baseline_fds_ = hub_.descriptors();
  idle_kib_ = hub_.resident_kib();
  for (void (Run::*step)() :
       {&Run::join_members, &Run::join_silent, &Run::chat, &Run::check_silent_closed, &Run::fresh_login, &Run::leave}) {
    if (!stopped()) (this->*step)();
  }
  report();
  if (stopped()) {
    std::printf("silent: stopped at the first failure above\n");
    // Resets leave no TIME_WAIT on port 411 behind for the next test.
    for (auto& m : members_) loop_.reset(*m);
    for (auto& s : silent_) loop_.reset(*s);
  }
  return failures() == 0 ? 0 : 1;
}

}  // namespace
}  // namespace tavrino::soak

int main(int argc, char** argv) {
  using namespace tavrino::soak;
  if (argc < 2) {
    std::fprintf(stderr, "usage: silent_connections PATH_TO_TAVRINO [--sanitized]\n");
    return 2;
  }
  bool sanitized = argc > 2 && std::string_view(argv[2]) == "--sanitized";
  // A thousand sockets here and as many in the hub.
  take_descriptor_limit();
  HubProcess hub(argv[1]);
  if (std::optional<int> status = hub.start_or_exit_status()) return *status;
  return end_test(hub, Run(hub, sanitized).run(), "silent");
}
