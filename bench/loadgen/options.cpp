#include "options.h"

#include <algorithm>
#include <charconv>
#include <cstdlib>
#include <stdexcept>
#include <string_view>

namespace tavrino::bench {

namespace {

// Takes the whole text or throws: "80x" stops at the x, so end falls short, and a number too large
// for T sets err. Both bounds are themselves allowed. from_chars reads decimal here and accepts no
// leading space or plus sign.
template <typename T>
T number(std::string_view name, std::string_view text, T low, T high) {
  T value{};
  const auto [end, err] = std::from_chars(text.data(), text.data() + text.size(), value);
  if (err != std::errc{} || end != text.data() + text.size() || value < low || value > high) {
    throw std::invalid_argument("bad value for --" + std::string(name) + ": " + std::string(text));
  }
  return value;
}

// strtod needs a terminated string, which a string_view does not promise, hence the copy. The
// range test is negated as a whole so that "nan", which strtod accepts, fails it; value < low ||
// value > high would let it through.
double real(std::string_view name, std::string_view text, double low, double high) {
  const std::string copy(text);
  char* end = nullptr;
  const double value = std::strtod(copy.c_str(), &end);
  if (end == copy.c_str() || *end != '\0' || !(value >= low && value <= high)) {
    throw std::invalid_argument("bad value for --" + std::string(name) + ": " + copy);
  }
  return value;
}

}  // namespace

const char* Options::usage() {
  return "usage: tavrino_bench --scenario login|login-info|chat|pm|info|idle|silent|silent-pm|departures [options]\n"
         "  --host ADDR (127.0.0.1)   --port N (411)      --target NAME (hub)\n"
         "  --hub-pid PID             server to sample for CPU and memory\n"
         "  --users N (1000)          --senders S (10)    --rate LINES_PER_S (0: max)\n"
         "  --window W (16)           --seconds T (5)     --concurrency C (200)\n"
         "  --threads N (auto)        --text-bytes B (64) --pm-rounds N (20000)\n"
         "  --no-nicklist             skip $GetNickList at login\n"
         "  --at-once                 every user connects at the same moment\n"
         "  --readers N (20)          --silent-rcvbuf B (4096)  silent scenarios\n"
         "  --lock-timeout T (10)     reconnect when no $Lock came T s after connecting\n"
         "  --leaving M (half)        departures: users that reset their connection at once\n"
         "  --info-bytes B (0: short) size of each user's $MyINFO; login-info: 200\n"
         "  --csv FILE                append the CSV line there (header if new)\n"
         "  --sync-dir DIR            create DIR/ready and DIR/done, wait for removal\n"
         "  --max-seconds T (900)     --drain-seconds T (120)  --quiet-ms MS (500)\n"
         "  --per-address N (20000)   --spread-above N (28000)\n"
         "  login-info: a login storm in which each user asks $GetINFO of everyone its\n"
         "  $NickList names; measures until every user has every other's $MyINFO, and\n"
         "  the server's peak memory (bench/README.md says what each scenario measures)\n";
}

Options Options::parse(int argc, char** argv) {
  Options o;
  bool info_bytes_given = false;
  for (int i = 1; i < argc; ++i) {
    std::string_view arg = argv[i];
    if (arg == "-h" || arg == "--help") throw std::invalid_argument("");
    if (arg.substr(0, 2) != "--") throw std::invalid_argument("unexpected argument: " + std::string(arg));
    arg.remove_prefix(2);
    std::string_view value;
    bool has_value = false;
    if (const auto eq = arg.find('='); eq != std::string_view::npos) {
      value = arg.substr(eq + 1);
      arg = arg.substr(0, eq);
      has_value = true;
    }
    if (arg == "no-nicklist") {
      o.nicklist = false;
      continue;
    }
    if (arg == "at-once") {
      o.at_once = true;
      continue;
    }
    if (!has_value) {
      if (i + 1 >= argc) throw std::invalid_argument("--" + std::string(arg) + " needs a value");
      value = argv[++i];
    }
    if (arg == "host") o.host = value;
    else if (arg == "port") o.port = number<std::uint16_t>(arg, value, 1, 65535);
    else if (arg == "target") o.target = value;
    else if (arg == "hub-pid") o.hub_pid = number<pid_t>(arg, value, 0, 1 << 30);
    else if (arg == "scenario") o.scenario = value;
    else if (arg == "users") o.users = number<std::uint32_t>(arg, value, 0, 1'000'000);
    else if (arg == "senders") o.senders = number<std::uint32_t>(arg, value, 0, 1'000'000);
    else if (arg == "rate") o.rate = real(arg, value, 0, 1e9);
    else if (arg == "window") o.window = number<std::uint32_t>(arg, value, 1, 1'000'000);
    else if (arg == "seconds") o.seconds = real(arg, value, 0.01, 86400);
    else if (arg == "concurrency") o.concurrency = number<std::uint32_t>(arg, value, 1, 1'000'000);
    else if (arg == "threads") o.threads = number<std::uint32_t>(arg, value, 1, 256);
    else if (arg == "readers") o.readers = number<std::uint32_t>(arg, value, 1, 10'000);
    else if (arg == "silent-rcvbuf") o.silent_rcvbuf = number<std::uint32_t>(arg, value, 0, 1 << 26);
    else if (arg == "text-bytes") o.text_bytes = number<std::uint32_t>(arg, value, 0, 60'000);
    else if (arg == "pm-rounds") o.pm_rounds = number<std::uint32_t>(arg, value, 1, 100'000'000);
    else if (arg == "leaving") o.leaving = number<std::uint32_t>(arg, value, 1, 1'000'000);
    else if (arg == "info-bytes") {
      o.info_bytes = number<std::uint32_t>(arg, value, 0, 60'000);
      info_bytes_given = true;
    }
    else if (arg == "lock-timeout") o.lock_timeout = real(arg, value, 0, 3600);
    else if (arg == "csv") o.csv = value;
    else if (arg == "sync-dir") o.sync_dir = value;
    else if (arg == "max-seconds") o.max_seconds = real(arg, value, 1, 86400);
    else if (arg == "drain-seconds") o.drain_seconds = real(arg, value, 0.1, 86400);
    else if (arg == "quiet-ms") o.quiet_ms = number<std::uint32_t>(arg, value, 1, 600'000);
    else if (arg == "per-address") o.per_address = number<std::uint32_t>(arg, value, 1, 60'000);
    else if (arg == "spread-above") o.spread_above = number<std::uint32_t>(arg, value, 0, 1'000'000);
    else throw std::invalid_argument("unknown option --" + std::string(arg));
  }
  const std::string_view s = o.scenario;
  if (s != "login" && s != "login-info" && s != "chat" && s != "pm" && s != "info" && s != "idle" && s != "silent" &&
      s != "silent-pm" && s != "departures") {
    throw std::invalid_argument("unknown scenario: " + o.scenario);
  }
  const bool silent = s == "silent" || s == "silent-pm";
  if (s == "login-info" && !info_bytes_given) o.info_bytes = 200;
  if (o.users == 0 && !silent) throw std::invalid_argument("--users must be at least 1 for " + o.scenario);
  if (o.at_once) o.concurrency = std::max(o.users, 1u);
  if (o.senders > o.users) o.senders = o.users;
  if (s == "chat" && o.senders == 0) throw std::invalid_argument("chat needs --senders of at least 1");
  if (s == "departures") {
    if (o.leaving == 0) o.leaving = o.users / 2;
    // Someone must stay to hear them go.
    if (o.leaving == 0 || o.leaving >= o.users) throw std::invalid_argument("departures needs 0 < --leaving < --users");
  }
  return o;
}

}  // namespace tavrino::bench
