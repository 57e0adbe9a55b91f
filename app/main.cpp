#include <sys/resource.h>
#include <unistd.h>

#include <cerrno>
#include <csignal>
#include <cstdio>
#include <cstring>
#include <optional>
#include <string_view>
#include <system_error>

#include "app/main_loop.h"
#include "app/service_notifier.h"
#include "hub/console.h"

namespace {

constexpr std::uint16_t kHubPort = 411;

// The hub has no user limit of its own; let the system's hard limit be the one.
void raise_descriptor_limit() {
  rlimit limit{};
  if (getrlimit(RLIMIT_NOFILE, &limit) == 0 && limit.rlim_cur < limit.rlim_max) {
    limit.rlim_cur = limit.rlim_max;
    setrlimit(RLIMIT_NOFILE, &limit);
  }
}

// The console keeps to its fixed lines; why goes to standard error, with what
// to do about a port below 1024 that this process may not bind.
void explain_listen_failure(int error) {
  std::fprintf(stderr, "tavrino: cannot listen on port %u: %s\n", kHubPort, std::strerror(error));
  if (error != EACCES) return;
  char self[4096] = {};
  if (readlink("/proc/self/exe", self, sizeof self - 1) <= 0) std::strcpy(self, "tavrino");
  std::fprintf(stderr,
               "tavrino: ports below 1024 need root or CAP_NET_BIND_SERVICE: run it as the systemd unit "
               "tavrino.service (systemctl start tavrino), or give the binary the capability once: "
               "setcap cap_net_bind_service=+ep %s\n",
               self);
}

}  // namespace

int main() {
  // A peer that resets must not end the process; sends also pass MSG_NOSIGNAL.
  std::signal(SIGPIPE, SIG_IGN);
  raise_descriptor_limit();
  tavrino::ServiceNotifier service;
  // Under systemd the status line shows what a terminal's title would.
  tavrino::Console console(stdout, [&service](std::string_view title) { service.status(title); });
  console.print_line("* Starting server...");
  console.flush();
  std::optional<tavrino::MainLoop> hub;
  try {
    hub.emplace(kHubPort, console);
  } catch (const std::system_error& error) {
    // The kernel refused what the loop needs (an epoll instance): a start-up
    // that fails like a port that cannot be had, still with status 0.
    console.print_line("* Couldn't listen for connections.");
    console.flush();
    std::fprintf(stderr, "tavrino: cannot start: %s\n", error.what());
  }
  if (hub && hub->listening()) {
    console.print_line("* Listening for connections...");
    console.flush();
    service.ready();
    hub->run();
  } else if (hub) {
    console.print_line("* Couldn't listen for connections.");
    console.flush();
    explain_listen_failure(hub->listen_error());
  }
  console.print_line("* Closing server...");
  console.flush();
  hub.reset();
  return 0;
}
