// The title on a real terminal and its absence anywhere else, with a hub
// setting it, and what the service notifier sends to a notify socket.

#include <fcntl.h>
#include <poll.h>
#include <pty.h>
#include <sys/socket.h>
#include <sys/un.h>
#include <unistd.h>

#include <gtest/gtest.h>

#include <algorithm>
#include <chrono>
#include <cstddef>
#include <cstdio>
#include <cstdlib>
#include <cstring>
#include <string>
#include <thread>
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

// A pipe whose write end blocks, as a shell or a service manager hands one
// out, and whose read end the test reads without blocking.
Output open_blocking_pipe() {
  int ends[2];
  if (pipe2(ends, O_CLOEXEC) != 0) return {"pipe", nullptr, -1};
  fcntl(ends[0], F_SETFL, O_NONBLOCK);
  return {"pipe", fdopen(ends[1], "w"), ends[0]};
}

// Everything the pipe holds now.
std::string drain_pipe(int fd) {
  std::string got;
  char buffer[65536];
  for (ssize_t n; (n = read(fd, buffer, sizeof buffer)) > 0;) got.append(buffer, static_cast<std::size_t>(n));
  return got;
}

// A console nobody reads takes what its pipe holds, keeps a bounded backlog,
// and drops the rest: never a write that waits for the reader. Once read,
// the backlog follows and then the count of what was dropped.
TEST(ConsoleBacklog, APipeNobodyReadsNeverBlocksAndIsToldWhatWasDropped) {
  Output output = open_blocking_pipe();
  ASSERT_NE(output.out, nullptr);
  constexpr int kLines = 40000;  // 4 MB, several times pipe and backlog together
  std::string expected;
  {
    Console console(output.out);
    for (int i = 0; i < kLines; ++i) {
      std::string line = "<writer> line " + std::to_string(i) + " ";
      line.resize(99, 'x');
      console.print_line(line);
      if (i % 100 == 99) console.flush();
      expected += line + "\n";
    }
    ASSERT_GE(console.waiting_handle(), 0) << "nothing waits, so this shows nothing";
    std::string got;
    for (int i = 0; i < 1000 && console.waiting_handle() >= 0; ++i) {
      got += drain_pipe(output.read_fd);
      console.flush();
    }
    got += drain_pipe(output.read_fd);
    // What was kept is the lines from the first, whole and in order.
    const std::size_t tail = got.rfind("* ");
    ASSERT_NE(tail, std::string::npos);
    const std::string kept = got.substr(0, tail);
    EXPECT_TRUE(expected.starts_with(kept)) << "the kept lines are not the first ones, whole";
    EXPECT_GE(kept.size(), Console::kBacklog / 2);
    EXPECT_LE(kept.size(), Console::kBacklog + 1024 * 1024) << "more than the backlog and a pipe held";
    const auto kept_lines = static_cast<std::size_t>(std::count(kept.begin(), kept.end(), '\n'));
    EXPECT_EQ(got.substr(tail), "* " + std::to_string(kLines - kept_lines) + " console lines dropped\n");
  }
  std::fclose(output.out);
  close(output.read_fd);
}

// The last lines before an exit, which no later pass would write, wait a
// while for a console slow to take them, and no longer for one that never
// does.
TEST(ConsoleBacklog, TheLastLinesWaitAWhileForTheConsole) {
  using std::chrono::milliseconds;
  for (const bool read_late : {true, false}) {
    SCOPED_TRACE(read_late ? "read after a while" : "never read");
    Output output = open_blocking_pipe();
    ASSERT_NE(output.out, nullptr);
    std::string expected;
    std::string got;
    {
      Console console(output.out);
      // 300 KB: more than the pipe takes, well within the backlog.
      for (int i = 0; i < 3000; ++i) {
        std::string line = "<writer> line " + std::to_string(i) + " ";
        line.resize(99, 'x');
        console.print_line(line);
        expected += line + "\n";
      }
      console.print_line("* Closing server...");
      expected += "* Closing server...\n";
      console.flush();
      ASSERT_GE(console.waiting_handle(), 0) << "the pipe took it all, so this shows nothing";
      std::thread reader;
      if (read_late) {
        reader = std::thread([&] {
          std::this_thread::sleep_for(milliseconds(100));
          for (int i = 0; i < 5000 && got.size() < expected.size(); ++i) {
            got += drain_pipe(output.read_fd);
            std::this_thread::sleep_for(milliseconds(1));
          }
        });
      }
      const auto start = std::chrono::steady_clock::now();
      console.flush_within(read_late ? milliseconds(5000) : milliseconds(200));
      const auto waited = std::chrono::steady_clock::now() - start;
      if (reader.joinable()) reader.join();
      if (read_late) {
        EXPECT_TRUE(got == expected) << "got " << got.size() << " of " << expected.size() << " bytes";
        EXPECT_LT(console.waiting_handle(), 0);
        EXPECT_LT(waited, milliseconds(4000)) << "it waited on after the console took everything";
      } else {
        EXPECT_GE(waited, milliseconds(150));
        EXPECT_LT(waited, milliseconds(2000)) << "it waited past its deadline";
        EXPECT_GE(console.waiting_handle(), 0);
      }
    }
    std::fclose(output.out);
    close(output.read_fd);
  }
}

// The room goes on while its console is not read, and the lines it kept
// come out once it is, without another event in the room.
TEST(ConsoleBacklog, AConsoleNobodyReadsStallsNobody) {
  Output output = open_blocking_pipe();
  ASSERT_NE(output.out, nullptr);
  {
    Console console(output.out);
    Harness h({}, &console);
    auto reader = h.login("reader");
    auto writer = h.login("writer");
    reader->take();
    // 2 MB of chat: more than the pipe and the backlog hold.
    std::string chat;
    for (int i = 0; i < 20000; ++i) {
      std::string line = "<writer> chat line " + std::to_string(i) + " ";
      line.resize(99, 'c');
      chat += line + "|";
    }
    std::string got;
    ASSERT_TRUE(h.send(*writer, chat));
    ASSERT_TRUE(h.pass_until([&] { return (got += reader->take()).size() >= chat.size(); }));
    EXPECT_TRUE(got == chat) << "the reader got " << got.size() << " of " << chat.size() << " bytes";
    ASSERT_GE(console.waiting_handle(), 0) << "the console took it all, so this shows nothing";
    std::string lines;
    for (int i = 0; i < 1000 && (lines.empty() || lines.back() != '\n' || console.waiting_handle() >= 0); ++i) {
      lines += drain_pipe(output.read_fd);
      h.hub().pass(100);
    }
    lines += drain_pipe(output.read_fd);
    EXPECT_TRUE(lines.starts_with("* Joins: reader\n* Joins: writer\n<writer> chat line 0 c"));
    EXPECT_NE(lines.find(" console lines dropped\n"), std::string::npos);
  }
  std::fclose(output.out);
  close(output.read_fd);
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
