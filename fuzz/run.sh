#!/usr/bin/env bash
# Builds the fuzz targets with clang under AddressSanitizer and UndefinedBehaviorSanitizer and
# runs them.
#   fuzz/run.sh            every target once over its seed corpus (a regression run of seconds)
#   fuzz/run.sh SECONDS    every target for SECONDS each, one after the other; what a target
#                          learns goes to build-fuzz/learned/<target>, and an input that fails is
#                          written to build-fuzz/findings/<target>/ and ends the run
#   TARGETS="a b" narrows either form to the named targets.
set -euo pipefail
cd "$(dirname "$0")/.."
seconds="${1:-0}"
case "$seconds" in '' | *[!0-9]*) echo "usage: fuzz/run.sh [seconds]" >&2; exit 2 ;; esac

build=build-fuzz
launcher=()
command -v ccache >/dev/null && launcher=(-DCMAKE_CXX_COMPILER_LAUNCHER=ccache)
if [ ! -f "$build/build.ninja" ]; then
  CXX=clang++-16 cmake -S fuzz -B "$build" -G Ninja "${launcher[@]}" >/dev/null
fi
cmake --build "$build"

targets=()
if [ -n "${TARGETS:-}" ]; then
  read -r -a targets <<<"$TARGETS"
else
  for src in fuzz/targets/*.cpp; do targets+=("$(basename "$src" .cpp)"); done
fi

# Leaks are reported too: a parser that loses memory on hostile input can be driven out of it.
export ASAN_OPTIONS="${ASAN_OPTIONS:-detect_leaks=1}"
export UBSAN_OPTIONS="${UBSAN_OPTIONS:-print_stacktrace=1}"
for t in "${targets[@]}"; do
  seeds="fuzz/corpus/$t"
  if [ "$seconds" -eq 0 ]; then
    inputs=("$seeds"/*)
    echo "== $t: ${#inputs[@]} inputs"
    "$build/fuzz_$t" -timeout=20 -rss_limit_mb=2048 "${inputs[@]}" 2>"$build/$t.log" ||
      { cat "$build/$t.log" >&2; echo "fuzz target $t failed" >&2; exit 1; }
  else
    learned="$build/learned/$t"
    findings="$build/findings/$t"
    mkdir -p "$learned" "$findings"
    echo "== $t: ${seconds}s"
    "$build/fuzz_$t" -max_total_time="$seconds" -timeout=20 -rss_limit_mb=2048 -max_len=16384 \
      -print_final_stats=1 -artifact_prefix="$findings/" "$learned" "$seeds" \
      2>"$build/$t.log" || { tail -n 60 "$build/$t.log" >&2; echo "fuzz target $t found a fault" >&2; exit 1; }
    grep -E '^stat::(number_of_executed_units|new_units_added)|^Done' "$build/$t.log" || true
  fi
done
