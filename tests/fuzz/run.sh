#!/usr/bin/env bash
# Builds the libFuzzer target with clang and runs it for a bounded time from
# the seed corpus. Fails on any crash, leak, sanitizer report or hang; the
# input that caused it is left in build-fuzz/fuzz-artifacts/ (save it under
# tests/fuzz/regressions/ so every build replays it).
#
# Usage: tests/fuzz/run.sh [SECONDS]     (default 90)
#        tests/fuzz/run.sh --check       (can this machine fuzz? no build)
# Exit: 0 done, 1 a failure, 77 skipped (no clang or no libFuzzer runtime),
# with one "SKIPPED: reason" line.
set -euo pipefail
root="$(cd "$(dirname "$0")/../.." && pwd)"
build="$root/build-fuzz"
here="$root/tests/fuzz"

compiler="$(command -v clang++ || command -v clang++-14 || true)"
if [ -z "$compiler" ]; then
  echo "SKIPPED: fuzzing needs clang++, which is not installed (Debian: clang libclang-rt-dev)"
  exit 77
fi
# clang without its compiler-rt package has no libFuzzer to link.
probe="$(mktemp -d)"
trap 'rm -rf "$probe"' EXIT
echo 'extern "C" int LLVMFuzzerTestOneInput(const unsigned char*, unsigned long) { return 0; }' >"$probe/probe.cpp"
if ! "$compiler" -fsanitize=fuzzer "$probe/probe.cpp" -o "$probe/probe" >"$probe/log" 2>&1; then
  echo "SKIPPED: $compiler cannot link libFuzzer (Debian: libclang-rt-dev): $(head -c 300 "$probe/log" | tr '\n' ' ')"
  exit 77
fi
[ "${1:-}" = --check ] && exit 0
seconds="${1:-90}"
# A new folder gets Ninja when it is installed; one that exists keeps its own
# generator, which cmake refuses to switch.
generator=()
[ ! -f "$build/CMakeCache.txt" ] && command -v ninja >/dev/null 2>&1 && generator=(-G Ninja)
cmake -S "$root" -B "$build" "${generator[@]}" -DCMAKE_CXX_COMPILER="$compiler" \
  -DCMAKE_BUILD_TYPE=RelWithDebInfo -DTAVRINO_FUZZ=ON -DTAVRINO_WERROR=ON -DTAVRINO_HARDEN=OFF >/dev/null
cmake --build "$build" --target intake_fuzz

# New inputs go to a corpus of their own; the seeds in the tree stay as they are.
work="$build/fuzz-corpus"
artifacts="$build/fuzz-artifacts"
mkdir -p "$work" "$artifacts"
jobs="$(nproc)"
[ "$jobs" -gt 4 ] && jobs=4

# -fork runs the inputs in child processes that are restarted as needed; the
# first crash, leak or timeout ends the whole run with a failure status. Made
# for a person to read: no line per newly covered function, and a progress
# line every 15 s; a crash report passes whole.
# Each process adds a line of what its hubs ended on time.
export TAVRINO_FUZZ_EXPIRIES="$build/expiries.txt"
: >"$TAVRINO_FUZZ_EXPIRIES"
# libFuzzer's own exit code for a crash is 77, which make test reads as a
# skip: a failure must say 1.
"$build/tests/fuzz/intake_fuzz" -fork="$jobs" -max_total_time="$seconds" -timeout=25 -max_len=4096 \
  -error_exitcode=1 -timeout_exitcode=1 \
  -dict="$here/intake.dict" -artifact_prefix="$artifacts/" -print_final_stats=1 \
  "$work" "$here/corpus" "$here/regressions" 2>&1 | python3 "$here/thin_progress.py" 15 || status=$?
awk '{ drains += $4; logins += $6; lingerings += $8 }
     END { printf "intake_fuzz: ended on time over the run: %d drains, %d logins, %d lingerings\n", drains, logins, lingerings }' \
  "$TAVRINO_FUZZ_EXPIRIES"
exit "${status:-0}"
