// The title on a real terminal and its absence anywhere else, with a hub
// setting it, and what the service notifier sends to a notify socket.

#include <fcntl.h>
#include <poll.h>
#include <pty.h>
#include <sys/socket.h>
#include <sys/un.h>
#include <unistd.h>

#include <gtest/gtest.h>

#include <cstddef>
#include <cstdio>
#include <cstdlib>
#include <cstring>
#include <string>
#include <vector>

#include "app/main_loop.h"
#include "app/service_notifier.h"
#include "hub/console.h"
#include "tests/harness.h"

namespace tavrino::testing {
namespace {

std::string title(int connections) { return "Tavrino [" + std::to_string(connections) + " connections]"; }

void settle(MainLoop& hub) {
  int idle = 0;
  for (int i = 0; i < 500 && idle < 3; ++i) idle = hub.pass(5) == 0 ? idle + 1 : 0;
}

// Each read or datagram that arrives before fd has been quiet for 50 ms
// (at most 100 of them).
std::vector<std::string> receive(int fd) {
  std::vector<std::string> got;
  char buffer[4096];
  for (int i = 0; i < 100; ++i) {
    pollfd ready{fd, POLLIN, 0};
    if (poll(&ready, 1, 50) <= 0) break;
    ssize_t n = read(fd, buffer, sizeof buffer);
    if (n <= 0) break;
    got.emplace_back(buffer, static_cast<std::size_t>(n));
  }
  return got;
}

std::string joined(const std::vector<std::string>& parts) {
  std::string all;
  for (const std::string& part : parts) all += part;
  return all;
}

TEST(ConsoleTitle, OnATerminalFollowsTheConnectionCount) {
  int master = -1;
  int slave = -1;
  ASSERT_EQ(openpty(&master, &slave, nullptr, nullptr, nullptr), 0);
  std::FILE* out = fdopen(slave, "w");
  ASSERT_NE(out, nullptr);
  std::vector<std::string> heard;
  {
    Console console(out, [&heard](std::string_view text) { heard.emplace_back(text); });
    MainLoop hub(0, console);
    ASSERT_TRUE(hub.listening());
    const std::string sequence_head = "\x1b]0;";
    EXPECT_EQ(joined(receive(master)), sequence_head + title(0) + "\a");
    Client client(hub.port());
    settle(hub);
    EXPECT_EQ(joined(receive(master)), sequence_head + title(1) + "\a");
    client.close();
    settle(hub);
    EXPECT_EQ(joined(receive(master)), sequence_head + title(0) + "\a");
  }
  EXPECT_EQ(heard, (std::vector<std::string>{title(0), title(1), title(0)}));
  std::fclose(out);
  close(master);
}

// Where the console may be sent besides a terminal; read_fd reads back what
// was written.
struct Output {
  const char* name;
  std::FILE* out;
  int read_fd;
};

Output open_pipe() {
  int ends[2];
  if (pipe2(ends, O_CLOEXEC | O_NONBLOCK) != 0) return {"pipe", nullptr, -1};
  return {"pipe", fdopen(ends[1], "w"), ends[0]};
}

Output open_file() {
  std::FILE* file = std::tmpfile();
  return {"file", file, file == nullptr ? -1 : dup(fileno(file))};
}

TEST(ConsoleTitle, ElsewhereOnlyTheLinesAreWrittenButTheListenerHearsIt) {
  for (Output output : {open_pipe(), open_file()}) {
    SCOPED_TRACE(output.name);
    ASSERT_NE(output.out, nullptr);
    std::vector<std::string> heard;
    {
      Console console(output.out, [&heard](std::string_view text) { heard.emplace_back(text); });
      MainLoop hub(0, console);
      ASSERT_TRUE(hub.listening());
      Client client(hub.port());
      settle(hub);
      client.send("$ValidateNick ann|");
      settle(hub);
      client.close();
      settle(hub);
    }
    std::fflush(output.out);
    lseek(output.read_fd, 0, SEEK_SET);  // the file is read from its start; a pipe ignores it
    std::string written = joined(receive(output.read_fd));
    EXPECT_EQ(written, "* Joins: ann\n* Parts: ann\n");
    EXPECT_EQ(written.find('\x1b'), std::string::npos);
    EXPECT_EQ(heard, (std::vector<std::string>{title(0), title(1), title(0)}));
    std::fclose(output.out);
    close(output.read_fd);
  }
}

#if TAVRINO_SYSTEMD
constexpr bool kReportsToSystemd = true;
#else
constexpr bool kReportsToSystemd = false;
#endif

// What a notifier made now sends to manager for ready() and one status.
std::vector<std::string> notified(int manager) {
  {
    ServiceNotifier notifier;
    notifier.ready();
    notifier.status(title(3));
  }
  return receive(manager);
}

TEST(ServiceNotifier, ReportsToTheNotifySocketOnlyWhenOneIsSet) {
  char directory[] = "/tmp/tavrino-notify-XXXXXX";
  ASSERT_NE(mkdtemp(directory), nullptr);
  std::vector<std::string> expected;
  if (kReportsToSystemd) expected = {"READY=1", "STATUS=" + title(3)};
  // A socket file, and an abstract name ("@" in NOTIFY_SOCKET, NUL on the wire).
  const std::string file = std::string(directory) + "/notify";
  const std::string abstract = "@tavrino-notify-" + std::to_string(getpid());
  for (const std::string& name : {file, abstract}) {
    SCOPED_TRACE(name);
    sockaddr_un address{};
    address.sun_family = AF_UNIX;
    std::memcpy(address.sun_path, name.data(), name.size());
    if (name[0] == '@') address.sun_path[0] = '\0';
    int manager = socket(AF_UNIX, SOCK_DGRAM | SOCK_CLOEXEC, 0);
    ASSERT_GE(manager, 0);
    ASSERT_EQ(bind(manager, reinterpret_cast<const sockaddr*>(&address),
                   static_cast<socklen_t>(offsetof(sockaddr_un, sun_path) + name.size())),
              0);

    unsetenv("NOTIFY_SOCKET");
    EXPECT_EQ(notified(manager), std::vector<std::string>{});
    setenv("NOTIFY_SOCKET", name.c_str(), 1);
    EXPECT_EQ(notified(manager), expected);
    unsetenv("NOTIFY_SOCKET");
    close(manager);
  }
  unlink(file.c_str());
  rmdir(directory);
}

}  // namespace
}  // namespace tavrino::testing
