#!/usr/bin/env bash
# Times the README's test command (scripts/test.sh) as a newcomer runs it,
# from a fresh clone to the last test, for one or more commits back to back
# on this machine: each round clones this repository once per commit into
# WORK_DIR and runs the command there, the commits in turn (the order is
# reversed every other round, so that a drift in the machine's load falls
# on both). Prints each run as it ends, then the median per commit. The
# Debian packages must be installed already (bash scripts/setup.sh), so
# that no run pays for the download.
#
#   bash scripts/time-test-command.sh [--rounds N] [--work WORK_DIR] COMMIT...
#   bash scripts/time-test-command.sh --rounds 2 e4e1a8f HEAD
set -euo pipefail
src=$(cd "$(dirname "$0")/.." && pwd)
rounds=1
work=""
while [ $# -gt 0 ]; do
  case $1 in
    --rounds)
      rounds=${2:?--rounds needs a number}
      shift 2
      ;;
    --work)
      work=${2:?--work needs a folder}
      shift 2
      ;;
    -*)
      echo "time-test-command: unknown option $1" >&2
      exit 2
      ;;
    *) break ;;
  esac
done
if [ $# -eq 0 ]; then
  echo "usage: time-test-command.sh [--rounds N] [--work WORK_DIR] COMMIT..." >&2
  exit 2
fi
if ! [[ $rounds =~ ^[1-9][0-9]*$ ]]; then
  echo "time-test-command: --rounds takes a whole number of 1 or more, not '$rounds'" >&2
  exit 2
fi
commits=()
for commit in "$@"; do
  if ! full=$(git -C "$src" rev-parse --verify --quiet "$commit^{commit}"); then
    echo "time-test-command: $commit is not a commit of $src" >&2
    exit 2
  fi
  commits+=("$full")
done
work=${work:-$(mktemp -d)}
mkdir -p "$work"
echo "time-test-command: $rounds round(s) of ${#commits[@]} commit(s) in $work (logs there)"

declare -A times=()
for ((round = 1; round <= rounds; round++)); do
  order=("${commits[@]}")
  if ((round % 2 == 0)); then
    order=()
    for ((i = ${#commits[@]} - 1; i >= 0; i--)); do order+=("${commits[$i]}"); done
  fi
  for commit in "${order[@]}"; do
    short=${commit:0:7}
    dir=$work/$short-$round
    rm -rf "$dir"
    git clone -q "$src" "$dir"
    git -C "$dir" checkout -q "$commit"
    echo "round $round/$rounds: $short started at $(date +%T), load $(cut -d' ' -f1 /proc/loadavg)"
    start=$(date +%s.%N)
    status=0
    (cd "$dir" && bash scripts/test.sh) >"$dir.log" 2>&1 || status=$?
    end=$(date +%s.%N)
    wall=$(awk -v a="$start" -v b="$end" 'BEGIN { printf "%.0f", b - a }')
    echo "round $round/$rounds: $short took $wall s (exit $status; $dir.log)"
    if [ "$status" -ne 0 ]; then
      echo "time-test-command: the test command failed at $short; see $dir.log" >&2
      exit 1
    fi
    times[$commit]="${times[$commit]:-} $wall"
  done
done
for commit in "${commits[@]}"; do
  median=$(tr ' ' '\n' <<<"${times[$commit]}" | grep . | sort -n |
    awk '{ v[NR] = $1 } END { print (NR % 2) ? v[(NR + 1) / 2] : (v[NR / 2] + v[NR / 2 + 1]) / 2 }')
  echo "${commit:0:7}: median $median s over$(tr -s ' ' <<<"${times[$commit]}") s"
done
