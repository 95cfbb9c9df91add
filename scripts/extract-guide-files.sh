#!/bin/sh
# Writes the files of a markdown guide into a folder: every fenced block
# whose opening line names a file (```cpp title=counter.h) becomes that file.
# Usage: scripts/extract-guide-files.sh GUIDE.md DIR
set -eu
guide=$1
dir=$2
mkdir -p "$dir"
awk -v dir="$dir" '
  /^```/ && inside { inside = 0; if (file != "") close(file); file = ""; next }
  /^```/ {
    inside = 1
    file = ""
    if (match($0, /title=[^ ]+/)) {
      name = substr($0, RSTART + 6, RLENGTH - 6)
      if (name ~ /\//) { print "extract: no folders in a title: " name > "/dev/stderr"; exit 1 }
      file = dir "/" name
      printf "" > file
      count++
    }
    next
  }
  inside && file != "" { print >> file }
  END { if (count == 0) { print "extract: no titled blocks in the guide" > "/dev/stderr"; exit 1 } }
' "$guide"
