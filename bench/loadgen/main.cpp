/*
 * Runs the benchmark from options to report. The options are parsed first, then the descriptor
 * limit is raised and checked against the number of users, and only then do the scenarios run and
 * their result go out as a row and a CSV file. The exit status sums it up: 64 for bad options, 1
 * for a failure, 2 for a timeout, 3 for losses or errors.
 */
#include <sys/resource.h>

#include <csignal>
#include <cstdio>
#include <exception>
#include <stdexcept>

#include "measure/hub_probe.h"
#include "options.h"
#include "report.h"
#include "scenarios/scenarios.h"

namespace {

// Every simulated user is a descriptor; take all the hard limit allows.
void raise_descriptor_limit() {
  rlimit limit{};
  if (getrlimit(RLIMIT_NOFILE, &limit) != 0) return;
  limit.rlim_cur = limit.rlim_max;
  setrlimit(RLIMIT_NOFILE, &limit);
}

}  // namespace

int main(int argc, char** argv) {
  using namespace tavrino::bench;
  std::signal(SIGPIPE, SIG_IGN);
  Options options;
  try {
    options = Options::parse(argc, argv);
  } catch (const std::invalid_argument& error) {
    // An exception with empty text asks for the usage alone and ends with status 0.
    if (error.what()[0] != '\0') std::fprintf(stderr, "tavrino_bench: %s\n", error.what());
    std::fputs(Options::usage(), stderr);
    return error.what()[0] == '\0' ? 0 : 64;
  }
  raise_descriptor_limit();
  rlimit limit{};
  getrlimit(RLIMIT_NOFILE, &limit);
  // Checks the limit now in force, as raising it may have failed: 1000 users need at least 1064.
  if (limit.rlim_cur < options.users + 64) {
    std::fprintf(stderr, "tavrino_bench: descriptor limit %llu is below %u users\n",
                 static_cast<unsigned long long>(limit.rlim_cur), options.users);
    return 1;
  }
  try {
    const HubProbe probe(options.hub_pid);
    Scenarios scenarios(options, probe);
    const Result result = scenarios.run();
    Report::print_row(result);
    if (!Report::write_csv(result, options.csv)) {
      std::fprintf(stderr, "tavrino_bench: cannot write %s\n", options.csv.c_str());
      return 1;
    }
    if (result.timed_out) return 2;
    return result.lost > 0 || result.errors > 0 ? 3 : 0;
  } catch (const std::exception& error) {
    std::fprintf(stderr, "tavrino_bench: %s\n", error.what());
    return 1;
  }
}
