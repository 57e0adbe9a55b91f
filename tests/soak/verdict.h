#pragma once

// How a soak test reports what went wrong: a count of failures and a line
// for each of the first ones.

#include <string>
#include <string_view>

namespace tavrino::soak {

// Failures so far.
int failures();
// Counts a failure and prints it (only the first 40 are printed).
void fail(const std::string& what);
void check(bool ok, const std::string& what);
// bytes for a report line: at most 160 of them, control bytes and bytes
// past ASCII as \xhh.
std::string shown(std::string_view bytes);

}  // namespace tavrino::soak
