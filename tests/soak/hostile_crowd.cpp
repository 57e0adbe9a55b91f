#include "tests/soak/hostile_crowd.h"

#include <algorithm>
#include <string>
#include <string_view>
#include <utility>

#include "tests/soak/client_loop.h"
#include "tests/soak/soak.h"
#include "tests/soak/verdict.h"
#include "tests/soak/well_behaved.h"

namespace tavrino::soak {

using std::chrono::milliseconds;
using std::chrono::seconds;

namespace {
bool is_lock(std::string_view line) { return line.starts_with("$Lock "); }
}  // namespace

// The hostile kinds. Only this file makes them; the crowd keeps a few kinds
// by type to check what they got.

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

// --- when they start ---

Clock::time_point HostileCrowd::within(Clock::duration window) {
  return start_ +
         milliseconds(soak_.random(static_cast<int>(std::chrono::duration_cast<milliseconds>(window).count())));
}

void HostileCrowd::add(Clock::time_point when, bool quick, std::function<void()> open) {
  (quick ? quick_starts_ : other_starts_).push_back({when, std::move(open)});
}

template <class T, class... Args>
T& HostileCrowd::make_hostile(int id, Args&&... args) {
  T& made = soak_.make<T>(id, std::forward<Args>(args)...);
  if (id >= 0) soak_.hostiles[static_cast<std::size_t>(id)].conn = &made;
  return made;
}

void HostileCrowd::open_short(Conn& c) {
  ++short_lived_;
  Conn* p = &c;
  auto opened = Clock::now();
  if (!soak_.loop.open(c)) {
    --short_lived_;
    return;
  }
  // Counted until it closes, and hung up if it is still about after 3 s.
  tickers_.push_back([this, p, opened, done = false](Clock::time_point now) mutable {
    if (done) return;
    if (p->fd >= 0 && now - opened > seconds(3)) soak_.hang_up(*p);
    if (p->fd < 0) {
      --short_lived_;
      done = true;
    }
  });
}

void HostileCrowd::schedule(Clock::time_point start) {
  start_ = start;
  schedule_quick();
  schedule_bursters();
  schedule_stalled();
  schedule_floods();
  schedule_nul_senders();
  schedule_spoofers();
  schedule_amplifiers();
  schedule_lurkers();
  auto earliest = [](const Start& a, const Start& b) { return a.at < b.at; };
  std::sort(quick_starts_.begin(), quick_starts_.end(), earliest);
  std::sort(other_starts_.begin(), other_starts_.end(), earliest);
}

void HostileCrowd::schedule_quick() {
  for (int i = 0; i < kEarlyResets; ++i) {
    add(within(kHostileStarts), true, [this, i] { open_short(soak_.make<EarlyReset>(i % 2 == 0)); });
  }
  for (int i = 0; i < kReconnects; ++i) {
    auto kind = static_cast<Reconnect::Kind>(i % 3);
    std::string nick = "hq" + std::to_string(i);
    if (kind == Reconnect::kLoginAndGo) soak_.add_hostile({nick, {}, true, false});
    add(within(kHostileStarts), true, [this, kind, nick] {
      Reconnect& r = soak_.make<Reconnect>(kind, nick);
      if (kind == Reconnect::kTakenNick) refused_reconnects_.push_back(&r);
      if (kind == Reconnect::kLoginAndGo) soak_.hostiles[static_cast<std::size_t>(soak_.hostile_index[nick])].conn = &r;
      open_short(r);
    });
  }
}

void HostileCrowd::schedule_bursters() {
  for (int i = 0; i < kBursters; ++i) {
    Hostile h{"hb" + std::to_string(i), {}, false, false};
    for (int j = 0; j < kBurstLines; ++j) {
      h.relayed.push_back("<" + h.nick + "> burst " + std::to_string(j) + " " + soak_.filler(60));
    }
    int id = soak_.add_hostile(std::move(h));
    add(within(kHostileStarts), false, [this, id] { soak_.loop.open(make_hostile<Burster>(id)); });
  }
}

// Stalled clients come early; some of them are then fed private messages.
void HostileCrowd::schedule_stalled() {
  for (int i = 0; i < kStalled; ++i) {
    int id = soak_.add_hostile({"hs" + std::to_string(i), {}, true, true});
    add(start_ + milliseconds(soak_.random(2000)), false,
        [this, id, i] { soak_.loop.open(make_hostile<Stalled>(id, i >= kPmFlooders), 4096); });
  }
  for (int i = 0; i < kPmFlooders; ++i) {
    int id = soak_.add_hostile({"hp" + std::to_string(i), {}, true, false});
    add(start_ + milliseconds(3000 + soak_.random(1000)), false, [this, id, i] {
      PmFlooder& f = make_hostile<PmFlooder>(id, "hs" + std::to_string(i));
      tickers_.push_back([this, &f](Clock::time_point) { f.tick(soak_.loop); });
      soak_.loop.open(f);
    });
  }
}

// Command floods, endless lines and random bytes.
void HostileCrowd::schedule_floods() {
  for (int i = 0; i < kCommandFlooders; ++i) {
    add(within(kHostileStarts - seconds(2)), false, [this] {
      CommandFlooder& f = soak_.make<CommandFlooder>();
      command_flooders_.push_back(&f);
      soak_.loop.open(f);
    });
  }
  for (int i = 0; i < kLongLiners; ++i) {
    int id = -1;
    if (i % 2 == 0) id = soak_.add_hostile({"hl" + std::to_string(i), {}, true, false});
    add(within(kHostileStarts), false, [this, id] {
      LongLiner& l = make_hostile<LongLiner>(id);
      long_liners_.push_back(&l);
      soak_.loop.open(l);
    });
  }
  for (int i = 0; i < kRandomSenders; ++i) {
    add(within(kHostileStarts), false, [this] { soak_.loop.open(soak_.make<RandomSender>()); });
  }
}

void HostileCrowd::schedule_nul_senders() {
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
    int id = soak_.add_hostile(std::move(h));
    add(within(kHostileStarts), false, [this, id, raw] {
      NulSender& n = make_hostile<NulSender>(id, raw);
      nul_senders_.push_back(&n);
      soak_.loop.open(n);
    });
  }
}

