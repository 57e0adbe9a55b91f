// The index by nick on its own: what a lookup costs whatever the nicks, and
// a table that stays small and correct through any run of inserts and erases.

#include "hub/nick_index.h"

#include <sys/eventfd.h>

#include <gtest/gtest.h>

#include <algorithm>
#include <cstdint>
#include <functional>
#include <random>
#include <string>
#include <string_view>
#include <unordered_set>
#include <vector>

#include "harness.h"
#include "hub/user_list.h"
#include "net/connections.h"
#include "net/poller.h"

namespace tavrino {
namespace {

constexpr std::size_t kUsers = 2000;
// Lookups of nicks nobody holds, as a flood of $GetINFO would make.
constexpr std::size_t kAbsent = 1000;

// Users to put in an index of the test's own; the list only names them (an
// eventfd is a handle the poller takes, one descriptor a user).
class Crowd : public ::testing::Test {
 protected:
  void SetUp() override {
    constexpr std::size_t kDescriptors = kUsers + 256;
    if (testing::allow_descriptors(kDescriptors) < kDescriptors) GTEST_SKIP() << "needs " << kDescriptors << " descriptors";
    for (std::size_t i = 0; i < kUsers; ++i) {
      int handle = eventfd(0, EFD_CLOEXEC | EFD_NONBLOCK);
      ASSERT_GE(handle, 0);
      crowd_.push_back(&users_.append(handle, {}));
    }
  }

  // Gives the users the first kUsers of nicks.
  void name(const std::vector<std::string>& nicks) {
    for (std::size_t i = 0; i < kUsers; ++i) users_.set_nick(*crowd_[i], nicks[i]);
  }

