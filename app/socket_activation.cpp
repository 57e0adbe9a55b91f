/*
 * Reads the LISTEN_* variables into one count, where 0 means nothing was passed to this process
 * and -1 means a bad count, and then removes them.
 */
#include "app/socket_activation.h"

#include <unistd.h>

#include <charconv>
#include <cstdlib>
#include <string_view>

namespace tavrino {

namespace {
// A whole decimal number, or -1.
long long number(const char* text) {
  if (text == nullptr) return -1;
  std::string_view digits(text);
  long long value = -1;
  auto [end, error] = std::from_chars(digits.data(), digits.data() + digits.size(), value);
  // from_chars stops at the first character it cannot use, so the end check is what turns "3x"
  // into -1 instead of 3.
  if (error != std::errc() || end != digits.data() + digits.size() || value < 0) return -1;
  return value;
}
}  // namespace

int take_passed_handles() {
  const char* pid = std::getenv("LISTEN_PID");
  const char* fds = std::getenv("LISTEN_FDS");
  int passed = 0;
  if (pid != nullptr && number(pid) == static_cast<long long>(getpid())) {
    long long count = number(fds);
    passed = count < 0 || count > 1024 ? -1 : static_cast<int>(count);
  }
  unsetenv("LISTEN_PID");
  unsetenv("LISTEN_FDS");
  unsetenv("LISTEN_FDNAMES");
  return passed;
}

}  // namespace tavrino
