#!/usr/bin/env bash
# Set up, build and run every test. Usage: scripts/test.sh [build-dir] [extra cmake args...]
set -euo pipefail
cd "$(dirname "$0")/.."
bash scripts/setup.sh
dir=${1:-build}
shift || true
# Warnings are errors here, where the project is developed; a package build
# (no TARVIK_WERROR) only shows them.
cmake -S . -B "$dir" -G Ninja -DTARVIK_WERROR=ON "$@"
cmake --build "$dir" -j "$(nproc)"
ctest --test-dir "$dir" --output-on-failure -j "$(nproc)"
