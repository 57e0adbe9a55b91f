// A kernel short of memory or buffers makes accept fail while the pending
// connection stays pending: the hub must idle until it can try again, not
// spin on a listener that stays readable. This binary stands in for accept4
// to make it fail on demand; it has a file of its own so no other test runs
// with the stand-in.

#include <dlfcn.h>
#include <sys/epoll.h>
#include <sys/socket.h>
#include <time.h>

#include <gtest/gtest.h>

#include <cerrno>
#include <chrono>
#include <string>

#include "hub/canned_texts.h"
#include "hub/user.h"
#include "tests/harness.h"

namespace {
int failing_with = 0;  // errno every accept4 fails with; 0: none fail
int attempts = 0;
int unchangeable_fd = -1;  // epoll_ctl refuses to change what this is watched for
}  // namespace

extern "C" int epoll_ctl(int epoll_fd, int op, int fd, epoll_event* event) {
  using EpollCtl = int (*)(int, int, int, epoll_event*);
  static const auto real = reinterpret_cast<EpollCtl>(dlsym(RTLD_NEXT, "epoll_ctl"));
  if (fd == unchangeable_fd && op == EPOLL_CTL_MOD) {
    errno = ENOMEM;
    return -1;
  }
  return real(epoll_fd, op, fd, event);
}

extern "C" int accept4(int fd, sockaddr* address, socklen_t* length, int flags) {
  using Accept4 = int (*)(int, sockaddr*, socklen_t*, int);
  static const auto real = reinterpret_cast<Accept4>(dlsym(RTLD_NEXT, "accept4"));
  ++attempts;
  if (failing_with != 0) {
    errno = failing_with;
    return -1;
  }
  return real(fd, address, length, flags);
}

namespace tavrino::testing {
namespace {

std::chrono::nanoseconds thread_cpu() {
  timespec now{};
  clock_gettime(CLOCK_THREAD_CPUTIME_ID, &now);
  return std::chrono::seconds(now.tv_sec) + std::chrono::nanoseconds(now.tv_nsec);
}

TEST(AcceptPause, AShortKernelIsAskedAgainOnlyAfterAPause) {
  for (int error : {ENOBUFS, ENOMEM}) {
    SCOPED_TRACE(std::string("accept4 fails with ") + strerrorname_np(error));
    Harness h;
    failing_with = error;
    attempts = 0;
    Client client(h.port());
    ASSERT_TRUE(h.wait_pending(1));
    // A spinning loop makes thousands of passes and attempts in this time.
    const auto wall = std::chrono::milliseconds(400);
    const auto cpu_before = thread_cpu();
    const auto until = std::chrono::steady_clock::now() + wall;
    int passes = 0;
    for (; passes < 100000 && std::chrono::steady_clock::now() < until; ++passes) h.hub().pass(100);
    const auto cpu = thread_cpu() - cpu_before;
    EXPECT_TRUE(h.hub().listening()) << "a passing shortage closed the listener";
    EXPECT_LE(attempts, 20) << "in " << passes << " passes";
    EXPECT_LT(cpu, wall / 4) << "the loop kept a processor busy";
    EXPECT_EQ(h.hub().users().count(), 0u);

    // Once the kernel has room again, the waiting client is taken, and so
    // is one that comes later: the listener is watched again.
    failing_with = 0;
    EXPECT_TRUE(h.pass_until([&] { return h.hub().users().count() == 1; }));
    h.settle();
    EXPECT_EQ(client.take(), std::string(kLockLine));
    Client later(h.port());
    EXPECT_TRUE(h.pass_until([&] { return h.hub().users().count() == 2; }));
  }
}

// The listener is not watched during the pause, so nothing would wake a
// pass that may wait for ever: the pause's end must bound the wait.
TEST(AcceptPause, APassThatMayWaitForEverEndsWhenThePauseDoes) {
  Harness h;
  auto waker = h.connect();
  failing_with = ENOBUFS;
  attempts = 0;
  Client client(h.port());
  ASSERT_TRUE(h.wait_pending(1));
  h.hub().pass(100);
  ASSERT_EQ(attempts, 1) << "the pass did not try the pending connection";
  failing_with = 0;
  const Harness::GuardedPass pass =
      h.guarded_pass(-1, std::chrono::seconds(3), [&waker] { waker->send("$Key x|"); });
  EXPECT_FALSE(pass.woken) << "the pass waited past the pause's end";
  EXPECT_TRUE(h.pass_until([&] { return h.hub().users().count() == 2; }));
}

// A listener the kernel will not stop watching would wake every pass while
// accepting fails: the loop ends, as when it cannot wait, rather than spin.
TEST(AcceptPause, AListenerThatCannotBeLeftUnwatchedEndsTheLoop) {
  Harness h;
  failing_with = ENOBUFS;
  attempts = 0;
  unchangeable_fd = h.hub().listener().handle();
  Client client(h.port());
  ASSERT_TRUE(h.wait_pending(1));
  for (int i = 0; i < 100 && h.hub().listening(); ++i) h.hub().pass(100);
  failing_with = 0;
  unchangeable_fd = -1;
  EXPECT_FALSE(h.hub().listening());
  EXPECT_EQ(attempts, 1);
}

}  // namespace
}  // namespace tavrino::testing
