#pragma once

#include <string>
#include <string_view>

namespace tavrino {

// Client bytes as the console may show them: control bytes (0x00-0x1F, 0x7F)
// become \xHH, so a client can neither forge console lines nor drive the
// operator's terminal. Every other byte is kept as it is.
std::string printable(std::string_view client_bytes);

}  // namespace tavrino
