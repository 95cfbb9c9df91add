#!/usr/bin/env bash
# Times docs/writing-a-contract.md as a new author follows it, from an empty
# folder: the runtime's install (setup, configure, build, install), then the
# guide's Counter (configure, build, unit tests) and its devnode script. The
# files are taken from the guide's titled blocks, as an author would copy
# them; the copying itself is not timed. Prints wall and CPU seconds per
# step and in total.
#
#   bash scripts/time-first-contract.sh [WORK_DIR]    # default: a new temp folder
set -euo pipefail
src=$(cd "$(dirname "$0")/.." && pwd)
work=${1:-$(mktemp -d)}
mkdir -p "$work"
if [ -n "$(ls -A "$work")" ]; then
  echo "time-first-contract: $work is not empty; give an empty or new folder" >&2
  exit 2
fi
prefix=$work/tarvik
project=$work/counter
log=$work/steps.log
total_wall=0
total_cpu=0

add() { awk -v a="$1" -v b="$2" 'BEGIN { printf "%.2f", a + b }'; }

# step NAME COMMAND...: runs the command with its output in $log, and prints
# its wall and CPU (user + system, children included) seconds.
step() {
  local name=$1
  shift
  echo "-- $name" >>"$log"
  local TIMEFORMAT='%R %U %S' times
  if ! times=$( { time "$@" >>"$log" 2>&1; } 2>&1); then
    echo "time-first-contract: step '$name' failed; see $log" >&2
    tail -20 "$log" >&2
    exit 1
  fi
  local wall user sys cpu
  read -r wall user sys <<<"$times"
  cpu=$(add "$user" "$sys")
  total_wall=$(add "$total_wall" "$wall")
  total_cpu=$(add "$total_cpu" "$cpu")
  printf '%-26s %7.1f s wall %7.1f s CPU\n' "$name" "$wall" "$cpu"
}

cd "$src"
step "setup (Debian packages)" bash scripts/setup.sh
step "configure the runtime" cmake -S . -B "$work/build-install" -G Ninja -DCMAKE_BUILD_TYPE=Release \
  -DTARVIK_TESTS=OFF -DTARVIK_BENCH=OFF -DCMAKE_UNITY_BUILD=ON
step "build the runtime" cmake --build "$work/build-install" -j "$(nproc)"
step "install the runtime" cmake --install "$work/build-install" --prefix "$prefix"
sh scripts/extract-guide-files.sh docs/writing-a-contract.md "$project" >/dev/null
cd "$project"
step "configure the Counter" cmake -S . -B build -G Ninja -DCMAKE_PREFIX_PATH="$prefix"
step "build the Counter" cmake --build build
step "unit tests" ctest --test-dir build
step "devnode script" "$prefix/bin/devnode" --contract counter=build/counter-contract --script counter.devnode
printf '%-26s %7.1f s wall %7.1f s CPU\n' "total" "$total_wall" "$total_cpu"
