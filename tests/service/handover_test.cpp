// What a service manager hands the hub: a listening socket made elsewhere,
// the variables that say so, and the stop signals.

#include <fcntl.h>
#include <netinet/in.h>
#include <netinet/tcp.h>
#include <sys/socket.h>
#include <unistd.h>

#include <gtest/gtest.h>

#include <csignal>
#include <cstdlib>
#include <string>
#include <vector>

#include "app/main_loop.h"
#include "app/socket_activation.h"
#include "app/stop_signals.h"
#include "net/limits.h"
#include "net/socket.h"
#include "tests/harness.h"

namespace tavrino::testing {
namespace {

// A socket of family and type; bound when asked (IPv4: an ephemeral port of
// 127.0.0.1; IPv6: of every address, dual-stack, as systemd binds
// ListenStream=411; local: a free abstract name) and listening when asked.
// -1 when the system has no such socket.
int make_socket(int family, int type, bool bind_it, bool listen_it) {
  int fd = socket(family, type | SOCK_CLOEXEC, 0);
  if (fd < 0) return -1;
  sockaddr_storage address{};
  socklen_t length = 0;
  if (family == AF_UNIX) {
    address.ss_family = AF_UNIX;
    length = sizeof(sa_family_t);  // a free abstract name, picked by the kernel
  } else if (family == AF_INET6) {
    int zero = 0;
    setsockopt(fd, IPPROTO_IPV6, IPV6_V6ONLY, &zero, sizeof zero);
    auto* in6 = reinterpret_cast<sockaddr_in6*>(&address);
    in6->sin6_family = AF_INET6;
    in6->sin6_addr = in6addr_any;
    length = sizeof *in6;
  } else {
    auto* in4 = reinterpret_cast<sockaddr_in*>(&address);
    in4->sin_family = AF_INET;
    in4->sin_addr.s_addr = htonl(INADDR_LOOPBACK);
    length = sizeof *in4;
  }
  if ((bind_it && bind(fd, reinterpret_cast<const sockaddr*>(&address), length) != 0) ||
      (listen_it && listen(fd, 16) != 0)) {
    close(fd);
    return -1;
  }
  return fd;
}

int option(int fd, int level, int name) {
  int value = -1;
  socklen_t length = sizeof value;
  getsockopt(fd, level, name, &value, &length);
  return value;
}

TEST(TakeListener, ServesOnAListeningTcpSocketOfEitherFamilyAsOnItsOwn) {
  for (int family : {AF_INET, AF_INET6}) {
    SCOPED_TRACE(family == AF_INET ? "IPv4" : "IPv6, dual-stack");
    int fd = make_socket(family, SOCK_STREAM, true, true);
    if (fd < 0 && family == AF_INET6) GTEST_SKIP() << "IPv6 is not available here";
    ASSERT_GE(fd, 0);
    // As another process would pass it: blocking, and kept across exec.
    fcntl(fd, F_SETFD, 0);
    CapturedConsole console;
    int error = -1;
    std::unique_ptr<Socket> listener = Socket::take_listener(fd, error);
    EXPECT_EQ(error, 0);
    MainLoop hub(std::move(listener), error, console.console());
    ASSERT_TRUE(hub.listening());
    EXPECT_EQ(hub.listener().handle(), fd);
    EXPECT_NE(fcntl(fd, F_GETFL) & O_NONBLOCK, 0);
    EXPECT_NE(fcntl(fd, F_GETFD) & FD_CLOEXEC, 0);
    EXPECT_EQ(option(fd, IPPROTO_TCP, TCP_NODELAY), 1);
    EXPECT_EQ(option(fd, IPPROTO_TCP, TCP_NOTSENT_LOWAT), kUnsentLowWater);
    EXPECT_EQ(option(fd, SOL_SOCKET, SO_KEEPALIVE), 1);
    EXPECT_EQ(option(fd, IPPROTO_TCP, TCP_KEEPIDLE), kKeepaliveIdle.count());
    EXPECT_EQ(option(fd, IPPROTO_TCP, TCP_KEEPINTVL), kKeepaliveInterval.count());
    EXPECT_EQ(option(fd, IPPROTO_TCP, TCP_KEEPCNT), kKeepaliveProbes);
    EXPECT_EQ(option(fd, IPPROTO_TCP, TCP_USER_TIMEOUT), kUserTimeout.count());
    // The port is read back whatever the family, and a client on 127.0.0.1
    // gets the lock.
    ASSERT_NE(hub.port(), 0);
    Client client(hub.port());
    for (int i = 0; i < 100 && hub.users().count() == 0; ++i) hub.pass(20);
    // On a loaded machine loopback may hand the client the lock a while
    // after the pass that wrote it.
    std::string got;
    for (int i = 0; i < 100 && got.rfind("$Lock ", 0) != 0; ++i) {
      hub.pass(20);
      got += client.take();
    }
    EXPECT_EQ(got.rfind("$Lock ", 0), 0u) << got;
  }
}

TEST(TakeListener, RefusesWhatIsNotAListeningTcpSocketAndSaysWhy) {
  int ends[2] = {-1, -1};
  ASSERT_EQ(pipe2(ends, O_CLOEXEC), 0);
  const int unused = 1 << 20;  // past any descriptor this test opens
  struct Case {
    const char* what;
    int fd;
    int error;
  };
  const std::vector<Case> cases = {
      {"nothing", unused, EBADF},
      {"a pipe", ends[0], ENOTSOCK},
      {"a UDP socket", make_socket(AF_INET, SOCK_DGRAM, true, false), EINVAL},
      {"a bound TCP socket that does not listen", make_socket(AF_INET, SOCK_STREAM, true, false), EINVAL},
      {"a listening local stream socket", make_socket(AF_UNIX, SOCK_STREAM, true, true), EINVAL},
  };
  for (const Case& c : cases) {
    SCOPED_TRACE(c.what);
    int error = 0;
    std::unique_ptr<Socket> listener = Socket::take_listener(c.fd, error);
    EXPECT_FALSE(listener->is_open());
    EXPECT_EQ(error, c.error);
    EXPECT_EQ(listener->local_port(), 0);
  }
  for (const Case& c : cases) {
    if (c.fd != unused) close(c.fd);
  }
  close(ends[1]);
}

TEST(TakePassedHandles, CountsOnlyWhatIsMeantForThisProcessAndClearsTheVariables) {
  const std::string own = std::to_string(getpid());
  struct Case {
    const char* pid;  // nullptr: unset
    const char* fds;
    int passed;
  };
  const std::vector<Case> cases = {
      {nullptr, nullptr, 0},   {own.c_str(), "1", 1}, {own.c_str(), "2", 2}, {"1", "1", 0},
      {own.c_str(), "x", -1}, {own.c_str(), nullptr, -1}, {nullptr, "1", 0},
  };
  for (const Case& c : cases) {
    SCOPED_TRACE(std::string(c.pid ? c.pid : "(unset)") + " " + (c.fds ? c.fds : "(unset)"));
    if (c.pid) setenv("LISTEN_PID", c.pid, 1);
    if (c.fds) setenv("LISTEN_FDS", c.fds, 1);
    setenv("LISTEN_FDNAMES", "tavrino.socket", 1);
    EXPECT_EQ(take_passed_handles(), c.passed);
    EXPECT_EQ(std::getenv("LISTEN_PID"), nullptr);
    EXPECT_EQ(std::getenv("LISTEN_FDS"), nullptr);
    EXPECT_EQ(std::getenv("LISTEN_FDNAMES"), nullptr);
  }
}

// A signal that comes before the loop goes to sleep, or while a pass works,
// stays pending and is seen by the next wait, however long it may sleep.
TEST(StopSignals, OneSentBeforeTheWaitEndsTheLoopAndNoneIsMissed) {
  for (int stop_signal : {SIGTERM, SIGINT}) {
    SCOPED_TRACE(stop_signal == SIGTERM ? "SIGTERM" : "SIGINT");
    CapturedConsole console;
    MainLoop hub(0, console.console());
    ASSERT_TRUE(hub.listening());
    StopSignals stop;
    hub.stop_on(stop);
    hub.pass(0);
    EXPECT_FALSE(hub.stop_requested());
    ASSERT_EQ(raise(stop_signal), 0);  // blocked: pending, the process lives on
    // run() would sleep as long as it takes; bounded here.
    for (int i = 0; i < 50 && !hub.stop_requested(); ++i) hub.pass(100);
    EXPECT_TRUE(hub.stop_requested());
    hub.run();  // returns at once
  }
}

}  // namespace
}  // namespace tavrino::testing
