#!/usr/bin/env bash
# Checks every C++ source file of the project with clang's thread-safety
# analysis (-Wthread-safety -Werror) without generating code: clang++
# -fsyntax-only over the translation units of BUILD_DIR's
# compile_commands.json, each with the include paths, definitions and
# language standard it is built with. BUILD_DIR must have been built (the
# generated message headers are read). Every tracked .cc file is checked:
# one the build does not compile (the outside example) with the flags of the
# test kit's tests; the only ones left out are below, files made to fail.
#
#   bash scripts/check-thread-safety.sh build-release   # configured with -DTARVIK_BENCH=ON
set -euo pipefail
cd "$(dirname "$0")/.."
build=${1:?usage: check-thread-safety.sh BUILD_DIR}
db="$build/compile_commands.json"
if [ ! -f "$db" ]; then
  echo "check-thread-safety: no $db: configure and build $build first"
  exit 1
fi
if grep -q '/Unity/unity_' "$db"; then
  echo "check-thread-safety: $build is a unity build, whose commands compile batches of sources;" \
    "configure it with -DCMAKE_UNITY_BUILD=OFF"
  exit 1
fi
clangxx=${CLANGXX:-clang++}
if ! command -v "$clangxx" >/dev/null; then
  echo "check-thread-safety: $clangxx not found (bash scripts/setup.sh installs clang)"
  exit 1
fi

# Sources that must not compile: each is a fault a test expects a compiler
# to refuse, and that test runs it.
declare -A made_to_fail=(
  [code/testdata/export_of_another_class.cc]=code_export_of_another_class_does_not_compile
  [code/testdata/emit_json_without_json_header.cc]=code_emit_json_without_json_header_does_not_compile
  [code/testdata/log_of_a_typed_pointer.cc]=code_log_of_a_typed_pointer_does_not_compile
  [code/testdata/walk_prefix_of_a_string_key.cc]=code_walk_prefix_of_a_string_key_does_not_compile
  [sync/testdata/unguarded_access.cc]=sync_faults_are_refused_by_the_analysis
)
# The flags for a tracked source that the build does not compile: those of a
# test of the test kit (the runtime, the kit and GoogleTest on the paths).
fallback=testing/memory_context_test.cc

root=$PWD
scratch=$(mktemp -d)
trap 'rm -rf "$scratch"' EXIT

# compile_commands.json as CMake writes it: one key per line, strings with
# only \\ and \" escaped.
unescape() {
  local s=$1
  s=${s//\\\\/$'\x01'}
  s=${s//\\\"/\"}
  printf '%s' "${s//$'\x01'/\\}"
}
# The flags of one compile command that decide what the source means.
declare -A flags_of
dir=""
command=""
while IFS= read -r line; do
  case $line in
    *'"directory": "'*)
      dir=${line#*\"directory\": \"}
      dir=$(unescape "${dir%\",}")
      ;;
    *'"command": "'*)
      command=${line#*\"command\": \"}
      command=$(unescape "${command%\",}")
      ;;
    *'"file": "'*)
      file=${line#*\"file\": \"}
      file=${file%,}
      file=$(unescape "${file%\"}")
      file=${file#"$root"/}
      [ -n "${flags_of[$file]:-}" ] && continue
      # The command is a shell command line that CMake wrote for this build.
      eval "words=($command)"
      kept=(-working-directory "$dir")
      for ((i = 1; i < ${#words[@]}; i++)); do
        case ${words[i]} in
          -I | -isystem | -iquote | -idirafter | -include | -D | -U)
            kept+=("${words[i]}" "${words[i + 1]}")
            i=$((i + 1))
            ;;
          -I* | -isystem* | -iquote* | -D* | -U* | -std=*) kept+=("${words[i]}") ;;
        esac
      done
      flags_of[$file]=$(printf '%s\n' "${kept[@]}")
      ;;
  esac
done <"$db"

# The benchmarks include devnode's and the generated gRPC headers, which the
# fallback's flags do not reach: a build without them cannot check them.
if [ -z "${flags_of[bench/contract_process_bench.cc]:-}" ]; then
  echo "check-thread-safety: $db does not compile the benchmarks: configure $build with -DTARVIK_BENCH=ON and build it"
  exit 1
fi
if [ -z "${flags_of[$fallback]:-}" ]; then
  echo "check-thread-safety: $db does not compile $fallback: configure $build with tests"
  exit 1
fi

# One response file per source: the flags, the analysis, the source.
checked=0
outside=()
while IFS= read -r file; do
  if [ -n "${made_to_fail[$file]:-}" ]; then continue; fi
  flags=${flags_of[$file]:-}
  if [ -z "$flags" ]; then
    flags=${flags_of[$fallback]}
    outside+=("$file")
  fi
  checked=$((checked + 1))
  {
    printf '%s\n' "$flags"
    printf '%s\n' -fsyntax-only -Wthread-safety -Werror "$root/$file"
  } | sed 's/[\\"]/\\&/g; s/.*/"&"/' >"$scratch/$checked.rsp"
  printf '%s\n' "$file" >"$scratch/$checked.name"
done < <(git ls-files '*.cc')
if [ "$checked" -eq 0 ]; then
  echo "check-thread-safety: no source to check"
  exit 1
fi

start=$(date +%s)
printf '%s\0' "$scratch"/*.rsp |
  xargs -0 -n 1 -P "$(nproc)" sh -c '"$1" "@$2" >"$2.log" 2>&1 || echo "$2" >>"$0"' \
    "$scratch/failed" "$clangxx"
seconds=$(($(date +%s) - start))
if [ -f "$scratch/failed" ]; then
  while IFS= read -r rsp; do
    echo "-- $(cat "${rsp%.rsp}.name")"
    cat "$rsp.log"
  done <"$scratch/failed"
  echo "check-thread-safety: $(wc -l <"$scratch/failed") of $checked files fail the analysis"
  exit 1
fi
echo "check-thread-safety: $checked files pass the analysis in ${seconds}s" \
  "(${#outside[@]} not compiled by $build, checked with the flags of $fallback: ${outside[*]:-none})"
