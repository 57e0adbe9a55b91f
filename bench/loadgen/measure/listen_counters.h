#pragma once

#include <cstdint>

namespace tavrino::bench {

// The kernel's count of connection attempts a listener dropped, mostly because
// its accept queue was full (TcpExt ListenDrops, which includes the overflows;
// machine-wide). A login storm that grows it waited on SYN retransmits.
class ListenCounters {
 public:
  static std::int64_t read_drops();
};

}  // namespace tavrino::bench
