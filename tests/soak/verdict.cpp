/*
 * Keeps the soak's verdict in two file-wide variables: a failure count that only grows and a stop
 * flag that is never cleared.
 */
#include "tests/soak/verdict.h"

#include <cstdio>

namespace tavrino::soak {

namespace {
int failure_count = 0;
bool stop_asked = false;
}  // namespace

int failures() { return failure_count; }

void fail(const std::string& what) {
  // Counting goes on after printing ends, so failures() stays exact.
  if (failure_count++ < 40) std::printf("FAIL: %s\n", what.c_str());
  std::fflush(stdout);
}

void check(bool ok, const std::string& what) {
  if (!ok) fail(what);
}

void fail_and_stop(const std::string& what) {
  if (stop_asked) return;
  stop_asked = true;
  fail(what);
}

bool stopped() { return stop_asked; }

std::string shown(std::string_view bytes) {
  std::string out;
  for (char c : bytes.substr(0, 160)) {
    auto b = static_cast<unsigned char>(c);
    if (b < 0x20 || b >= 0x7f) {
      // Byte 0x05 becomes \x05: four characters and a null, within the eight.
      char hex[8];
      std::snprintf(hex, sizeof hex, "\\x%02x", b);
      out += hex;
    } else {
      out += c;
    }
  }
  return bytes.size() > 160 ? out + "..." : out;
}

}  // namespace tavrino::soak
