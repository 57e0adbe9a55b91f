#pragma once

// How a soak test reports what went wrong: a count of failures and a line
// for each of the first ones. Some failures leave a run nothing to learn
// (a client got a wrong line, so every later wait would only time out): those
// stop it, and the test ends within seconds with that line.

#include <string>
#include <string_view>

namespace tavrino::soak {

// Failures so far.
int failures();
// Counts a failure and prints it (only the first 40 are printed).
void fail(const std::string& what);
void check(bool ok, const std::string& what);
// A failure after which the run stops: the first one is counted and printed,
// later ones are the same fault seen again and are left out.
void fail_and_stop(const std::string& what);
// True once fail_and_stop was called; every wait then ends at once.
bool stopped();
// bytes for a report line: at most 160 of them, control bytes and bytes
// past ASCII as \xhh.
std::string shown(std::string_view bytes);

}  // namespace tavrino::soak
