#pragma once

#include <cstddef>
#include <cstdint>
#include <functional>
#include <memory>
#include <queue>
#include <string>
#include <string_view>
#include <vector>

#include "net/text_store.h"

namespace tavrino {

class Poller;
class Socket;

// What the connection sockets share within one pass of the loop: the bytes of
// every text sent in the pass (each stored once, however many queues hold it),
// the sockets that have output to write when the pass ends, and the ids of
// sockets that have closed and wait to be swept.
class PassIo {
 public:
  explicit PassIo(Poller& poller);
  ~PassIo();
  PassIo(const PassIo&) = delete;
  PassIo& operator=(const PassIo&) = delete;

  Poller& poller() { return poller_; }

  // Copies text into storage that stays put until flush_all() returns.
  std::string_view store(std::string_view text) { return directed_.store(text); }
  // The same, for a text many queues take. Such texts are kept apart from
  // the rest, so a queue's run of them stays one piece to write: in a login
  // storm each user takes hundreds of arrival notices per pass.
  std::string_view store_shared(std::string_view text) { return shared_.store(text); }
  // Keeps a text made elsewhere alive until flush_all() returns, so queues
  // may hold views of it without a copy.
  void hold(std::shared_ptr<const std::string> text);

  void mark_dirty(Socket& socket);
  void forget(Socket& socket);
  // Writes every dirty socket as far as it takes, then drops the pass's texts;
  // what a socket did not take it has copied into its own backlog by then.
  void flush_all();

  void note_closed(std::uint64_t id);
  bool has_closed() const { return !closed_.empty(); }
  // The smallest closed id, which is the first closed socket in arrival order.
  std::uint64_t take_first_closed();

 private:
  Poller& poller_;
  TextStore directed_;
  TextStore shared_;
  std::vector<std::shared_ptr<const std::string>> held_;
  std::vector<Socket*> dirty_;
  std::priority_queue<std::uint64_t, std::vector<std::uint64_t>, std::greater<>> closed_;
};

}  // namespace tavrino