void HostileCrowd::schedule_spoofers() {
  for (std::string_view nick : kSpooferNicks) {
    int id = soak_.add_hostile({std::string(nick), {}, true, false});
    add(within(kHostileStarts), false, [this, id] { soak_.loop.open(make_hostile<Spoofer>(id)); });
  }
}

void HostileCrowd::schedule_amplifiers() {
  for (int i = 0; i < kAmplifiers; ++i) {
    std::string nick = "ha" + std::to_string(i);
    int id = soak_.add_hostile(
        {nick, {"$MyINFO $ALL " + nick + " " + std::string(kAmplifiedInfo, 'a') + "$ $1$$0$"}, true, true});
    add(within(kHostileStarts), false, [this, id] { soak_.loop.open(make_hostile<Amplifier>(id), 4096); });
  }
}

void HostileCrowd::schedule_lurkers() {
  for (int i = 0; i < kLurkers; ++i) {
    int id = -1;
    if (i % 2 == 0) id = soak_.add_hostile({"hw" + std::to_string(i), {}, true, false});
    add(start_ + milliseconds(soak_.random(2000)), false, [this, id] { soak_.loop.open(make_hostile<Lurker>(id)); });
  }
}

void HostileCrowd::tick(Clock::time_point now) {
  for (auto& each : tickers_) each(now);
  while (others_started_ < other_starts_.size() && other_starts_[others_started_].at <= now) {
    other_starts_[others_started_++].open();
  }
  while (quick_started_ < quick_starts_.size() && quick_starts_[quick_started_].at <= now &&
         soak_.loop.connecting() < kMaxConnecting && short_lived_ < kMaxShortLived) {
    quick_starts_[quick_started_++].open();
  }
}

std::size_t HostileCrowd::stop_starting() {
  std::size_t left = quick_starts_.size() - quick_started_;
  quick_started_ = quick_starts_.size();
  return left;
}

// --- what must have come of them ---

bool HostileCrowd::settled() const {
  for (const LongLiner* l : long_liners_) {
    if (!l->ended) return false;
  }
  for (const NulSender* n : nul_senders_) {
    if (!n->ended) return false;
  }
  for (const CommandFlooder* f : command_flooders_) {
    if (f->fd >= 0) return false;
  }
  for (const Hostile& h : soak_.hostiles) {
    if (h.stalls && !h.dropped_by_hub) return false;
  }
  return true;
}

void HostileCrowd::check_outcomes() const {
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

}  // namespace tavrino::soak
