#pragma once

#include <cstddef>
#include <string>

namespace tavrino {

// What a std::string holds inside itself before it takes heap for its bytes.
inline std::size_t string_inside() {
  static const std::size_t inside = std::string().capacity();
  return inside;
}

// What a std::string of capacity takes from the heap: nothing while its
// bytes fit inside it, all of its capacity once they do not.
inline std::size_t string_heap(std::size_t capacity) { return capacity > string_inside() ? capacity : 0; }

}  // namespace tavrino
