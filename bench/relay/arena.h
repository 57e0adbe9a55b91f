#pragma once

#include <sys/mman.h>

#include <cstddef>
#include <cstdio>
#include <cstdlib>
#include <cstring>
#include <string_view>

namespace tavrino::relay {

// Bytes that never move until reset(): one large reservation the kernel backs
// page by page as it is written, so appending is a bounds check and a memcpy,
// and a pointer handed out stays good for the whole pass.
class Arena {
 public:
  Arena() {
    void* bytes = mmap(nullptr, kReserve, PROT_READ | PROT_WRITE, MAP_PRIVATE | MAP_ANONYMOUS | MAP_NORESERVE, -1, 0);
    if (bytes == MAP_FAILED) {
      std::perror("bare_relay: mmap");
      std::exit(1);
    }
    base_ = static_cast<char*>(bytes);
  }
  ~Arena() { munmap(base_, kReserve); }
  Arena(const Arena&) = delete;
  Arena& operator=(const Arena&) = delete;

  char* base() const { return base_; }
  char* end() const { return base_ + used_; }
  std::size_t size() const { return used_; }

  void append(std::string_view text) {
    if (used_ + text.size() > kReserve) {
      std::fputs("bare_relay: a pass outgrew its arena\n", stderr);
      std::abort();
    }
    std::memcpy(base_ + used_, text.data(), text.size());
    used_ += text.size();
  }

  // Moves [from, size()) to the front and forgets the rest.
  void keep_from(std::size_t from) {
    std::memmove(base_, base_ + from, used_ - from);
    used_ -= from;
  }

  // Forgets everything. Pages a big pass touched are given back, so an idle
  // relay holds only what a busy moment of ordinary size needs.
  void reset() {
    if (used_ > high_) high_ = used_;
    used_ = 0;
    if (high_ > kKeepResident) {
      madvise(base_ + kKeepResident, high_ - kKeepResident, MADV_DONTNEED);
      high_ = kKeepResident;
    }
  }

 private:
  static constexpr std::size_t kReserve = std::size_t{1} << 36;  // address space only
  static constexpr std::size_t kKeepResident = 1 << 20;

  char* base_ = nullptr;
  std::size_t used_ = 0;
  std::size_t high_ = 0;
};

}  // namespace tavrino::relay
