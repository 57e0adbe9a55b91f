// The nick list of a big room, kept in groups: after any arrivals, logins and
// departures it must read exactly as one built whole, and asking again after
// one change must cost that change's group, not a new copy of the list.

#include <sys/eventfd.h>

#include <gtest/gtest.h>

#include <cstdint>
#include <random>
#include <string>
#include <vector>

#include "harness.h"
#include "tests/nick_list_text.h"
#include "hub/user_list.h"
#include "net/connections.h"
#include "net/poller.h"

namespace tavrino {
namespace {

// Users here are never read or written: an eventfd is a handle the poller
// takes, one descriptor per user.
class BigRoom : public ::testing::Test {
 protected:
  void SetUp() override {
    if (testing::allow_descriptors(kDescriptors) < kDescriptors) GTEST_SKIP() << "needs " << kDescriptors << " descriptors";
  }

  std::uint64_t arrive() {
    int handle = eventfd(0, EFD_CLOEXEC | EFD_NONBLOCK);
    EXPECT_GE(handle, 0);
    User& user = users_.append(handle, {});
    order_.push_back(user.id());
    return user.id();
  }

  void log_in(std::uint64_t id) { users_.set_nick(*users_.find(id), "n" + std::to_string(id)); }

  void leave(std::size_t index) {
    connections_.abort(*users_.find(order_[index])->connection);
    users_.sweep_closed();
    order_.erase(order_.begin() + static_cast<std::ptrdiff_t>(index));
  }

  // The list as one built whole, from the users in arrival order.
  std::string whole() {
    std::string list = "$NickList ";
    for (std::size_t i = 0; i < order_.size(); ++i) {
      if (i > 0) list += "$$";
      list += users_.find(order_[i])->nick();
    }
    return list + "|";
  }

  static constexpr std::size_t kDescriptors = 4096;
  Poller poller_;
  Connections connections_{poller_};
  testing::CapturedConsole console_;
  UserList users_{connections_, console_.console()};
  std::vector<std::uint64_t> order_;
};

TEST_F(BigRoom, ReadsAsOneWholeAfterAnyArrivalsLoginsAndDepartures) {
  std::mt19937 random(7);
  for (int i = 0; i < 1500; ++i) arrive();
  ASSERT_EQ(testing::nick_list_text(users_), whole());
  for (int step = 0; step < 4000; ++step) {
    const std::size_t index = random() % order_.size();
    switch (random() % 4) {
      case 0: arrive(); break;
      case 1:
        if (users_.find(order_[index])->nick().empty()) log_in(order_[index]);
        break;
      default:
        if (order_.size() > 1) leave(index);
    }
    if (step % 97 == 0) {
      ASSERT_EQ(testing::nick_list_text(users_), whole()) << "step " << step;
    }
  }
  // Nine in ten leave from the middle on, so that groups shrink next to
  // shrunken groups and join up; then whole stretches from the front.
  for (int i = 0; i < 700; ++i) log_in(arrive());
  for (std::size_t at = order_.size() / 3; at < order_.size(); ++at) {
    for (int k = 0; k < 9 && at < order_.size(); ++k) {
      leave(at);
      // Asked for after each, so that every group a join takes in is fresh.
      ASSERT_EQ(testing::nick_list_text(users_), whole()) << "after a departure at " << at;
    }
  }
  while (order_.size() > 40) {
    leave(order_.size() > 200 ? 3 : 0);
    ASSERT_EQ(testing::nick_list_text(users_), whole()) << "with " << order_.size() << " left";
  }
  for (int i = 0; i < 700; ++i) log_in(arrive());
  EXPECT_EQ(testing::nick_list_text(users_), whole());
  // Old groups nobody holds are gone: the store keeps about one list.
  EXPECT_LT(connections_.held_bytes(), whole().size() + 128 * 1024);
}

// The index by nick finds every holder and nothing else through arrivals,
// logins, renames, departures and the shrinking of a quiet room: its table
// moves users back into the gaps that others leave.
TEST_F(BigRoom, TheNickIndexFindsEveryHolderAndNoFormerNick) {
  std::mt19937 random(11);
  std::vector<std::string> former;
  auto check = [&](int step) {
    for (std::uint64_t id : order_) {
      User* user = users_.find(id);
      if (!user->logged_in()) continue;
      ASSERT_EQ(users_.find_nick(user->nick()), user) << "step " << step << ": " << user->nick();
    }
    for (const std::string& nick : former) {
      User* holder = users_.find_nick(nick);
      ASSERT_TRUE(holder == nullptr || holder->nick() == nick) << "step " << step << ": " << nick;
    }
  };
  for (int i = 0; i < 200; ++i) arrive();
  for (int step = 0; step < 6000; ++step) {
    const std::size_t index = random() % order_.size();
    User& user = *users_.find(order_[index]);
    switch (random() % 5) {
      case 0: arrive(); break;
      case 1:
      case 2:
        if (user.logged_in()) former.push_back(user.nick());
      {
        // As a login would: a nick someone holds is not given.
        const std::string nick = "n" + std::to_string(random() % 5000);
        users_.set_nick(user, users_.nick_taken(nick) ? "u" + std::to_string(step) : nick);
        break;
      }
      default:
        if (user.logged_in()) former.push_back(user.nick());
        if (order_.size() > 1) leave(index);
    }
    if (step % 50 == 0) check(step);
    if (step % 1000 == 999) users_.shrink_to_fit();
  }
  check(-1);
  while (order_.size() > 1) leave(0);
  users_.shrink_to_fit();
  check(-2);
}

TEST_F(BigRoom, AskingAgainAfterOneArrivalCostsItsPartNotACopy) {
  for (int i = 0; i < 3000; ++i) log_in(arrive());
  // A queue that has not read its answer yet keeps that list alive.
  int handle = eventfd(0, EFD_CLOEXEC | EFD_NONBLOCK);
  ASSERT_GE(handle, 0);
  User& asker = users_.append(handle, {});
  order_.push_back(asker.id());
  users_.send_nick_list(*asker.connection);
  const std::size_t list = whole().size();
  ASSERT_GT(connections_.queued_bytes(*asker.connection), list - 1);
  const std::size_t before = connections_.held_bytes();
  log_in(arrive());
  EXPECT_EQ(testing::nick_list_text(users_), whole());
  EXPECT_LT(connections_.held_bytes() - before, list / 4) << "a change built the whole list again";
}

}  // namespace
}  // namespace tavrino
