#include "measure/listen_counters.h"

#include <fstream>
#include <sstream>
#include <string>
#include <vector>

namespace tavrino::bench {

std::int64_t ListenCounters::read_drops() {
  std::ifstream in("/proc/net/netstat");
  std::string names;
  std::string values;
  // The file pairs a header line with a value line for each group.
  while (std::getline(in, names) && std::getline(in, values)) {
    if (names.rfind("TcpExt:", 0) != 0) continue;
    std::istringstream n(names);
    std::istringstream v(values);
    std::string name;
    std::string value;
    std::int64_t total = 0;
    while (n >> name && v >> value) {
      if (name == "ListenDrops") total += std::stoll(value);
    }
    return total;
  }
  return -1;
}

}  // namespace tavrino::bench
