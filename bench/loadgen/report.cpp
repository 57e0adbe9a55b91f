#include "report.h"

#include <cstdio>
#include <string>

namespace tavrino::bench {

namespace {

// The 28 values must follow the names in csv_header() one for one; a new column goes into the
// header, the format and the arguments at the same position.
std::string csv_line(const Result& r) {
  char line[1024];
  std::snprintf(line, sizeof line,
                "%s,%s,%u,%u,%.0f,%.3f,%llu,%.0f,%.1f,%lld,%lld,%.1f,%.1f,%.1f,%.1f,%.1f,%lld,%lld,%.0f,%.3f,%lld,%lld,%.1f,%d,"
                "%lld,%lld,%lld,%lld",
                r.scenario.c_str(), r.target.c_str(), r.n, r.s, r.rate, r.duration_s,
                static_cast<unsigned long long>(r.delivered), r.lines_per_s, r.ops_per_s,
                static_cast<long long>(r.lost), static_cast<long long>(r.errors), r.p50_us, r.p99_us, r.max_us,
                r.hub_cpu_pct, r.cpu_ns_per_op, static_cast<long long>(r.rss_kib),
                static_cast<long long>(r.rss_base_kib), r.rss_per_user_b, r.drain_s,
                static_cast<long long>(r.listen_drops), static_cast<long long>(r.retries), r.bench_cpu_pct, r.timed_out ? 1 : 0,
                static_cast<long long>(r.rss_peak_kib), static_cast<long long>(r.rss_hwm_kib),
                static_cast<long long>(r.silent_closed), static_cast<long long>(r.tcp_peak_kib));
  return line;
}

}  // namespace

const char* Report::csv_header() {
  return "scenario,target,n,s,rate,duration_s,delivered,lines_per_s,ops_per_s,lost,errors,"
         "p50_us,p99_us,max_us,hub_cpu_pct,cpu_ns_per_op,rss_kib,rss_base_kib,rss_per_user_b,"
         "drain_s,listen_drops,retries,bench_cpu_pct,timed_out,rss_peak_kib,rss_hwm_kib,silent_closed,tcp_peak_kib";
}

void Report::print_row(const Result& r) {
  std::printf("%-6s %-8s %7s %5s %7s %8s %11s %11s %6s %6s %9s %9s %9s %7s %9s %9s %9s %8s\n", "scen", "target",
              "users", "send", "rate", "secs", "lines/s", "ops/s", "lost", "errs", "p50_us", "p99_us", "max_us",
              "cpu%", "ns/op", "rss_KiB", "B/user", "drain_s");
  std::printf("%-6s %-8s %7u %5u %7.0f %8.3f %11.0f %11.1f %6lld %6lld %9.1f %9.1f %9.1f %7.1f %9.1f %9lld %9.0f %8.3f%s\n",
              r.scenario.c_str(), r.target.c_str(), r.n, r.s, r.rate, r.duration_s, r.lines_per_s, r.ops_per_s,
              static_cast<long long>(r.lost), static_cast<long long>(r.errors), r.p50_us, r.p99_us, r.max_us,
              r.hub_cpu_pct, r.cpu_ns_per_op, static_cast<long long>(r.rss_kib), r.rss_per_user_b, r.drain_s,
              r.timed_out ? "  TIMED OUT" : "");
  if (r.listen_drops > 0) {
    std::printf("  note: the kernel dropped %lld connection attempts at the listener (accept queue full)\n",
                static_cast<long long>(r.listen_drops));
  }
  if (r.retries > 0) {
    std::printf("  note: %lld logins were retried after %s\n", static_cast<long long>(r.retries),
                "a connection got no $Lock in time");
  }
  if (r.rss_peak_kib >= 0) {
    std::printf("  server memory: peak %.1f MiB sampled, VmHWM %.1f MiB; kernel TCP buffers (whole machine) peak"
                " %.1f MiB\n",
                static_cast<double>(r.rss_peak_kib) / 1024.0, static_cast<double>(r.rss_hwm_kib) / 1024.0,
                static_cast<double>(r.tcp_peak_kib) / 1024.0);
  }
  if (r.silent_closed >= 0) {
    std::printf("  silent connections closed: %lld; private messages to them: %llu\n",
                static_cast<long long>(r.silent_closed), static_cast<unsigned long long>(r.flood_sent));
  }
  std::printf("  bench CPU %.0f%% of one core over the measured phase; %.1f MiB received in all\n", r.bench_cpu_pct,
              static_cast<double>(r.bytes_received) / (1024.0 * 1024.0));
  std::fflush(stdout);
}

bool Report::write_csv(const Result& r, const std::string& path) {
  if (path.empty()) {
    std::printf("%s\n%s\n", csv_header(), csv_line(r).c_str());
    std::fflush(stdout);
    return true;
  }
  std::FILE* file = std::fopen(path.c_str(), "a");
  if (file == nullptr) return false;
  // Before the first write, the position of a file opened with "a" is up to the C library, so the
  // seek makes ftell() give the size. Zero means a new or empty file, which gets the header.
  std::fseek(file, 0, SEEK_END);
  if (std::ftell(file) == 0) std::fprintf(file, "%s\n", csv_header());
  std::fprintf(file, "%s\n", csv_line(r).c_str());
  // Buffered lines may reach the file only now, so a write error can first show in this result.
  return std::fclose(file) == 0;
}

}  // namespace tavrino::bench
