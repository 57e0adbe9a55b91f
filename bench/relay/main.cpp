// Usage: bare_relay [PORT] (411).
#include <sys/resource.h>

#include <csignal>
#include <cstdio>
#include <cstdlib>

#include "relay.h"

int main(int argc, char** argv) {
  // Without this, a send to a closed peer could end the process.
  std::signal(SIGPIPE, SIG_IGN);
  rlimit limit{};
  if (getrlimit(RLIMIT_NOFILE, &limit) == 0) {
    limit.rlim_cur = limit.rlim_max;
    setrlimit(RLIMIT_NOFILE, &limit);
  }
  // Text without digits parses as 0, which the range check below refuses.
  const long port = argc > 1 ? std::strtol(argv[1], nullptr, 10) : 411;
  if (port <= 0 || port > 65535) {
    std::fprintf(stderr, "usage: bare_relay [PORT]\n");
    return 64;
  }
  tavrino::relay::Relay relay(static_cast<std::uint16_t>(port));
  relay.run();
  // Reached only when epoll_wait has failed, hence the error status.
  return 1;
}
