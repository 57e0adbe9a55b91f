#include <sys/resource.h>

#include <csignal>
#include <cstdio>
#include <string_view>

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
  {
    tavrino::MainLoop hub(kHubPort, console);
    if (hub.listening()) {
      console.print_line("* Listening for connections...");
      console.flush();
      service.ready();
      hub.run();
    } else {
      console.print_line("* Couldn't listen for connections.");
    }
    console.print_line("* Closing server...");
    console.flush();
  }
  return 0;
}
