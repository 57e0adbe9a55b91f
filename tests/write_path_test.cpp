// The output path under a backlog the kernel really makes the hub hold: a
// reader with small buffers at both ends of its connection, read a little at
// a time between passes of the loop. Nothing here writes a socket by hand;
// only the loop's own passes do.

#include <poll.h>
#include <sys/socket.h>

#include <gtest/gtest.h>

#include <algorithm>
#include <chrono>
#include <functional>
#include <memory>
#include <string>

#include "hub/user_list.h"
#include "tests/harness.h"

namespace tavrino::testing {
namespace {

using Clock = std::chrono::steady_clock;

// kSmallBuffer is asked of the kernel for the reader's receive buffer and
// the hub's send buffer toward it; the kernel doubles it. Together they hold
// about 16 KiB, so a burst of 90 KiB leaves most of it in the hub.
constexpr std::size_t kReadPerPass = 1024;
constexpr std::size_t kLargestRead = 16 * 1024;
// Passes of the loop a run may take, and the time. A healthy run of the
// largest burst here takes a few hundred passes and well under a second.
constexpr int kMaxPasses = 100000;
constexpr auto kDeadline = std::chrono::seconds(5);

// About 91 KiB of chat from writer, each line numbered.
std::string chat_burst(std::string_view tag) {
  std::string burst;
  for (int i = 0; i < 1000; ++i) {
    std::string line = "<writer> " + std::string(tag) + " line " + std::to_string(i) + " ";
    line.resize(90, 'x');
    burst += line + "|";
  }
  return burst;
}

// Equal streams, or where they part: a plain comparison would print two
// 90 KiB strings.
::testing::AssertionResult same_stream(const std::string& got, const std::string& expected) {
  if (got == expected) return ::testing::AssertionSuccess();
  auto [g, e] = std::mismatch(got.begin(), got.end(), expected.begin(), expected.end());
  auto at = static_cast<std::size_t>(g - got.begin());
  return ::testing::AssertionFailure() << "got " << got.size() << " of " << expected.size()
                                       << " bytes; first difference at byte " << at << ": got \""
                                       << got.substr(at, 60) << "\", expected \"" << expected.substr(at, 60) << "\"";
}

class WritePath : public ::testing::Test {
 protected:
  void SetUp() override {
    reader_ = h_.login("reader", kSmallBuffer);
    ASSERT_TRUE(shrink_send_buffer(h_.hub().users().find_nick("reader")->connection->handle()));
    writer_ = h_.login("writer");
    reader_->take();
  }

  // Unsent bytes the hub holds for the reader.
  std::size_t backlog() {
    User* user = h_.hub().users().find_nick("reader");
    return user == nullptr ? 0 : h_.hub().connections().queued_bytes(*user->connection);
  }

  // Bytes for the writer (or the reader) to send; they go out as the kernel
  // takes them during later runs, so the test never blocks on a hub it
  // drives itself.
  void write(std::string_view bytes) { unsent_ += bytes; }
  void ask(std::string_view bytes) { asked_ += bytes; }

  // Passes until done() holds (or the bounds are reached). The reader reads
  // at most read_per_pass bytes after each pass; the writer's echo is taken
  // in full.
  void run_until(const std::function<bool()>& done, std::size_t read_per_pass) {
    const auto until = Clock::now() + kDeadline;
    for (int i = 0; i < kMaxPasses && !done() && Clock::now() < until; ++i) {
      push(*writer_, unsent_);
      push(*reader_, asked_);
      h_.hub().pass(2);
      largest_backlog_ = std::max(largest_backlog_, backlog());
      char buffer[kLargestRead];
      ssize_t n = read_per_pass == 0 ? 0 : ::recv(reader_->fd(), buffer, std::min(read_per_pass, kLargestRead), MSG_DONTWAIT);
      if (n > 0) received_.append(buffer, static_cast<std::size_t>(n));
      echoed_ += writer_->take();
    }
  }

  static void push(Client& client, std::string& bytes) {
    if (bytes.empty()) return;
    ssize_t n = ::send(client.fd(), bytes.data(), bytes.size(), MSG_DONTWAIT | MSG_NOSIGNAL);
    if (n > 0) bytes.erase(0, static_cast<std::size_t>(n));
  }

