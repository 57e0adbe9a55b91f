// A peer whose link dies without a word: the hub in a network namespace of
// its own, a client in another, the two joined by a veth pair whose client
// end is then set down, so nothing, not even a reset, comes back. The hub's
// kernel must give up on that connection within the (shortened) keepalive
// and user timeout, the user be swept with its $Quit, and a client on a
// live link (loopback, in the hub's namespace) stay.

#include <arpa/inet.h>
#include <fcntl.h>
#include <linux/sockios.h>
#include <netinet/in.h>
#include <netinet/tcp.h>
#include <sched.h>
#include <sys/ioctl.h>
#include <sys/socket.h>
#include <unistd.h>

#include <gtest/gtest.h>

#include <array>
#include <cerrno>
#include <chrono>
#include <cstdio>
#include <cstdlib>
#include <cstring>
#include <memory>
#include <sstream>
#include <string>

#include "harness.h"

namespace tavrino {
namespace {

using Clock = std::chrono::steady_clock;

// Addresses for documentation (TEST-NET-1), used only inside the test's own
// namespaces.
constexpr const char* kHubAddress = "192.0.2.1";
constexpr const char* kClientAddress = "192.0.2.2";

// The network namespace this thread is in, as a descriptor.
int this_namespace() { return open("/proc/thread-self/ns/net", O_RDONLY | O_CLOEXEC); }

std::string find_ip() {
  std::string dirs = std::getenv("PATH") != nullptr ? std::getenv("PATH") : "";
  dirs += ":/usr/sbin:/sbin:/usr/bin:/bin";
  std::istringstream in(dirs);
  for (std::string dir; std::getline(in, dir, ':');) {
    if (!dir.empty() && access((dir + "/ip").c_str(), X_OK) == 0) return dir + "/ip";
  }
  return "";
}

struct Ran {
  bool ok;
  std::string output;
};

// A connection silent for a second is probed every second, and ended once
// its probes or its output have gone three seconds unanswered.
Limits short_limits() {
  Limits limits;
  limits.keepalive_idle = std::chrono::seconds(1);
  limits.keepalive_interval = std::chrono::seconds(1);
  limits.keepalive_probes = 2;
  limits.user_timeout = std::chrono::milliseconds(3000);
  return limits;
}

// The parameter: whether the hub has output waiting for the vanished peer.
class VanishedPeer : public ::testing::TestWithParam<bool> {
 protected:
  void SetUp() override {
    if (geteuid() != 0) GTEST_SKIP() << "needs root, to make network namespaces and a veth pair";
    ip_ = find_ip();
    if (ip_.empty()) GTEST_SKIP() << "needs the ip command (Debian's iproute2)";
    original_ = this_namespace();
    ASSERT_GE(original_, 0) << std::strerror(errno);
    if (unshare(CLONE_NEWNET) != 0) GTEST_SKIP() << "cannot make a network namespace: " << std::strerror(errno);
    hub_namespace_ = this_namespace();
    ASSERT_GE(hub_namespace_, 0) << std::strerror(errno);
    ASSERT_TRUE(ip("link set lo up"));
    ASSERT_EQ(unshare(CLONE_NEWNET), 0) << std::strerror(errno);
    client_namespace_ = this_namespace();
    ASSERT_GE(client_namespace_, 0) << std::strerror(errno);
    const Ran made = run("link add vanish type veth peer name hub netns /proc/" + std::to_string(getpid()) + "/fd/" +
                         std::to_string(hub_namespace_));
    if (!made.ok) GTEST_SKIP() << "the kernel made no veth pair: " << made.output;
    ASSERT_TRUE(ip(std::string("addr add ") + kClientAddress + "/24 dev vanish"));
    ASSERT_TRUE(ip("link set vanish up"));
    ASSERT_TRUE(enter(hub_namespace_));
    ASSERT_TRUE(ip(std::string("addr add ") + kHubAddress + "/24 dev hub"));
    ASSERT_TRUE(ip("link set hub up"));
    hub_ = std::make_unique<testing::Harness>(short_limits());
  }

  void TearDown() override {
    if (vanishing_ >= 0) {
      // Its link is down: without a reset it would stay in the client's
      // namespace, and keep it, while it tried to send its end.
      linger hard{1, 0};
      setsockopt(vanishing_, SOL_SOCKET, SO_LINGER, &hard, sizeof hard);
      close(vanishing_);
    }
    hub_.reset();
    if (original_ >= 0) {
      EXPECT_EQ(setns(original_, CLONE_NEWNET), 0) << std::strerror(errno);
    }
    // The namespaces, and the veth pair with them, go with their last holder.
    for (int fd : {original_, hub_namespace_, client_namespace_}) {
      if (fd >= 0) close(fd);
    }
  }

  bool enter(int name_space) {
    if (setns(name_space, CLONE_NEWNET) == 0) return true;
    ADD_FAILURE() << "setns: " << std::strerror(errno);
    return false;
  }

