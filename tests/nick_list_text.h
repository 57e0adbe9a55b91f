#pragma once

#include <string>

#include "hub/user_list.h"
#include "net/text_block.h"

namespace tavrino::testing {

// The nick list as users would send it now, as one string: what a test
// compares with the list it expects.
inline std::string nick_list_text(UserList& users) {
  std::string text;
  users.for_each_nick_list_piece([&text](const TextRef& piece) {
    if (piece.length > 0) text += piece.view();
  });
  return text;
}

}  // namespace tavrino::testing
