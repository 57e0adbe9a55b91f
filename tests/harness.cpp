/*
 * Drives a real hub over loopback TCP from the test's own thread and gives the tests raw sockets
 * to talk to it. The hub moves only while a pass runs, so a test alternates client calls with
 * settle(), pass_until() or a single pass. The client-side waits poll the kernel's TCP state
 * instead and run no pass, which lets a test line up input before the hub sees it. Waits are
 * bounded by a deadline, a loop count or both, so a stuck hub fails a test instead of hanging it.
 */
#include "tests/harness.h"

#include <arpa/inet.h>
#include <netinet/in.h>
#include <netinet/tcp.h>
#include <poll.h>
#include <sys/resource.h>
#include <sys/socket.h>
#include <unistd.h>

#include <cerrno>
#include <chrono>
#include <condition_variable>
#include <functional>
#include <mutex>
#include <optional>
#include <stdexcept>
#include <thread>

#include "tests/loopback.h"

namespace tavrino::testing {

CapturedConsole::CapturedConsole()
    : stream_(open_memstream(&buffer_, &size_)), console_(std::make_unique<Console>(stream_)) {}

CapturedConsole::~CapturedConsole() {
  // The console writes to the stream, so it goes first. fclose() may still update buffer_, so the
  // buffer is freed last.
  console_.reset();
  std::fclose(stream_);
  std::free(buffer_);
}

std::string CapturedConsole::text() {
  // A memory stream brings buffer_ and size_ up to date only when flushed or closed. Nothing is
  // cleared, so each call returns all the text since construction.
  console_->flush();
  return std::string(buffer_, size_);
}

namespace {
// The receive buffer must be set before connecting: the window offered in
// the handshake is scaled to it.
int open_client_socket(int receive_buffer) {
  int fd = ::socket(AF_INET, SOCK_STREAM | SOCK_CLOEXEC, 0);
  if (fd >= 0 && receive_buffer > 0) setsockopt(fd, SOL_SOCKET, SO_RCVBUF, &receive_buffer, sizeof receive_buffer);
  return fd;
}
}  // namespace

Client::Client(std::uint16_t port, int receive_buffer) : fd_(open_client_socket(receive_buffer)) {
  sockaddr_in address = loopback_address(port);
  if (fd_ < 0 || ::connect(fd_, reinterpret_cast<const sockaddr*>(&address), sizeof address) != 0) {
    throw std::runtime_error("connect to the test hub failed");
  }
  // Without it a second small send waits for the hub's delayed ack, longer
  // than settle() waits.
  int one = 1;
  setsockopt(fd_, IPPROTO_TCP, TCP_NODELAY, &one, sizeof one);
}

Client::~Client() {
  if (fd_ >= 0) ::close(fd_);
}

void Client::send(std::string_view bytes) {
  while (!bytes.empty()) {
    // This send blocks once the socket buffers are full, and no pass can run meanwhile on the same
    // thread; Harness::send() is for larger input. MSG_NOSIGNAL turns a broken connection into an
    // error return instead of a SIGPIPE that would kill the test process.
    ssize_t n = ::send(fd_, bytes.data(), bytes.size(), MSG_NOSIGNAL);
    if (n <= 0) throw std::runtime_error("send to the test hub failed");
    bytes.remove_prefix(static_cast<std::size_t>(n));
  }
}

void Client::read_available() {
  char buffer[65536];
  for (;;) {
    ssize_t n = ::recv(fd_, buffer, sizeof buffer, MSG_DONTWAIT);
    if (n > 0) {
      received_.append(buffer, static_cast<std::size_t>(n));
    } else {
      // Zero is the peer's end of stream, and an error such as ECONNRESET counts as closed too.
      // EAGAIN only means nothing more has arrived yet.
      if (n == 0 || (errno != EAGAIN && errno != EINTR)) closed_ = true;
      return;
    }
  }
}

bool Client::wait_closed() {
  const auto until = std::chrono::steady_clock::now() + std::chrono::seconds(3);
  // No pass runs in here, so the hub must already have closed its side, or be driven by another
  // thread.
  for (int i = 0; i < 3000 && !closed_ && std::chrono::steady_clock::now() < until; ++i) {
    pollfd ready{fd_, POLLIN, 0};
    ::poll(&ready, 1, 1);
    read_available();
  }
  return closed_;
}

std::string Client::take() {
  read_available();
  std::string taken;
  taken.swap(received_);
  return taken;
}

namespace {
// Polls condition every millisecond for a few seconds.
bool wait_for(const std::function<bool()>& condition) {
  const auto until = std::chrono::steady_clock::now() + std::chrono::seconds(5);
  while (!condition()) {
    if (std::chrono::steady_clock::now() >= until) return false;
    std::this_thread::sleep_for(std::chrono::milliseconds(1));
  }
  return true;
}

std::optional<tcp_info> info_of(int fd) {
  tcp_info info{};
  socklen_t length = sizeof info;
  // Callers treat an empty result as "not yet" and go on polling until their deadline.
  if (getsockopt(fd, IPPROTO_TCP, TCP_INFO, &info, &length) != 0) return std::nullopt;
  return info;
}
}  // namespace

bool Client::wait_delivered() {
  return wait_for([this] {
    std::optional<tcp_info> info = info_of(fd_);
    return info && info->tcpi_unacked == 0;
  });
}

bool Client::end_stream() {
  // Only the sending side is shut, so replies can still be read. If the hub ended its stream
  // first, the socket never enters FIN_WAIT2 and the wait below runs out and returns false.
  if (::shutdown(fd_, SHUT_WR) != 0) return false;
  // FIN_WAIT2: the hub's kernel acknowledged the end of stream.
  return wait_for([this] {
    std::optional<tcp_info> info = info_of(fd_);
    return info && info->tcpi_unacked == 0 && info->tcpi_state == TCP_FIN_WAIT2;
  });
}

void Client::reset() {
  // Lingering switched on with a zero timeout makes close() drop unsent data and send a reset.
  linger hard{1, 0};
  setsockopt(fd_, SOL_SOCKET, SO_LINGER, &hard, sizeof hard);
  close();
}

void Client::close() {
  ::close(fd_);
  // Keeps the destructor from closing the number again, which may by then belong to another
  // socket.
  fd_ = -1;
}

std::size_t allow_descriptors(std::size_t needed) {
  rlimit limit{};
  getrlimit(RLIMIT_NOFILE, &limit);
  if (limit.rlim_cur < needed && limit.rlim_max >= needed) {
    limit.rlim_cur = needed;
    // rlim_cur was already overwritten with needed, so a refused change is read back to report the
    // real limit. With a soft limit of 1024 and a hard one of 1500, asking for 2000 changes
    // nothing and returns 1024.
    if (setrlimit(RLIMIT_NOFILE, &limit) != 0) getrlimit(RLIMIT_NOFILE, &limit);
  }
  return limit.rlim_cur;
}

bool shrink_send_buffer(int hub_side) {
  return setsockopt(hub_side, SOL_SOCKET, SO_SNDBUF, &kSmallBuffer, sizeof kSmallBuffer) == 0;
}

Ending read_to_end(Client& client, std::size_t read_size, const std::function<void()>& between_reads) {
  Ending ending;
  std::string buffer(read_size, '\0');
  const auto until = std::chrono::steady_clock::now() + std::chrono::seconds(5);
  for (int i = 0; i < 50000 && std::chrono::steady_clock::now() < until; ++i) {
    between_reads();
    // Reads the socket directly, so bytes the client already holds for take() are not included. If
    // time runs out, clean stays false and error stays 0.
    ssize_t n = ::recv(client.fd(), buffer.data(), buffer.size(), MSG_DONTWAIT);
    if (n > 0) {
      ending.bytes.append(buffer.data(), static_cast<std::size_t>(n));
    } else if (n == 0) {
      ending.clean = true;
      break;
    } else if (errno != EAGAIN && errno != EINTR) {
      ending.error = errno;
      break;
    }
  }
  return ending;
}

// captured_ and ahead_ are declared before hub_ because the hub is given the console and a clock
// that reads ahead_; port_ comes after, since it is asked of the hub.
Harness::Harness(const Limits& limits, Console* console)
    : hub_(0, console != nullptr ? *console : captured_.console(), limits, [this] { return now(); }), port_(hub_.port()) {
  if (!hub_.listening()) throw std::runtime_error("test hub could not listen");
}

void Harness::settle() {
  // Loopback delivers within microseconds; three idle waits in a row mean the
  // exchange is over.
  int idle = 0;
  // Any work restarts the count: passes returning 2, 0, 0, 1, 0, 0, 0 give idle 0, 1, 2, 0, 1, 2,
  // 3 and the loop ends.
  for (int i = 0; i < 500 && idle < 3; ++i) idle = hub_.pass(5) == 0 ? idle + 1 : 0;
}

bool Harness::wait_pending(std::size_t count) {
  // On a listener the kernel reports its accept queue's length here.
  return wait_for([this, count] {
    std::optional<tcp_info> info = info_of(hub_.listener().handle());
    return info && info->tcpi_unacked >= count;
  });
}

bool Harness::pass_until(const std::function<bool()>& done) {
  const auto until = std::chrono::steady_clock::now() + std::chrono::seconds(5);
  for (int i = 0; i < 100000 && std::chrono::steady_clock::now() < until; ++i) {
    if (done()) return true;
    hub_.pass(2);
  }
  // The last pass may have been the one that fulfilled the condition.
  return done();
}

bool Harness::send(Client& client, std::string_view bytes) {
  const auto until = std::chrono::steady_clock::now() + std::chrono::seconds(5);
  while (!bytes.empty() && std::chrono::steady_clock::now() < until) {
    ssize_t n = ::send(client.fd(), bytes.data(), bytes.size(), MSG_DONTWAIT | MSG_NOSIGNAL);
    if (n > 0) {
      bytes.remove_prefix(static_cast<std::size_t>(n));
    } else if (n < 0 && (errno == EAGAIN || errno == EINTR)) {
      hub_.pass(2);
    } else {
      return false;
    }
  }
  return bytes.empty();
}

Harness::GuardedPass Harness::guarded_pass(int max_wait_ms, std::chrono::milliseconds wake_after) {
  int waker = -1;
  GuardedPass pass = guarded_pass(max_wait_ms, wake_after, [this, &waker] {
    // A pending connection makes the listener readable. Tried again while
    // the system refuses one (out of descriptors), a few seconds at most.
    for (int i = 0; i < 50 && waker < 0; ++i) {
      waker = connect_loopback(port_);
      if (waker < 0) std::this_thread::sleep_for(std::chrono::milliseconds(100));
    }
  });
  // The helper thread has been joined by now, so waker can be read without a lock.
  if (waker >= 0) ::close(waker);
  return pass;
}

Harness::GuardedPass Harness::guarded_pass(int max_wait_ms, std::chrono::milliseconds wake_after,
                                           const std::function<void()>& wake) {
  std::mutex mutex;
  std::condition_variable returned;
  bool done = false;
  bool woken = false;
  std::thread helper([&] {
    {
      std::unique_lock lock(mutex);
      // The predicate also covers a pass that returned before this wait began, when the
      // notification would otherwise be missed.
      if (returned.wait_for(lock, wake_after, [&] { return done; })) return;
      woken = true;
    }
    // Called with the mutex released, so a slow wake() does not hold up the main thread when it
    // sets done.
    wake();
  });
  const auto start = std::chrono::steady_clock::now();
  const std::size_t work = hub_.pass(max_wait_ms);
  const auto took = std::chrono::duration_cast<std::chrono::milliseconds>(std::chrono::steady_clock::now() - start);
  {
    std::lock_guard lock(mutex);
    done = true;
  }
  returned.notify_one();
  // The helper uses this function's locals by reference, so it must finish before they go. Time
  // spent in join() is not part of took, which was measured before.
  helper.join();
  return {work, took, woken};
}

std::unique_ptr<Client> Harness::connect(int receive_buffer) {
  auto client = std::make_unique<Client>(port_, receive_buffer);
  settle();
  client->take();
  return client;
}

std::unique_ptr<Client> Harness::login(std::string_view nick, int receive_buffer) {
  auto client = connect(receive_buffer);
  // The nick is sent as it stands, so it must not contain "|", which ends a command. The outcome
  // is not checked: a refused nick still yields a client.
  client->send("$Supports NoHello|$Key x|$ValidateNick " + std::string(nick) + "|");
  settle();
  client->take();
  return client;
}

}  // namespace tavrino::testing
