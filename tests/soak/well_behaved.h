#pragma once

// A well-behaved client of the fault soak. It logs in, then sends a few
// commands at a time: chat, private messages, its info or a request for one,
// and $Version. Before the hub can see a command it logs who must get what
// the command causes; what it receives it checks against the logs of every
// source: complete, in each source's order, and nothing else.

#include <cstdint>
#include <string>
#include <string_view>
#include <vector>

#include "tests/soak/client_loop.h"
#include "tests/soak/soak_plan.h"

namespace tavrino::soak {

class Soak;

// What one good client has seen of one hostile.
struct Seen {
  std::uint8_t state = 0;  // 0 never there, 1 arrived, 2 left
  std::uint32_t lines = 0;
};

class WellBehaved : public Conn {
 public:
  WellBehaved(Soak& soak, int index);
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
  void on_joining_line(Loop& loop, std::string_view line);
  void from_source(int source, std::string_view line);
  void from_hostile(int id, char kind, std::string_view line);
  // Stops the run: line is not what this client is owed; expected says what was.
  void wrong(const std::string& what, std::string_view line, const std::string& expected = {});
  void send_commands(Loop& loop);

  Soak& soak_;
  std::vector<std::uint32_t> cursor_;
};

std::string good_nick(int i);

}  // namespace tavrino::soak
