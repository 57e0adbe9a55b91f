#include "hub/printable.h"

#include <algorithm>

namespace tavrino {

namespace {
bool is_control(char c) {
  auto byte = static_cast<unsigned char>(c);
  return byte < 0x20 || byte == 0x7f;
}
}  // namespace

std::string printable(std::string_view client_bytes) {
  static constexpr char kHex[] = "0123456789abcdef";
  std::string shown;
  shown.reserve(client_bytes.size());
  // Runs of ordinary bytes are copied whole: chat lines seldom hold a control byte.
  auto at = client_bytes.begin();
  while (at != client_bytes.end()) {
    auto control = std::find_if(at, client_bytes.end(), is_control);
    shown.append(at, control);
    if (control == client_bytes.end()) break;
    auto byte = static_cast<unsigned char>(*control);
    shown += "\\x";
    shown += kHex[byte >> 4];
    shown += kHex[byte & 0xf];
    at = control + 1;
  }
  return shown;
}

}  // namespace tavrino
