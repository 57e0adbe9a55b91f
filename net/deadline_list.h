#pragma once

#include <algorithm>
#include <chrono>
#include <list>
#include <optional>
#include <unordered_map>

namespace tavrino {

// Keys that each have a deadline a fixed time after they were last
// started: since every deadline is that same time away, starting one puts it
// last, and the list stays in order of expiry without sorting. Starting,
// restarting and stopping cost O(1); so does finding the next expiry, and a
// pass in which nothing expires touches nothing else.
template <typename Key>
class DeadlineList {
 public:
  using Clock = std::chrono::steady_clock;

  explicit DeadlineList(Clock::duration timeout) : timeout_(timeout) {}
  DeadlineList(const DeadlineList&) = delete;
  DeadlineList& operator=(const DeadlineList&) = delete;

  // key's deadline is now + the timeout, whether it had one or not.
  void start(const Key& key, Clock::time_point now) {
    stop(key);
    order_.push_back({key, now + timeout_});
    where_.emplace(key, std::prev(order_.end()));
  }
  // key has no deadline (any more).
  void stop(const Key& key) {
    auto at = where_.find(key);
    if (at == where_.end()) return;
    order_.erase(at->second);
    where_.erase(at);
  }
  // The earliest deadline; none when no key has one.
  std::optional<Clock::time_point> next() const {
    if (order_.empty()) return std::nullopt;
    return order_.front().at;
  }
  // A key whose deadline is past at now, taken off the list: the earliest
  // first. None when no deadline is past.
  std::optional<Key> take_expired(Clock::time_point now) {
    if (order_.empty() || order_.front().at > now) return std::nullopt;
    Key key = order_.front().key;
    where_.erase(key);
    order_.pop_front();
    return key;
  }
  std::size_t size() const { return order_.size(); }

 private:
  struct Entry {
    Key key;
    Clock::time_point at;
  };

  Clock::duration timeout_;
  std::list<Entry> order_;  // earliest deadline first
  std::unordered_map<Key, typename std::list<Entry>::iterator> where_;
};

// The earlier of two deadlines, either of which may be none.
inline std::optional<std::chrono::steady_clock::time_point> earliest(std::optional<std::chrono::steady_clock::time_point> a,
                                                                     std::optional<std::chrono::steady_clock::time_point> b) {
  if (!a || !b) return a ? a : b;
  return std::min(*a, *b);
}

}  // namespace tavrino
