#!/usr/bin/env bash
# Set up, build and run every test. Usage: scripts/test.sh [build-dir] [extra cmake args...]
set -euo pipefail
cd "$(dirname "$0")/.."
bash scripts/setup.sh
dir=${1:-build}
shift || true
# Warnings are errors here, where the project is developed; a package build
# (no TARVIK_WERROR) only shows them. Each target's sources compile in
# batches (CMake's unity build), so that gRPC's, protobuf's and GoogleTest's
# headers are read once a batch, not once a file: a fresh build takes about
# a quarter less. A file's unnamed-namespace names must therefore differ
# from those of the other files of its target. Pass -DCMAKE_UNITY_BUILD=OFF
# for one object per source (the thread-safety analysis needs that).
cmake -S . -B "$dir" -G Ninja -DTARVIK_WERROR=ON -DCMAKE_UNITY_BUILD=ON "$@"
cmake --build "$dir" -j "$(nproc)"
ctest --test-dir "$dir" --output-on-failure -j "$(nproc)"
