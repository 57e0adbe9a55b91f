#pragma once

#include <cstddef>
#include <cstdint>
#include <functional>
#include <memory>
#include <queue>
#include <string>
#include <string_view>
#include <vector>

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
  std::string_view store(std::string_view text);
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
  struct Block {
    std::unique_ptr<char[]> bytes;
    std::size_t size;
    std::size_t used;
  };

  Poller& poller_;
  std::vector<Block> blocks_;
  std::size_t current_ = 0;  // the block new texts go into
  std::vector<std::shared_ptr<const std::string>> held_;
  std::vector<Socket*> dirty_;
  std::priority_queue<std::uint64_t, std::vector<std::uint64_t>, std::greater<>> closed_;
};

}  // namespace tavrino
