#!/usr/bin/env bash
# Set up, build, and start the local node with both contract programs on its
# embedded state, then run the demonstration script.
# Usage: scripts/run-devnode.sh [devnode options...]   (e.g. --state node.db, or no
# script: scripts/run-devnode.sh --interactive for the shell)
set -euo pipefail
cd "$(dirname "$0")/.."
bash scripts/setup.sh >&2
dir=build
# Configured as scripts/test.sh configures it, so that running one after the
# other rebuilds nothing.
cmake -S . -B "$dir" -G Ninja -DTARVIK_WERROR=ON >&2
cmake --build "$dir" -j "$(nproc)" --target devnode points-contract certificate-contract >&2
args=(--contract "points=$dir/contracts/points/points-contract"
      --contract "certificate=$dir/contracts/certificate/certificate-contract")
if [ "${1:-}" = "--interactive" ]; then
  shift
  exec "$dir/devnode/devnode" "${args[@]}" "$@"
fi
exec "$dir/devnode/devnode" "${args[@]}" --script devnode/demo.devnode "$@"
