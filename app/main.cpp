#include <sys/resource.h>
#include <unistd.h>

#include <cerrno>
#include <chrono>
#include <csignal>
#include <cstdio>
#include <cstdlib>
#include <cstring>
#include <memory>
#include <optional>
#include <string>
#include <string_view>
#include <system_error>
#include <utility>

#include "app/main_loop.h"
#include "app/service_notifier.h"
#include "app/socket_activation.h"
#include "app/stop_signals.h"
#include "hub/console.h"
#include "net/socket.h"

namespace {

constexpr std::uint16_t kHubPort = 411;
// How long the last console lines may keep a stopping hub waiting for a
// console that is slow to take them; one nobody reads loses them after it.
constexpr std::chrono::seconds kLastLinesWait{2};

// The hub has no user limit of its own; let the system's hard limit be the one.
void raise_descriptor_limit() {
  rlimit limit{};
  if (getrlimit(RLIMIT_NOFILE, &limit) == 0 && limit.rlim_cur < limit.rlim_max) {
    limit.rlim_cur = limit.rlim_max;
    setrlimit(RLIMIT_NOFILE, &limit);
  }
}

// Why a listener passed by the service manager cannot be served on.
std::string passed_listener_problem(int passed, int error) {
  if (passed < 0) return "LISTEN_FDS is not a count of descriptors";
  if (passed != 1) return "expected one socket from the service manager, got " + std::to_string(passed);
  if (error == EBADF) return "descriptor 3 from the service manager is not open";
  if (error == ENOTSOCK || error == EINVAL) return "descriptor 3 from the service manager is not a listening TCP socket";
  return std::string("descriptor 3 from the service manager: ") + std::strerror(error);
}

// The console keeps to its fixed lines; why goes to standard error, with what
// to do about a port below 1024 that this process may not bind. Returns the
// reason alone, for the service's status line.
std::string explain_listen_failure(int passed, int error) {
  if (passed != 0) {
    std::string problem = passed_listener_problem(passed, error);
    std::fprintf(stderr, "tavrino: cannot listen: %s\n", problem.c_str());
    return problem;
  }
  std::fprintf(stderr, "tavrino: cannot listen on port %u: %s\n", kHubPort, std::strerror(error));
  if (error == EACCES) {
    char self[4096] = {};
    if (readlink("/proc/self/exe", self, sizeof self - 1) <= 0) std::strcpy(self, "tavrino");
    // What works for the binary just run comes first: after `make run` no
    // unit is installed.
    std::fprintf(stderr,
                 "tavrino: ports below 1024 need root or CAP_NET_BIND_SERVICE: give this binary the capability "
                 "once, as root: setcap cap_net_bind_service=+ep %s\n"
                 "tavrino: or, once it is installed, run it as the systemd service: systemctl start tavrino\n",
                 self);
  }
  return std::strerror(error);
}

}  // namespace

int main() {
  // A peer that resets must not end the process; sends also pass MSG_NOSIGNAL.
  std::signal(SIGPIPE, SIG_IGN);
  raise_descriptor_limit();
  // Taken (and the variables cleared) before anything else opens a
  // descriptor, which could otherwise be taken for a missing descriptor 3.
  int passed = tavrino::take_passed_handles();
  std::unique_ptr<tavrino::Socket> passed_listener;
  int passed_error = 0;
  if (passed != 0) {
    passed_listener = tavrino::Socket::take_listener(passed == 1 ? tavrino::kFirstPassedHandle : -1, passed_error);
  }
  tavrino::ServiceNotifier service;
  // Under systemd the status line shows what a terminal's title would.
  tavrino::Console console(stdout, [&service](std::string_view title) { service.status(title); });
  console.print_line("* Starting server...");
  console.flush();
  std::optional<tavrino::MainLoop> hub;
  std::optional<tavrino::StopSignals> stop;
  // A start that failed says so to whoever started the hub (a shell, make,
  // systemd); a stop by signal and a listener lost after a good start are
  // the ends of a run that served, and exit 0.
  int status = EXIT_SUCCESS;
  try {
    if (passed == 0) {
      hub.emplace(kHubPort, console);
    } else {
      hub.emplace(std::move(passed_listener), passed_error, console);
    }
    if (hub->listening()) {
      stop.emplace();
      hub->stop_on(*stop);
    }
  } catch (const std::system_error& error) {
    // The kernel refused what the loop needs (an epoll instance, a
    // descriptor for the stop signals): a start-up that fails like a port
    // that cannot be had.
    hub.reset();
    status = EXIT_FAILURE;
    console.print_line("* Couldn't listen for connections.");
    console.flush();
    std::fprintf(stderr, "tavrino: cannot start: %s\n", error.what());
    service.status(std::string("Couldn't start: ") + error.what());
  }
  if (hub && hub->listening()) {
    console.print_line("* Listening for connections...");
    console.flush();
    service.ready();
    hub->run();
    service.stopping();
  } else if (hub) {
    status = EXIT_FAILURE;
    console.print_line("* Couldn't listen for connections.");
    console.flush();
    service.status("Couldn't listen: " + explain_listen_failure(passed, hub->listen_error()));
  }
  // A stop signal and a dead listener end alike: users go without notices.
  console.print_line("* Closing server...");
  // No pass comes after this one to write what the console has not taken.
  console.flush_within(kLastLinesWait);
  hub.reset();
  return status;
}
