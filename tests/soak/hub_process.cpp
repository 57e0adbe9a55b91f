/*
 * Runs the hub binary as a child process, watches it from outside through /proc, and supplies the
 * plain socket helpers and the closing verdict for tests. The child's stdout and stderr go to
 * files in a temporary directory, and those files are how start() learns that the hub is listening
 * and how end_test() learns that it complained. The process id ties the rest together: start()
 * sets it, the measuring methods build their /proc paths from it, and stop() or running() sets it
 * to -1 once the child has been reaped. Measurements therefore need a started hub that has not yet
 * been reaped.
 */
#include "tests/soak/hub_process.h"

#include <dirent.h>
#include <fcntl.h>
#include <poll.h>
#include <signal.h>
#include <sys/prctl.h>
#include <sys/socket.h>
#include <sys/wait.h>
#include <unistd.h>

#include <cerrno>
#include <cstdio>
#include <cstdlib>
#include <fstream>
#include <sstream>
#include <thread>

#include "tests/loopback.h"

namespace tavrino::soak {

namespace {

using Clock = std::chrono::steady_clock;

std::string slurp(const std::string& path) {
  std::ifstream in(path, std::ios::binary);
  std::ostringstream text;
  text << in.rdbuf();
  return text.str();
}

}  // namespace

// If mkdtemp fails, dir_ stays empty, which start() reports as kFailed and the destructor takes as
// nothing to remove.
HubProcess::HubProcess(std::string path, rlim_t descriptor_limit) : path_(std::move(path)), limit_(descriptor_limit) {
  char dir[] = "/tmp/tavrino-soak-XXXXXX";
  if (mkdtemp(dir) != nullptr) dir_ = dir;
}

// The files go before the directory because rmdir removes only an empty one.
HubProcess::~HubProcess() {
  stop();
  if (!dir_.empty()) {
    std::remove((dir_ + "/stdout").c_str());
    std::remove((dir_ + "/stderr").c_str());
    rmdir(dir_.c_str());
  }
}

// Forks the hub, then rereads its stdout file about every 10 ms until one of two known lines shows
// up, the child exits or 10 s pass. After a timeout the child is still running and pid_ still set,
// so stop() can end it.
HubProcess::Start HubProcess::start() {
  if (dir_.empty()) return Start::kFailed;
  std::string out = dir_ + "/stdout";
  std::string err = dir_ + "/stderr";
  pid_ = fork();
  if (pid_ < 0) return Start::kFailed;
  if (pid_ == 0) {
    // The hub must not outlive a test that is killed, or it would hold 411.
    prctl(PR_SET_PDEATHSIG, SIGKILL);
    // With a limit of 0 the hub inherits this process's own, including what
    // take_descriptor_limit() raised. Otherwise soft and hard limit are set alike.
    if (limit_ > 0) {
      rlimit limit{limit_, limit_};
      // _exit skips the exit handlers and stdio buffers copied from the parent, whose pending
      // output would otherwise be printed twice. The parent sees just that the child is gone.
      if (setrlimit(RLIMIT_NOFILE, &limit) != 0) _exit(127);
    }
    int in = open("/dev/null", O_RDONLY);
    int o = open(out.c_str(), O_WRONLY | O_CREAT | O_TRUNC, 0600);
    int e = open(err.c_str(), O_WRONLY | O_CREAT | O_TRUNC, 0600);
    if (in < 0 || o < 0 || e < 0) _exit(127);
    dup2(in, 0);
    dup2(o, 1);
    dup2(e, 2);
    // Only 0, 1 and 2 go to the hub: its descriptor count starts from them.
    for (int fd = 3; fd < 1024; ++fd) close(fd);
    execl(path_.c_str(), path_.c_str(), static_cast<char*>(nullptr));
    _exit(127);
  }
  for (auto until = Clock::now() + std::chrono::seconds(10); Clock::now() < until;) {
    std::string text = console();
    if (text.find("* Listening for connections...\n") != std::string::npos) return Start::kListening;
    if (text.find("* Couldn't listen for connections.\n") != std::string::npos) return Start::kNoPort;
    if (!running()) return Start::kFailed;
    std::this_thread::sleep_for(std::chrono::milliseconds(10));
  }
  return Start::kFailed;
}

// Asks with SIGTERM, waits up to 500 times 10 ms, about 5 s, then kills. A second call does
// nothing, as pid_ is -1 by then.
void HubProcess::stop() {
  if (pid_ <= 0) return;
  kill(pid_, SIGTERM);
  for (int i = 0; i < 500; ++i) {
    if (waitpid(pid_, nullptr, WNOHANG) == pid_) {
      pid_ = -1;
      return;
    }
    std::this_thread::sleep_for(std::chrono::milliseconds(10));
  }
  kill(pid_, SIGKILL);
  waitpid(pid_, nullptr, 0);
  pid_ = -1;
}

bool HubProcess::running() {
  if (pid_ <= 0) return false;
  // This also reaps the child. Forgetting the pid at once keeps stop() from signalling an
  // unrelated process that got the same number later.
  if (waitpid(pid_, nullptr, WNOHANG) == pid_) {
    pid_ = -1;
    return false;
  }
  return true;
}

int HubProcess::descriptors() const {
  std::string path = "/proc/" + std::to_string(pid_) + "/fd";
  DIR* dir = opendir(path.c_str());
  if (dir == nullptr) return -1;
  int count = 0;
  while (dirent* entry = readdir(dir)) {
    if (entry->d_name[0] != '.') ++count;
  }
  closedir(dir);
  return count;
}

// The key must include the colon: for "VmRSS:   1234 kB" and the key "VmRSS:", strtol skips the
// blanks and stops at " kB", giving 1234. Returns -1 when no line matches.
long HubProcess::status_kib(std::string_view key) const {
  std::ifstream in("/proc/" + std::to_string(pid_) + "/status");
  for (std::string line; std::getline(in, line);) {
    if (line.starts_with(key)) return std::strtol(line.c_str() + key.size(), nullptr, 10);
  }
  return -1;
}

long HubProcess::cpu_ticks() const {
  std::string stat = slurp("/proc/" + std::to_string(pid_) + "/stat");
  // The command name may hold blanks; the fields after it are fixed.
  std::size_t close = stat.rfind(')');
  if (close == std::string::npos) return -1;
  // Skips ") ", so the first field read is the state, number 3.
  std::istringstream fields(stat.substr(close + 2));
  std::string field;
  long user = 0;
  long system = 0;
  // state is field 3; utime and stime are fields 14 and 15.
  for (int i = 3; i <= 15 && fields >> field; ++i) {
    if (i == 14) user = std::strtol(field.c_str(), nullptr, 10);
    if (i == 15) system = std::strtol(field.c_str(), nullptr, 10);
  }
  return user + system;
}

std::string HubProcess::console() const { return slurp(dir_ + "/stdout"); }
std::string HubProcess::errors() const { return slurp(dir_ + "/stderr"); }

int connect_blocking(std::chrono::milliseconds timeout) {
  int fd = testing::connect_loopback(kHubPort);
  if (fd < 0) return -1;
  pollfd p{fd, POLLOUT, 0};
  int error = 0;
  socklen_t size = sizeof error;
  // A failed connect also makes the socket ready, so SO_ERROR has to tell success from failure.
  if (poll(&p, 1, static_cast<int>(timeout.count())) != 1 || getsockopt(fd, SOL_SOCKET, SO_ERROR, &error, &size) != 0 ||
      error != 0) {
    close(fd);
    return -1;
  }
  return fd;
}

// Returns true once everything is handed to the kernel. Partial sends count towards the 1000 tries
// as well, and a full socket buffer costs up to 100 ms per try. MSG_NOSIGNAL turns a closed peer
// into an error instead of a SIGPIPE that would end the test.
bool send_all(int fd, std::string_view bytes) {
  for (int tries = 0; !bytes.empty() && tries < 1000; ++tries) {
    ssize_t n = send(fd, bytes.data(), bytes.size(), MSG_NOSIGNAL);
    if (n > 0) {
      bytes.remove_prefix(static_cast<std::size_t>(n));
    } else if (n < 0 && errno == EAGAIN) {
      pollfd p{fd, POLLOUT, 0};
      poll(&p, 1, 100);
    } else if (n < 0 && errno != EINTR) {
      return false;
    }
  }
  return bytes.empty();
}

// Reads until at least want bytes are there, the peer closes or the overall timeout runs out. It
// can return more than want, since each recv takes up to 64 KiB. *closed becomes true on an end of
// stream or a socket error, and stays false on a timeout.
std::string read_bytes(int fd, std::size_t want, std::chrono::milliseconds timeout, bool* closed) {
  std::string got;
  if (closed != nullptr) *closed = false;
  auto until = Clock::now() + timeout;
  while (got.size() < want) {
    auto left = std::chrono::duration_cast<std::chrono::milliseconds>(until - Clock::now()).count();
    pollfd p{fd, POLLIN, 0};
    if (left <= 0 || poll(&p, 1, static_cast<int>(left)) != 1) break;
    char buffer[65536];
    ssize_t n = recv(fd, buffer, sizeof buffer, MSG_DONTWAIT);
    if (n > 0) {
      got.append(buffer, static_cast<std::size_t>(n));
    } else if (n == 0 || (errno != EAGAIN && errno != EINTR)) {
      if (closed != nullptr) *closed = true;
      break;
    }
  }
  return got;
}

void reset_close(int fd) {
  if (fd < 0) return;
  // Lingering for zero seconds makes close() drop unsent data and send a reset, so this end keeps
  // no TIME_WAIT.
  linger hard{1, 0};
  setsockopt(fd, SOL_SOCKET, SO_LINGER, &hard, sizeof hard);
  close(fd);
}

// Looks at the local port alone, so a loopback connection's client end is not counted:
// "0100007F:019B" matches, as 0x019B is 411.
int leftovers_on_hub_port() {
  std::ifstream in("/proc/net/tcp");
  std::string line;
  std::getline(in, line);  // the header
  int count = 0;
  while (std::getline(in, line)) {
    std::istringstream fields(line);
    std::string slot, local, remote, state;
    fields >> slot >> local >> remote >> state;
    std::size_t colon = local.find(':');
    if (colon == std::string::npos) continue;
    // State 0A is LISTEN; ports are in hex.
    if (state != "0A" && std::strtol(local.c_str() + colon + 1, nullptr, 16) == kHubPort) ++count;
  }
  return count;
}

double ticks_per_second() { return static_cast<double>(sysconf(_SC_CLK_TCK)); }

void take_descriptor_limit() {
  rlimit limit{};
  if (getrlimit(RLIMIT_NOFILE, &limit) == 0) {
    limit.rlim_cur = limit.rlim_max;
    setrlimit(RLIMIT_NOFILE, &limit);
  }
}

int end_test(HubProcess& hub, int status, const std::string& name) {
  // Read before stop(), so what the hub writes while shutting down does not affect the status.
  std::string errors = hub.errors();
  if (!errors.empty()) {
    std::printf("FAIL: the hub wrote to stderr:\n%s\n", errors.substr(0, 4000).c_str());
    status = 1;
  }
  hub.stop();
  if (int left = leftovers_on_hub_port(); left > 0) {
    std::printf("%s: note: the kernel still holds %d connections on port 411\n", name.c_str(), left);
  }
  std::printf("%s: %s\n", name.c_str(), status == 0 ? "passed" : "FAILED");
  return status;
}

std::optional<int> HubProcess::start_or_exit_status() {
  switch (start()) {
    case Start::kListening:
      return std::nullopt;
    case Start::kNoPort:
      if (geteuid() != 0) {
        std::printf("SKIPPED: binding port 411 needs root or CAP_NET_BIND_SERVICE\n");
        return kSkip;
      }
      std::printf("FAIL: port 411 is taken by another program\n");
      return 1;
    case Start::kFailed:
      break;
  }
  std::printf("FAIL: the hub did not start\n");
  return 1;
}

}  // namespace tavrino::soak
