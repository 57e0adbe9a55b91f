/*
 * Plays one good client and checks what the hub sends it. Each command it sends is first appended
 * as an event to its own log in the Soak, and each line it gets moves a cursor, one per good
 * source, through those logs. on_line picks the log by the kind of line and the nick in it;
 * hostiles' lines are matched against their relayed lists instead. The first mismatch stops the
 * run, while complete() and missing() read the same cursors to tell what is still owed.
 */
#include "tests/soak/well_behaved.h"

#include <algorithm>
#include <cstdio>
#include <utility>

#include "hub/canned_texts.h"
#include "hub/user.h"
#include "tests/soak/soak.h"
#include "tests/soak/verdict.h"

namespace tavrino::soak {

using std::chrono::milliseconds;

namespace {

std::string info_for(const std::string& nick, const std::string& tag) {
  // Real clients put control bytes in the speed field.
  return "$MyINFO $ALL " + nick + " " + tag + "$ $0.005\x11$" + nick + "@example$" + std::to_string(tag.size()) + "$";
}

}  // namespace

std::string good_nick(int i) {
  char nick[8];
  std::snprintf(nick, sizeof nick, "w%03d", i);
  return nick;
}

// Members are initialised in the order they are declared, so nick must stay declared before info,
// which is built from it.
WellBehaved::WellBehaved(Soak& soak, int i)
    : index(i),
      nick(good_nick(i)),
      fixed_info(i % 2 == 0),
      info(info_for(nick, "<tav V:1,M:P,H:1/0/0,S:3>")),
      soak_(soak),
      cursor_(kGood, 0) {}

// shown() cuts at 160 bytes, so the full length is printed too: two long lines may look alike
// here.
void WellBehaved::wrong(const std::string& what, std::string_view line, const std::string& expected) {
  std::string text =
      nick + " got " + what + ":\n  got      \"" + shown(line) + "\" (" + std::to_string(line.size()) + " bytes)";
  if (!expected.empty()) text += "\n  expected " + expected;
  fail_and_stop(text);
}

// An end is accepted only in the leaving phase and once hung_up is set.
void WellBehaved::on_ended(Loop&) {
  if (soak_.phase != Phase::kLeaving || !hung_up) fail_and_stop(nick + ": the hub closed a well-behaved client");
}

// Lines come without their closing "|". It is put back so that joining holds the raw stream, and
// kLockLine is compared without its own.
void WellBehaved::on_joining_line(Loop& loop, std::string_view line) {
  joining.append(line).append("|");
  if (line == kLockLine.substr(0, kLockLine.size() - 1)) {
    loop.send(*this, "$Supports NoGetINFO NoHello UserIP2|$Key soak|$ValidateNick " + nick + "|");
  } else if (line == "$Hello " + nick && !joined) {
    loop.send(*this, "$Version 1,0091|" + info + "|$GetNickList|");
  } else if (line.starts_with("$NickList ")) {
    joined = true;
  }
}

void WellBehaved::on_line(Loop& loop, std::string_view line) {
  if (soak_.phase == Phase::kJoining) return on_joining_line(loop, line);
  if (stopped()) return;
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
    if (!line.starts_with(head)) return wrong("a private message for someone else", line, "only \"" + head + "...\"");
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
    // These lines name no sender. They answer this client's own commands, so what is due is in its
    // own log.
    return from_source(index, line);
  } else {
    return wrong("a line of no kind it expects", line);
  }
  if (int source = source_of(who); source >= 0) {
    // Info of a fixed client, or its own, comes only as a reply to its own $GetINFO.
    bool reply = kind == 'i' && (source == index || soak_.good[static_cast<std::size_t>(source)]->fixed_info);
    // For client 7, info of w004 is looked up in log 7, where the request put it, but info of w005
    // in log 5, where w005 logged the change.
    return from_source(reply ? index : source, line);
  }
  if (int id = hostile_of(who); id >= 0) return from_hostile(id, kind, line);
  wrong("a line about a nick nobody had", line);
}

// The cursor is held by reference, so events skipped as not meant for this client stay skipped.
// The next one due must then equal the line byte for byte; on a mismatch the cursor stays on the
// event that was due.
void WellBehaved::from_source(int source, std::string_view line) {
  const std::vector<Event>& events = soak_.log[static_cast<std::size_t>(source)];
  std::uint32_t& at = cursor_[static_cast<std::size_t>(source)];
  while (at < events.size() && !delivered(events[at], source, index)) ++at;
  if (at == events.size()) {
    return wrong("a line from a good client it should not get", line, "nothing more from " + good_nick(source));
  }
  if (events[at].line != line) {
    // Due later: what was due first was lost or comes late. Due nowhere: cut or changed.
    bool later = std::any_of(events.begin() + at + 1, events.end(), [&](const Event& e) { return e.line == line; });
    return wrong(later ? "a line ahead of one due before it" : "a line cut or changed", line,
                 "\"" + shown(events[at].line) + "\" (" + std::to_string(events[at].line.size()) + " bytes), line " +
                     std::to_string(at) + " from " + good_nick(source));
  }
  ++at;
}

