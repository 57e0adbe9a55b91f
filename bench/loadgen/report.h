#pragma once

#include <string>

#include "result.h"

namespace tavrino::bench {

// Prints a Result as an aligned table row on stdout and as a CSV line, either
// to stdout or appended to a file that gets the header when it is new.
class Report {
 public:
  static void print_row(const Result& result);
  // Returns false when the file cannot be written.
  static bool write_csv(const Result& result, const std::string& path);
  static const char* csv_header();
};

}  // namespace tavrino::bench