  // ip with arguments, in this thread's namespace.
  Ran run(const std::string& arguments) {
    Ran ran{false, ""};
    std::FILE* out = popen((ip_ + " " + arguments + " 2>&1").c_str(), "r");
    if (out == nullptr) return {false, std::strerror(errno)};
    std::array<char, 256> buffer;
    for (std::size_t n; (n = std::fread(buffer.data(), 1, buffer.size(), out)) > 0;) ran.output.append(buffer.data(), n);
    ran.ok = pclose(out) == 0;
    return ran;
  }
  ::testing::AssertionResult ip(const std::string& arguments) {
    const Ran ran = run(arguments);
    if (ran.ok) return ::testing::AssertionSuccess();
    return ::testing::AssertionFailure() << "ip " << arguments << ": " << ran.output;
  }

  // A client in the client's namespace, connected over the veth pair (5 s
  // at most) and logged in as "vanish"; -1 when that failed.
  int connect_over_the_veth() {
    if (!enter(client_namespace_)) return -1;
    int fd = socket(AF_INET, SOCK_STREAM | SOCK_CLOEXEC, 0);
    if (!enter(hub_namespace_) || fd < 0) return fd;
    timeval bound{5, 0};
    setsockopt(fd, SOL_SOCKET, SO_SNDTIMEO, &bound, sizeof bound);
    int one = 1;
    setsockopt(fd, IPPROTO_TCP, TCP_NODELAY, &one, sizeof one);
    sockaddr_in address{};
    address.sin_family = AF_INET;
    address.sin_port = htons(hub_->port());
    inet_pton(AF_INET, kHubAddress, &address.sin_addr);
    if (connect(fd, reinterpret_cast<const sockaddr*>(&address), sizeof address) != 0) {
      ADD_FAILURE() << "connect over the veth: " << std::strerror(errno);
      close(fd);
      return -1;
    }
    const std::string login = "$Supports NoHello|$Key x|$ValidateNick vanish|";
    if (send(fd, login.data(), login.size(), MSG_NOSIGNAL) != static_cast<ssize_t>(login.size())) {
      ADD_FAILURE() << "send over the veth: " << std::strerror(errno);
      close(fd);
      return -1;
    }
    return fd;
  }

  // Bytes the hub holds for the vanishing user: queued, or in its kernel
  // until the peer acknowledges them; -1 while it is not logged in.
  long long unacknowledged() {
    User* user = hub_->hub().users().find_nick("vanish");
    int in_kernel = 0;
    if (user == nullptr || ioctl(user->connection->handle(), SIOCOUTQ, &in_kernel) != 0) return -1;
    return in_kernel + static_cast<long long>(hub_->hub().connections().queued_bytes(*user->connection));
  }

  std::string ip_;
  int original_ = -1;
  int hub_namespace_ = -1;
  int client_namespace_ = -1;
  std::unique_ptr<testing::Harness> hub_;
  int vanishing_ = -1;
};

TEST_P(VanishedPeer, IsSweptWithItsQuitWithinTheTimesAndALiveClientStays) {
  const bool busy = GetParam();
  std::unique_ptr<testing::Client> live = hub_->login("live");
  vanishing_ = connect_over_the_veth();
  ASSERT_GE(vanishing_, 0);
  std::string seen;
  ASSERT_TRUE(hub_->pass_until([&] {
    seen += live->take();
    return seen.find("$Hello vanish|") != std::string::npos && unacknowledged() == 0;
  })) << "the vanishing client did not log in over the veth, or did not take all its replies: " << seen;
  ASSERT_EQ(hub_->hub().users().count(), 2u);

  ASSERT_TRUE(enter(client_namespace_));
  ASSERT_TRUE(ip("link set vanish down"));
  ASSERT_TRUE(enter(hub_namespace_));
  const auto down = Clock::now();
  if (busy) {
    // Chat for everyone: the hub's kernel then holds bytes the vanished
    // peer never acknowledges, and keepalive does not probe a connection
    // with bytes in flight; only the user timeout can end it.
    live->send("<live> anyone there?|");
    ASSERT_TRUE(hub_->pass_until([&] { return unacknowledged() > 0; })) << "no output waits for the vanished peer";
  }

  // Three seconds of silence or of unanswered output, then the sweep.
  seen.clear();
  const auto bound = down + std::chrono::seconds(15);
  for (int i = 0; i < 1000 && Clock::now() < bound && seen.find("$Quit vanish|") == std::string::npos; ++i) {
    hub_->hub().pass(50);
    seen += live->take();
  }
  const auto took = std::chrono::duration_cast<std::chrono::milliseconds>(Clock::now() - down);
  ASSERT_NE(seen.find("$Quit vanish|"), std::string::npos) << "not swept within " << took.count() << " ms: " << seen;
  EXPECT_LT(took, std::chrono::seconds(10));
  EXPECT_EQ(hub_->hub().users().find_nick("vanish"), nullptr);

  // The live client is still served.
  EXPECT_EQ(hub_->hub().users().count(), 1u);
  live->send("<live> still here|");
  seen.clear();
  EXPECT_TRUE(hub_->pass_until([&] {
    seen += live->take();
    return seen.find("<live> still here|") != std::string::npos;
  })) << seen;
  EXPECT_FALSE(live->closed());
}

INSTANTIATE_TEST_SUITE_P(QuietAndBusy, VanishedPeer, ::testing::Values(false, true),
                         [](const ::testing::TestParamInfo<bool>& room) { return room.param ? "Busy" : "Quiet"; });

}  // namespace
}  // namespace tavrino