  Harness h_;
  std::unique_ptr<Client> reader_;
  std::unique_ptr<Client> writer_;
  std::string unsent_;
  std::string asked_;     // by the reader
  std::string received_;  // by the reader
  std::string echoed_;    // to the writer, whose chat comes back to it
  std::size_t largest_backlog_ = 0;
};

TEST_F(WritePath, SlowReaderGetsEveryByteOfABacklogInOrder) {
  const std::string burst = chat_burst("first");
  write(burst);
  // A reader that falls behind at once, then reads a little each pass.
  run_until([&] { return echoed_.size() >= burst.size() / 2; }, 0);
  run_until([&] { return received_.size() >= burst.size(); }, kReadPerPass);
  EXPECT_GT(largest_backlog_, burst.size() / 2) << "the hub never held a backlog, so this shows nothing";
  EXPECT_TRUE(same_stream(received_, burst));
  EXPECT_TRUE(same_stream(echoed_, burst));
  EXPECT_EQ(backlog(), 0u);
}

TEST_F(WritePath, NewOutputQueuesBehindAnOlderBacklog) {
  const std::string burst = chat_burst("old");
  write(burst);
  // The reader reads nothing until the hub has read the whole burst.
  run_until([&] { return echoed_.size() >= burst.size(); }, 0);
  ASSERT_GT(backlog(), burst.size() / 2) << "the hub holds no backlog, so this shows nothing";
  // A broadcast and a reply of the hub's own, each in a later pass.
  const std::string newer = "<writer> newer|";
  write(newer);
  run_until([&] { return echoed_.size() >= burst.size() + newer.size(); }, 0);
  reader_->send("$Version|");
  h_.settle();
  ASSERT_GT(backlog(), burst.size() / 2) << "the backlog drained before the newer output came";
  const std::string expected = burst + newer + "$HubName TestTavrino|";
  run_until([&] { return received_.size() >= expected.size(); }, kReadPerPass);
  EXPECT_TRUE(same_stream(received_, expected));
}

TEST_F(WritePath, HubIdlesOnceTheBacklogHasDrained) {
  const std::string burst = chat_burst("idle");
  write(burst);
  run_until([&] { return received_.size() >= burst.size() && echoed_.size() >= burst.size(); }, kReadPerPass);
  ASSERT_GT(largest_backlog_, burst.size() / 2) << "the hub never held a backlog, so this shows nothing";
  ASSERT_EQ(received_.size(), burst.size());
  ASSERT_EQ(backlog(), 0u);
  // Write interest left on would wake every pass for a writable socket.
  int busy = 0;
  for (int i = 0; i < 20; ++i) busy += h_.hub().pass(0) == 0 ? 0 : 1;
  EXPECT_EQ(busy, 0) << "passes that found something to do with nothing queued and nothing sent";
}

// Three readers: the first cannot take a long line and starts waiting for
// room in the pass that relays it, which takes it out of the sockets written
// each pass. The others, the last joined included, must be written in that
// same pass: in a quiet room no later pass would come for them.
TEST_F(WritePath, AReaderThatStartsWaitingStepsNoOtherOver) {
  constexpr int kRoomy = 256 * 1024;
  auto last = h_.login("last", kRoomy);
  reader_->take();
  writer_->take();
  std::string line = "<writer> ";
  line.resize(60000, 'l');
  write(line + "|");
  // The hub reads a few KiB a pass: pass until the one that relays the line.
  const auto until = Clock::now() + kDeadline;
  bool relayed = false;
  for (int i = 0; i < kMaxPasses && !relayed && Clock::now() < until; ++i) {
    push(*writer_, unsent_);
    h_.hub().pass(2);
    relayed = h_.console().find(line) != std::string::npos;
  }
  ASSERT_TRUE(relayed);
  ASSERT_GT(backlog(), 0u) << "the first reader took the whole line, so this shows nothing";
  // No more passes: what arrives now was written in that one.
  std::string got;
  const auto read_until = Clock::now() + std::chrono::seconds(1);
  while (got.size() <= line.size() && Clock::now() < read_until) {
    pollfd ready{last->fd(), POLLIN, 0};
    ::poll(&ready, 1, 10);
    got += last->take();
  }
  EXPECT_TRUE(same_stream(got, line + "|"));
}

// A reader that asks for megabytes of answers at once and reads them slowly
// gets every one, whole and in order: the kernel holds little for it, so
// the hub's own queue must have room for what it asked.
TEST_F(WritePath, AReaderThatAsksFasterThanItReadsGetsEveryAnswer) {
  const std::string info = "$MyINFO $ALL writer " + std::string(20000, 'i') + "$ $$$0$|";
  write(info);
  run_until([&] { return received_.size() >= info.size(); }, kReadPerPass);
  ASSERT_TRUE(same_stream(received_, info));
  // 240 answers of 20 KB, 4.8 MB; twenty requests fill one read.
  constexpr int kAsks = 240;
  std::string request = "$GetINFO writer reader ";
  request.resize(200, 'p');
  request += "|";
  std::string expected = info;
  for (int i = 0; i < kAsks; ++i) {
    ask(request);
    expected += info;
  }
  run_until([&] { return received_.size() >= expected.size(); }, kLargestRead);
  EXPECT_NE(h_.hub().users().find_nick("reader"), nullptr) << "the hub closed the reader";
  EXPECT_GT(largest_backlog_, expected.size() / 2) << "the answers never waited, so this shows nothing";
  EXPECT_TRUE(same_stream(received_, expected));
}

}  // namespace
}  // namespace tavrino::testing
