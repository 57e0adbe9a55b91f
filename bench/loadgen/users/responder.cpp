#include "users/responder.h"

#include <charconv>
#include <string>

#include "users/client.h"
#include "users/plan.h"
#include "users/run_state.h"
#include "users/worker_stats.h"

namespace tavrino::bench {

namespace {

template <typename T>
void append_number(std::string& out, T value) {
  // The longest 64-bit number takes 20 characters, sign included, so the conversion always fits.
  char digits[24];
  const auto end = std::to_chars(digits, digits + sizeof digits, value).ptr;
  out.append(digits, end);
}

// Reads an unsigned number at the front of text and drops it plus one space.
template <typename T>
bool take_number(std::string_view& text, T& value) {
  // Fails on empty text, a non-digit or a value too large for T, and then leaves text as it was.
  // "12 7" yields 12 and leaves "7".
  const auto [end, err] = std::from_chars(text.data(), text.data() + text.size(), value);
  if (err != std::errc{}) return false;
  text.remove_prefix(static_cast<std::size_t>(end - text.data()));
  if (!text.empty() && text.front() == ' ') text.remove_prefix(1);
  return true;
}

// "u123" -> 123; false for nicks the benchmark did not make.
bool nick_index(std::string_view nick, std::uint32_t& index) {
  if (nick.size() < 2 || nick.front() != 'u') return false;
  nick.remove_prefix(1);
  // Nothing may follow the number, so "u12x" is refused.
  return take_number(nick, index) && nick.empty();
}

std::string nick_of(std::int64_t index) { return "u" + std::to_string(index); }

// "$To: TO From: FROM $<FROM> "
void append_pm_head(std::string& out, std::string_view to, std::string_view from) {
  out += "$To: ";
  out += to;
  out += " From: ";
  out += from;
  out += " $<";
  out += from;
  out += "> ";
}

}  // namespace

Responder::Responder(const Plan& plan, RunState& run, Counts& counts, WorkerStats& stats)
    : plan_(plan), run_(run), counts_(counts), stats_(stats) {}

// Returns false only when the server refuses the nick; unknown commands are skipped and return
// true.
bool Responder::on_command(Client& client, std::string_view command, std::int64_t now) {
  if (command.empty()) return true;
  if (command.front() == '<') {
    on_chat(client, command, now);
    return true;
  }
  if (command.front() != '$') return true;
  if (command.starts_with("$MyINFO ")) {
    on_info(client, command, now);
  } else if (command.starts_with("$Hello ")) {
    // The offsets 7, 10 and 6 in this chain are the lengths of the matched prefixes.
    on_hello(client, command.substr(7), now);
  } else if (command.starts_with("$To: ")) {
    on_private(client, command, now);
  } else if (command.starts_with("$Lock ")) {
    on_lock(client);
  } else if (command.starts_with("$NickList ")) {
    ++counts_[kNickLists];
    on_nick_list(client, command.substr(10));
  } else if (command.starts_with("$Quit ")) {
    on_quit(client, command.substr(6), now);
  } else if (command.starts_with("$ValidateDenide")) {
    ++counts_[kDenied];
    return false;
  }
  return true;
}

void Responder::on_lock(Client& client) {
  // kConnecting is accepted too, as the greeting may be handled before the state has moved on. A
  // second $Lock finds kAwaitHello and is ignored.
  if (client.state != Client::State::kConnecting && client.state != Client::State::kAwaitLock) return;
  auto& out = client.output();
  out += "$Supports NoHello NoGetINFO|$Key 0123456789|$ValidateNick ";
  out += client.nick();
  out += '|';
  client.state = Client::State::kAwaitHello;
}

void Responder::on_hello(Client& client, std::string_view nick, std::int64_t now) {
  if (nick != client.nick()) {
    ++counts_[kHellos];
    learn(client, nick);
    return;
  }
  if (client.state != Client::State::kAwaitHello) return;
  client.state = Client::State::kLoggedIn;
  ++counts_[kLoggedIn];
  counts_[kLastLoginNs] = static_cast<std::uint64_t>(now);
  stats_.login.record(now - client.connect_ns);
  run_.in_flight.fetch_sub(1, std::memory_order_relaxed);
  auto& out = client.output();
  out += "$Version 1,0091|";
  if (plan_.nicklist && !client.silent) out += "$GetNickList|";
  append_info(out, client.nick(), plan_.info_bytes);
}

void Responder::append_info(std::string& out, std::string_view nick, std::uint32_t bytes) {
  const std::size_t start = out.size();
  out += "$MyINFO $ALL ";
  out += nick;
  out += ' ';
  if (bytes == 0) {
    out += "<bench V:1>$ $0$$0$|";
    return;
  }
  // Shaped like a real client's: a description, the client tag, the speed
  // with its control byte, an e-mail address and a share size.
  std::string tail = "<EiskaltDC++ V:2.4.2,M:P,H:1/0/0,S:5>$ $LAN(T3)\x01$";
  tail += nick;
  tail += "@users.example.org$1234567890123$|";
  const std::size_t fixed = out.size() - start + tail.size();
  out += "bench user ";
  if (bytes > fixed + 11) out.append(bytes - fixed - 11, 'd');
  out += tail;
}

void Responder::on_nick_list(Client& client, std::string_view nicks) {
  if (!plan_.track_known && !plan_.ask_info) return;
  while (!nicks.empty()) {
    const auto end = nicks.find("$$");
    const std::string_view nick = nicks.substr(0, end);
    learn(client, nick);
    if (plan_.ask_info && !nick.empty()) {
      auto& out = client.output();
      out += "$GetINFO ";
      out += nick;
      out += ' ';
      out += client.nick();
      out += '|';
      ++counts_[kInfoAsked];
    }
    if (end == std::string_view::npos) break;
    nicks.remove_prefix(end + 2);
  }
}

void Responder::learn(Client& client, std::string_view nick) {
  std::uint32_t other = 0;
  // The range check must come before known is indexed. A client's own nick is left out, so 10
  // clients that all know each other add up to 90.
  if (!plan_.track_known || !nick_index(nick, other) || other >= plan_.clients || other == client.index()) return;
  // Sized on first use, so clients that learn nothing hold no table.
  if (client.known.empty()) client.known.assign(plan_.clients, false);
  if (client.known[other]) return;
  client.known[other] = true;
  ++counts_[kKnown];
}

void Responder::on_quit(Client& client, std::string_view nick, std::int64_t now) {
  std::uint32_t index = 0;
  if (!nick_index(nick, index) || index >= plan_.clients) return;
  // Counted apart from the leaver records below and without a check for repeats.
  if (static_cast<std::int64_t>(client.index()) == plan_.observer && index >= plan_.silent_from) ++counts_[kSilentQuits];
  // From here on only those who stay keep count.
  if (plan_.leaving == 0 || plan_.leaves(client.index())) return;
  if (!plan_.leaves(index)) {
    ++counts_[kQuitStrays];
    return;
  }
  if (client.quit_heard.empty()) client.quit_heard.assign(plan_.clients, false);
  if (client.quit_heard[index]) {
    ++counts_[kQuitRepeats];
    return;
  }
  client.quit_heard[index] = true;
  ++counts_[kQuitsHeard];
  counts_[kLastQuitNs] = static_cast<std::uint64_t>(now);
  // Equality records one sample per stayer, at the moment the last missing leaver is heard;
  // repeats have already returned above.
  if (++client.quits_heard == plan_.leaving) {
    stats_.departed.record(now - run_.phase_start_ns.load(std::memory_order_relaxed));
  }
}

void Responder::on_chat(Client& client, std::string_view command, std::int64_t now) {
  // With text_bytes of 100 a line to u0's readers measures 105 bytes. A shorter one counts as cut
  // and not as received, so silent_stall() also finds it missing from the expected total.
  if (plan_.whole_line_bytes > 0 && command.size() != plan_.whole_line_bytes) {
    ++counts_[kCutLines];
    return;
  }
  const auto end = command.find("> c ");
  if (end == std::string_view::npos) return;  // not a benchmark line
  std::string_view rest = command.substr(end + 4);
  std::uint32_t sender = 0;
  std::uint32_t seq = 0;
  std::int64_t stamp = 0;
  if (!take_number(rest, sender) || !take_number(rest, seq) || !take_number(rest, stamp)) return;
  ++counts_[kChatReceived];
  counts_[kLastChatNs] = static_cast<std::uint64_t>(now);
  stats_.chat.record(now - stamp);
  // An echo of the client's own line frees a place in its window; the check keeps the unsigned
  // count from wrapping.
  if (sender == client.index() && client.unechoed > 0) --client.unechoed;
  if (plan_.check_order && sender < plan_.senders) {
    if (client.next_seq.empty()) client.next_seq.assign(plan_.senders, 0);
    if (seq != client.next_seq[sender]) ++counts_[kOrderErrors];
    // Follows the line just received, so a gap costs one error and not one for each later line: 0,
    // 1, 3, 4 counts a single error, at 3.
    client.next_seq[sender] = seq + 1;
  }
}

void Responder::on_private(Client& client, std::string_view command, std::int64_t now) {
  const auto body = command.find("$<");
  if (body == std::string_view::npos) return;
  // Flood messages carry "f" in place of "p" and end here.
  const auto text = command.find("> p ", body);
  if (text == std::string_view::npos) return;
  std::string_view rest = command.substr(text + 4);
  std::uint64_t seq = 0;
  std::int64_t stamp = 0;
  if (!take_number(rest, seq) || !take_number(rest, stamp)) return;
  const auto index = static_cast<std::int64_t>(client.index());
  // The sequence number and stamp go back unchanged, so the pinger measures the full round trip
  // against its own earlier clock reading.
  if (index == plan_.ponger) {
    auto& out = client.output();
    append_pm_head(out, nick_of(plan_.pinger), client.nick());
    out += "p ";
    append_number(out, seq);
    out += ' ';
    append_number(out, stamp);
    out += '|';
  } else if (index == plan_.pinger && seq == client.pm_seq) {
    stats_.pm.record(now - stamp);
    ++counts_[kPmRounds];
    // The reply just counted decides whether another ping goes out. With pm_rounds of 3, the
    // replies to pings 0 and 1 each start the next one and the reply to ping 2 starts none.
    // Leaving kRoundTrip also ends the game.
    if (phase_ == Phase::kRoundTrip && counts_[kPmRounds] < plan_.pm_rounds) {
      ++client.pm_seq;
      send_ping(client, now);
    }
  }
}

void Responder::on_info(Client& client, std::string_view command, std::int64_t now) {
  ++counts_[kMyInfos];
  if (!command.starts_with("$MyINFO $ALL ")) return;
  std::string_view rest = command.substr(13);
  const auto space = rest.find(' ');
  std::uint32_t target = 0;
  if (!nick_index(rest.substr(0, space), target)) return;
  if (plan_.ask_info && target < plan_.clients && target != client.index()) {
    if (client.info_known.empty()) client.info_known.assign(plan_.clients, false);
    if (!client.info_known[target]) {
      client.info_known[target] = true;
      ++counts_[kInfoKnown];
      counts_[kLastInfoNs] = static_cast<std::uint64_t>(now);
    }
  }
  if (target >= client.info_seen.size()) return;
  if (client.info_seen[target]) return;
  client.info_seen[target] = true;
  ++counts_[kInfoReplies];
  counts_[kLastInfoNs] = static_cast<std::uint64_t>(now);
  stats_.info.record(now - info_start_ns_);
}

void Responder::send_chat_line(Client& client, std::int64_t stamp) {
  auto& out = client.output();
  const std::size_t start = out.size();
  out += '<';
  out += client.nick();
  out += "> c ";
  append_number(out, client.index());
  out += ' ';
  // Cut to 32 bits because on_chat() reads it into a 32-bit number and would reject a larger one.
  append_number(out, static_cast<std::uint32_t>(client.sent));
  out += ' ';
  append_number(out, stamp);
  out += ' ';
  // Takes off the nick and the three characters of "<", ">" and the space. For "<u0> c 0 5 123 "
  // this leaves 10, so text_bytes of 32 adds 22 fillers. Text already long enough is not
  // shortened.
  const std::size_t text = out.size() - start - client.nick().size() - 3;
  if (text < plan_.text_bytes) out.append(plan_.text_bytes - text, 'x');
  out += '|';
  ++client.sent;
  ++client.unechoed;
  ++counts_[kChatSent];
  if (stats_.first_chat_ns == 0 || stamp < stats_.first_chat_ns) stats_.first_chat_ns = stamp;
}

void Responder::send_ping(Client& client, std::int64_t now) {
  auto& out = client.output();
  append_pm_head(out, nick_of(plan_.ponger), client.nick());
  out += "p ";
  // Uses pm_seq as it stands; on_private() raises it before asking for the next ping.
  append_number(out, client.pm_seq);
  out += ' ';
  append_number(out, now);
  out += '|';
}

void Responder::send_flood_pm(Client& client, std::uint32_t target, std::uint64_t seq) {
  auto& out = client.output();
  append_pm_head(out, nick_of(target), client.nick());
  out += "f ";
  append_number(out, seq);
  out += ' ';
  // Bytes of the target's own, so no two messages could share storage.
  out.append(plan_.pm_bytes, static_cast<char>('a' + target % 26));
  out += '|';
  // Counts the message when it is queued, which may be well before the socket takes it.
  ++counts_[kPmFlood];
}

void Responder::send_info_requests(Client& client, std::int64_t now) {
  // Also switches on the reply tracking in on_info(), which skips clients whose table is empty.
  client.info_seen.assign(plan_.info_targets, false);
  info_start_ns_ = now;
  auto& out = client.output();
  for (std::uint32_t i = 0; i < plan_.info_targets; ++i) {
    out += "$GetINFO u";
    append_number(out, i);
    out += ' ';
    out += client.nick();
    out += '|';
  }
}

}  // namespace tavrino::bench
