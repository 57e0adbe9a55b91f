#include "hub/hub.h"

#include <algorithm>
#include <optional>

#include "hub/intake.h"
#include "hub/user.h"

namespace tavrino {

Hub::Hub(Console& console, const Limits& limits) : connections_(poller_, limits), users_(connections_, console) {}

std::size_t Hub::pass(int max_wait_ms, const Now& now, const Admit& admit) {
  // A closed user waiting for its sweep is work: don't sleep on it.
  const bool sweep_due = connections_.has_closed();
  int wait_ms = sweep_due ? 0 : max_wait_ms;
  // The clock is read only while something waits on it, or once there is
  // something to do.
  std::optional<Clock::time_point> at;
  if (std::optional<Clock::time_point> deadline = connections_.next_deadline()) {
    at = now();
    wait_until(wait_ms, *deadline, *at);
  }
  const std::span<const Poller::Event> events = poller_.wait(wait_ms);
  if (!events.empty() || at || sweep_due) at = now();
  ready_.clear();
  others_.clear();
  for (const Poller::Event& event : events) {
    std::uint64_t input = 0;
    if (!connections_.take_event(event, *at, input)) {
      others_.push_back(event);
    } else if (input != 0) {
      if (User* user = users_.find(input)) ready_.push_back(user);
    }
  }
  handles_.clear();
  admit(others_, handles_);
  if (!at && !handles_.empty()) at = now();
  // What ends on time ends now, so the sweep of this pass takes it.
  if (at) connections_.expire(*at);
  newcomers_.clear();
  for (int handle : handles_) newcomers_.push_back(&users_.append(handle, *at));
  // Ids grow along the list, so this is list order; the newcomers come
  // after everyone, in order of arrival.
  std::sort(ready_.begin(), ready_.end(), [](const User* a, const User* b) { return a->id() < b->id(); });
  poll_all(users_, ready_);
  poll_all(users_, newcomers_);
  users_.sweep_closed();
  connections_.flush();
  return events.size() + (sweep_due ? 1 : 0) + handles_.size();
}

void Hub::shrink() {
  poller_.shrink_batch();
  connections_.shrink_lists();
  connections_.drop_spare_blocks();
  users_.shrink_to_fit();
  std::vector<Poller::Event>().swap(others_);
  std::vector<int>().swap(handles_);
  std::vector<User*>().swap(ready_);
  std::vector<User*>().swap(newcomers_);
}

}  // namespace tavrino
