#!/usr/bin/env bash
# Builds the libFuzzer targets of fuzz/ with clang++ under ASan + UBSan and
# runs each in turn on one core, from its committed seed corpus, for
# SECONDS-PER-TARGET (default 10) or until FUZZ_RUNS executions, whichever
# comes first. Prints one line per target: executions, seconds, findings.
# New inputs go to a scratch corpus, never into fuzz/corpus/; findings are
# kept in <build>/findings/<target>/. Exits 1 when any target found anything.
#
#   bash scripts/fuzz.sh            # 10 s each, as CI runs it
#   FUZZ_RUNS=10000000 bash scripts/fuzz.sh 3600
#   FUZZ_TARGETS="url bigint" bash scripts/fuzz.sh 60
set -euo pipefail
cd "$(dirname "$0")/.."
seconds=${1:-10}
build=${FUZZ_BUILD_DIR:-build-fuzz}
launcher=()
if command -v ccache >/dev/null; then launcher=(-DCMAKE_CXX_COMPILER_LAUNCHER=ccache); fi
mkdir -p "$build"
cmake -S . -B "$build" -G Ninja -DCMAKE_CXX_COMPILER=clang++ -DCMAKE_BUILD_TYPE=RelWithDebInfo \
  -DTARVIK_FUZZ=ON -DTARVIK_TESTS=OFF -DTARVIK_BENCH=OFF -DTARVIK_STATIC_DEPS=OFF "${launcher[@]}" >"$build/configure.log" ||
  { cat "$build/configure.log"; exit 1; }
cmake --build "$build" -j"${FUZZ_BUILD_JOBS:-2}" --target fuzz_targets >"$build/build.log" ||
  { tail -50 "$build/build.log"; exit 1; }

if [ -n "${FUZZ_TARGETS:-}" ]; then
  read -r -a targets <<<"$FUZZ_TARGETS"
else
  targets=()
  for f in fuzz/fuzz_*.cc; do t=${f#fuzz/fuzz_}; targets+=("${t%.cc}"); done
fi

status=0
for t in "${targets[@]}"; do
  findings="$build/findings/$t"
  scratch=$(mktemp -d)
  log="$build/fuzz_$t.log"
  mkdir -p "$findings"
  # A target may narrow libFuzzer's search in fuzz/<target>.flags (one line
  # of options), where longer inputs only cost time.
  flags=()
  if [ -f "fuzz/$t.flags" ]; then read -r -a flags <"fuzz/$t.flags"; fi
  rc=0
  start=$(date +%s)
  started=$(mktemp)  # findings of earlier runs stay, and are not counted again
  ASAN_OPTIONS="${ASAN_OPTIONS:-detect_leaks=1}" \
    LSAN_OPTIONS="suppressions=$PWD/cmake/lsan.supp" UBSAN_OPTIONS=print_stacktrace=1 \
    "$build/fuzz/fuzz_$t" -max_total_time="$seconds" ${FUZZ_RUNS:+-runs="$FUZZ_RUNS"} \
    -print_final_stats=1 -timeout=20 -rss_limit_mb=2048 -artifact_prefix="$findings/" "${flags[@]}" \
    "$scratch" "fuzz/corpus/$t" >"$log" 2>&1 || rc=$?
  took=$(( $(date +%s) - start ))
  rm -rf "$scratch"
  execs=$(sed -n 's/^stat::number_of_executed_units: *//p' "$log" | tail -1)
  found=$(find "$findings" -type f -newer "$started" | wc -l)
  rm -f "$started"
  printf 'fuzz %-15s %12s executions in %5ss, %s findings\n' "$t" "${execs:-?}" "$took" "$found"
  if [ "$rc" -ne 0 ] || [ "$found" -ne 0 ]; then
    status=1
    grep -m1 -A30 -E '^==[0-9]+==|runtime error|deadly signal|Timeout|out-of-memory' "$log" || tail -30 "$log"
  fi
done
exit "$status"