  Poller poller_;
  Connections connections_{poller_};
  testing::CapturedConsole console_;
  UserList users_{connections_, console_.console()};
  std::vector<User*> crowd_;
};

// Nicks whose std::hash shares its low kSharedBits with that of "c0". That
// hash's seed is fixed, so anyone can search for such nicks offline, as this
// does: a table of up to 2^kSharedBits slots hashed with it puts them all in
// one run, and a lookup of an absent one walks all of it.
constexpr int kSharedBits = 12;
std::vector<std::string> nicks_colliding_under_a_fixed_hash(std::size_t count) {
  const std::hash<std::string_view> fixed;
  const std::size_t mask = (std::size_t{1} << kSharedBits) - 1;
  const std::size_t wanted = fixed("c0") & mask;
  std::vector<std::string> nicks;
  // About 2^kSharedBits tries a nick; four times that is plenty.
  const std::uint64_t tries = (std::uint64_t{count} << kSharedBits) * 4;
  for (std::uint64_t i = 0; i < tries && nicks.size() < count; ++i) {
    std::string nick = "c" + std::to_string(i);
    if ((fixed(nick) & mask) == wanted) nicks.push_back(nick);
  }
  return nicks;
}

std::vector<std::string> random_nicks(std::size_t count) {
  std::mt19937 random(5);
  std::unordered_set<std::string> seen;
  std::vector<std::string> nicks;
  for (std::size_t i = 0; i < count * 2 && nicks.size() < count; ++i) {
    std::string nick(4 + random() % 9, ' ');
    for (char& c : nick) c = "abcdefghijklmnopqrstuvwxyz0123456789"[random() % 36];
    if (seen.insert(nick).second) nicks.push_back(nick);
  }
  return nicks;
}

struct Cost {
  double present;  // slots read, on average, to find a nick the index holds
  double absent;   // to find that it holds no such nick
};

TEST_F(Crowd, NicksThatCollideUnderAFixedHashCostNoMoreToLookUpThanRandomOnes) {
  auto cost_of = [this](const std::vector<std::string>& nicks) {
    EXPECT_EQ(nicks.size(), kUsers + kAbsent);
    name(nicks);
    NickIndex index;
    for (User* user : crowd_) index.insert(*user);
    Cost cost{0, 0};
    for (std::size_t i = 0; i < kUsers; ++i) {
      EXPECT_EQ(index.find(nicks[i]), crowd_[i]);
      cost.present += static_cast<double>(index.probes_to_find(nicks[i]));
    }
    for (std::size_t i = kUsers; i < nicks.size(); ++i) {
      EXPECT_EQ(index.find(nicks[i]), nullptr);
      cost.absent += static_cast<double>(index.probes_to_find(nicks[i]));
    }
    cost.present /= kUsers;
    cost.absent /= kAbsent;
    return cost;
  };
  const std::vector<std::string> colliding = nicks_colliding_under_a_fixed_hash(kUsers + kAbsent);
  ASSERT_EQ(colliding.size(), kUsers + kAbsent);
  const Cost chosen = cost_of(colliding);
  const Cost random = cost_of(random_nicks(kUsers + kAbsent));
  // Both are the same draw of a keyed hash; the margin covers its spread. A
  // fixed hash would read hundreds of slots for each colliding nick.
  EXPECT_LE(chosen.present, 1.5 * random.present) << "random nicks: " << random.present;
  EXPECT_LE(chosen.absent, 1.5 * random.absent) << "random nicks: " << random.absent;
}

// Inserts and erases in random order, the count rising and falling in waves
// across many sizes of table, with a shrink after each fall: every present
// nick is found, and no absent one. The table is at most three quarters
// full and grows one power of two at a time, so it never holds more than
// twice the slots its largest crowd since the last shrink needed.
TEST_F(Crowd, FindsEveryPresentNickAndNoAbsentOneThroughInsertsAndErasesInAnyOrder) {
  std::vector<std::string> nicks;
  for (std::size_t i = 0; i < kUsers; ++i) nicks.push_back("n" + std::to_string(i));
  name(nicks);
  NickIndex index;
  std::vector<bool> present(kUsers, false);
  std::size_t count = 0;
  std::size_t peak = 0;
  auto check_all = [&](int step) {
    for (std::size_t i = 0; i < kUsers; ++i) {
      ASSERT_EQ(index.find(nicks[i]), present[i] ? crowd_[i] : nullptr) << "step " << step << ": " << nicks[i];
    }
    EXPECT_EQ(index.find("n" + std::to_string(kUsers)), nullptr);
  };
  auto check_size = [&](int step) {
    const std::size_t slots = index.capacity();
    EXPECT_LE(4 * count, 3 * slots) << "step " << step << ": over three quarters full";
    // Half the table could not have held the peak with a slot to spare past
    // three quarters: it grew by one power of two.
    EXPECT_TRUE(slots <= 16 || peak + peak / 3 + 1 > slots / 2) << "step " << step << ": " << slots << " slots for " << peak;
  };
  std::mt19937 random(11);
  constexpr int kWave = 3000;
  for (int step = 0; step < 6 * kWave; ++step) {
    const bool rising = step / kWave % 2 == 0;
    const std::size_t i = random() % kUsers;
    // Rising, four in five steps insert where they can; falling, four in five erase.
    const bool wants_in = (random() % 5 != 0) == rising;
    if (wants_in != present[i]) {
      if (present[i]) {
        index.erase(*crowd_[i]);
        --count;
      } else {
        index.insert(*crowd_[i]);
        peak = std::max(peak, ++count);
      }
      present[i] = !present[i];
      ASSERT_EQ(index.find(nicks[i]), present[i] ? crowd_[i] : nullptr) << "step " << step << ": " << nicks[i];
    }
    check_size(step);
    if (step % 250 == 0) check_all(step);
    if (step % kWave == kWave - 1 && !rising) {
      index.shrink_to_fit();
      peak = count;
      check_size(step);
      check_all(step);
    }
  }
  std::vector<std::size_t> order(kUsers);
  for (std::size_t i = 0; i < kUsers; ++i) order[i] = i;
  std::shuffle(order.begin(), order.end(), random);
  for (std::size_t i : order) {
    if (!present[i]) continue;
    index.erase(*crowd_[i]);
    present[i] = false;
    ASSERT_EQ(index.find(nicks[i]), nullptr);
  }
  check_all(-1);
  index.shrink_to_fit();
  EXPECT_EQ(index.capacity(), 0u);
}

}  // namespace
}  // namespace tavrino