// A hostile's state goes only from 0 to 1 to 2, so each may arrive and leave once, and its lines
// count only in between.
void WellBehaved::from_hostile(int id, char kind, std::string_view line) {
  Hostile& h = soak_.hostiles[static_cast<std::size_t>(id)];
  if (seen.size() <= static_cast<std::size_t>(id)) seen.resize(static_cast<std::size_t>(id) + 1);
  // Bound after the resize, which may move the elements.
  Seen& s = seen[static_cast<std::size_t>(id)];
  if (kind == 'h') {
    if (s.state != 0) return wrong("a second arrival", line, "one $Hello " + h.nick);
    s.state = 1;
  } else if (kind == 'q') {
    if (s.state != 1) return wrong("a departure without an arrival", line, "$Hello " + h.nick + " first");
    s.state = 2;
    // A departure while hung_up is unset counts as the hub's doing. One recorder is enough, since
    // check_hostiles compares every good client's view with client 0's.
    if (index == 0 && h.stalls && !h.conn->hung_up) h.dropped_by_hub = true;
  } else if (kind == 'p') {
    wrong("a private message from a hostile that sent none to it", line, "none from " + h.nick);
  } else if (s.state != 1) {
    wrong("a line from a hostile that is not logged in", line,
          s.state == 0 ? "$Hello " + h.nick + " first" : "nothing after $Quit " + h.nick);
  } else if (s.lines >= h.relayed.size()) {
    wrong("a line the hostile did not send", line, "no more from " + h.nick);
  } else if (h.relayed[s.lines] != line) {
    wrong("a hostile's line out of order, cut or changed", line,
          "\"" + shown(h.relayed[s.lines]) + "\", line " + std::to_string(s.lines) + " from " + h.nick);
  } else {
    // The count is also the index in relayed of the next line due.
    ++s.lines;
  }
}

// Looks ahead without moving the cursors. A cursor at 10 of 12 events is still complete if the
// last two are for others. Hostiles' lines are not covered.
bool WellBehaved::complete() const {
  for (int source = 0; source < kGood; ++source) {
    const std::vector<Event>& events = soak_.log[static_cast<std::size_t>(source)];
    for (std::size_t at = cursor_[static_cast<std::size_t>(source)]; at < events.size(); ++at) {
      if (delivered(events[at], source, index)) return false;
    }
  }
  return true;
}

// Names the first line owed in order of source, which need not be the oldest.
std::string WellBehaved::missing() const {
  for (int source = 0; source < kGood; ++source) {
    const std::vector<Event>& events = soak_.log[static_cast<std::size_t>(source)];
    for (std::size_t at = cursor_[static_cast<std::size_t>(source)]; at < events.size(); ++at) {
      if (delivered(events[at], source, index)) return "\"" + shown(events[at].line) + "\"";
    }
  }
  return "nothing";
}

void WellBehaved::tick(Loop& loop, Clock::time_point now) {
  if (soak_.phase != Phase::kChaos || fd < 0 || sent >= kGoodCommands || now < next_send) return;
  send_commands(loop);
  next_send = now + milliseconds(50 + soak_.random(300));
}

// One to three commands in one write; each is logged, with who must get what
// it causes, before the hub can see it.
void WellBehaved::send_commands(Loop& loop) {
  std::string batch;
  // The limit can cut a batch short: with sent at 119, only one command goes out.
  for (int n = 1 + soak_.random(3); n > 0 && sent < kGoodCommands; --n, ++sent) {
    // Token 7.42 marks command 42 of client 7. It makes chat, private messages and changed info
    // unique, so from_source can tell a lost line from a late one.
    std::string token = std::to_string(index) + "." + std::to_string(sent);
    int choice = soak_.random(100);
    std::vector<Event>& mine = soak_.log[static_cast<std::size_t>(index)];
    // Clients with fixed info chat in place of the info change, 55 times in 100 instead of 45.
    if (choice < 45 || (choice >= 90 && fixed_info)) {
      std::string line = "<" + nick + "> c" + token + " " + soak_.filler(200);
      mine.push_back({line, Scope::kAll});
      batch += line + "|";
    } else if (choice < 70) {
      // The offset runs from 1 to 299, so a client never writes to itself: 299 with offset 1 gives
      // 0.
      int to = (index + 1 + soak_.random(kGood - 1)) % kGood;
      std::string line =
          "$To: " + good_nick(to) + " From: " + nick + " $<" + nick + "> p" + token + " " + soak_.filler(100);
      mine.push_back({line, Scope::kOnly, to});
      batch += line + "|";
    } else if (choice < 80) {
      // Its own info, or that of a client whose info never changes.
      int of = soak_.random(2) == 0 ? index : 2 * soak_.random(kGood / 2);
      // Doubling gives an even index, 0 to 298, whose info is fixed. Its own info may change, but
      // earlier changes went out ahead of this request, so the current text is the one due.
      mine.push_back({soak_.good[static_cast<std::size_t>(of)]->info, Scope::kOnly, index});
      batch += "$GetINFO " + good_nick(of) + " " + nick + "|";
      // Nothing is logged for this request, so a $MyINFO for that nick would stop the run.
      if (soak_.random(4) == 0) batch += "$GetINFO nobody " + nick + "|";
    } else if (choice < 90) {
      mine.push_back({"$HubName TestTavrino", Scope::kOnly, index});
      batch += "$Version 1,0091|";
    } else {
      info = info_for(nick, "<tav V:1,M:P,H:1/0/0,S:" + token + ">");
      // Updating info first lets a later $GetINFO in the same batch expect the new text.
      mine.push_back({info, Scope::kOthers});
      batch += info + "|";
    }
  }
  // The batch and the log were filled in step, which gives the order the cursors rely on.
  loop.send(*this, batch);
}

}  // namespace tavrino::soak
