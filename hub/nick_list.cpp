#include "hub/nick_list.h"

#include <algorithm>
#include <string>
#include <string_view>

#include "hub/user.h"
#include "net/connections.h"

namespace tavrino {

namespace {
constexpr std::string_view kPrefix = "$NickList ";
// Users per group: a few KiB of text. Smaller groups make each change
// cheaper but each answer more pieces.
constexpr std::uint32_t kGroupSize = 512;
// A group that has shrunk below this joins a neighbour, so that departures
// over a long run do not leave many small groups.
constexpr std::uint32_t kGroupLeast = kGroupSize / 4;
}  // namespace

NickList::NickList(Connections& connections)
    : connections_(connections), prefix_(connections.share_alone(kPrefix)), end_(connections.share_alone("|")) {}

std::vector<NickList::Group>::iterator NickList::group_of(std::uint64_t id) {
  auto after = std::upper_bound(groups_.begin(), groups_.end(), id,
                                [](std::uint64_t wanted, const Group& group) { return wanted < group.first; });
  return after - 1;
}

void NickList::joined(std::uint64_t id) {
  // Ids ascend, so a newcomer goes at the end.
  if (groups_.empty() || groups_.back().count >= kGroupSize) {
    groups_.push_back(Group{id, 0, true, {}});
  }
  ++groups_.back().count;
  groups_.back().stale = true;
}

void NickList::changed(std::uint64_t id) {
  if (groups_.empty() || id < groups_.front().first) return;
  group_of(id)->stale = true;
}

void NickList::left(std::uint64_t id) {
  if (groups_.empty() || id < groups_.front().first) return;
  auto group = group_of(id);
  group->stale = true;
  if (--group->count == 0) {
    // The one before now reaches up to the next; it has nobody new.
    groups_.erase(group);
    return;
  }
  if (group->count >= kGroupLeast) return;
  if (group != groups_.begin() && (group - 1)->count + group->count <= kGroupSize) {
    (group - 1)->count += group->count;
    (group - 1)->stale = true;
    groups_.erase(group);
  } else if (group + 1 != groups_.end() && group->count + (group + 1)->count <= kGroupSize) {
    group->count += (group + 1)->count;
    groups_.erase(group + 1);
  }
}

void NickList::rebuild(std::size_t index, const Users& users) {
  Group& group = groups_[index];
  const std::uint64_t end = index + 1 < groups_.size() ? groups_[index + 1].first : UINT64_MAX;
  auto from = std::lower_bound(users.begin(), users.end(), group.first,
                               [](const std::unique_ptr<User>& user, std::uint64_t wanted) { return user->id() < wanted; });
  auto to = from;
  std::size_t size = 0;
  for (; to != users.end() && (*to)->id() < end; ++to) size += kSeparator.size() + (*to)->nick().size();
  // Queues that still hold the old text keep it alive themselves.
  group.text.reset();
  group.text = connections_.share_built(size, [from, to](char* out) {
    char* at = out;
    for (auto user = from; user != to; ++user) {
      at = std::copy(kSeparator.begin(), kSeparator.end(), at);
      const std::string& nick = (*user)->nick();
      at = std::copy(nick.begin(), nick.end(), at);
    }
    return static_cast<std::size_t>(at - out);
  });
  group.stale = false;
}

}  // namespace tavrino
