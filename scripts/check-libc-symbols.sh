#!/usr/bin/env bash
# Fails when any program or shared library under DIR defines a function of
# the C library that the project must leave to it: the socket and
# descriptor calls that the framework makes (a definition of one would stand
# in front of the C library's for the whole process, and for every library
# loaded into it).
#
#   bash scripts/check-libc-symbols.sh build
set -euo pipefail
dir=${1:?usage: check-libc-symbols.sh BUILD_DIR}
forbidden='^(accept|accept4|recvmsg|close|read|recv)$'
checked=0
found=0
while IFS= read -r -d '' f; do
  # ELF files only: programs and shared libraries, not scripts or objects.
  [ "$(head -c 4 "$f" | od -An -c | tr -d ' ')" = '177ELF' ] || continue
  checked=$((checked + 1))
  # The symbol table when there is one, else the dynamic table.
  names=$( (nm --defined-only "$f" 2>/dev/null || nm -D --defined-only "$f" 2>/dev/null) |
    awk '$2 ~ /^[TtWwi]$/ {print $3}' | grep -E "$forbidden" || true)
  if [ -n "$names" ]; then
    echo "$f defines: $(echo "$names" | sort -u | tr '\n' ' ')"
    found=1
  fi
done < <(find "$dir" -type f -perm -u+x ! -name '*.o' ! -name '*.a' -print0)
if [ "$checked" -eq 0 ]; then
  echo "check-libc-symbols: no program found under $dir; build it first"
  exit 1
fi
if [ "$found" -ne 0 ]; then
  echo "check-libc-symbols: the programs above define C library functions; remove those definitions"
  exit 1
fi
echo "check-libc-symbols: none of $checked programs defines accept, accept4, recvmsg, close, read or recv"
