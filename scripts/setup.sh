#!/usr/bin/env bash
# Installs the Debian 12 packages the project builds and tests with.
# Idempotent: does nothing when every package is already present.
set -euo pipefail

packages=(
  build-essential cmake ninja-build pkg-config git
  libgrpc++-dev protobuf-compiler-grpc libprotobuf-dev protobuf-compiler
  libgmp-dev nlohmann-json3-dev libutf8proc-dev libfmt-dev libcli11-dev
  libsqlite3-dev libgtest-dev libgmock-dev libbenchmark-dev
  # call sequences drawn and shrunk by the test kit's invariant tests
  librapidcheck-dev
  # source lines in stack dumps: libdw's headers (the library is loaded when a dump is made)
  libdw-dev
  # the seccomp filter of confined contract programs (confine/)
  libseccomp-dev
  # libFuzzer targets (scripts/fuzz.sh)
  clang libclang-rt-14-dev
  # the static archives the contract programs link (TARVIK_STATIC_DEPS)
  libgrpc-dev libabsl-dev libre2-dev libc-ares-dev zlib1g-dev
  # the clock a day ahead in the twins of devnode --check-determinism
  libfaketime
)

missing=()
for p in "${packages[@]}"; do
  if ! dpkg-query -W -f='${Status}' "$p" 2>/dev/null | grep -q "install ok installed"; then
    missing+=("$p")
  fi
done

if [ ${#missing[@]} -eq 0 ]; then
  echo "setup: all ${#packages[@]} packages present"
  exit 0
fi

echo "setup: installing ${missing[*]}"
sudo=""
if [ "$(id -u)" -ne 0 ]; then sudo="sudo"; fi
export DEBIAN_FRONTEND=noninteractive
$sudo apt-get update -q
$sudo apt-get install -y -q --no-install-recommends "${missing[@]}"
echo "setup: done"
