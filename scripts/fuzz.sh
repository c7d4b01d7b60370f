#!/usr/bin/env bash
# Builds the libFuzzer targets of fuzz/ with clang (AddressSanitizer, UndefinedBehaviorSanitizer,
# coverage for the fuzzer) in build/fuzz and runs each for the given seconds (default 60).
#   scripts/fuzz.sh [seconds] [target...]     targets: http json resp time utf8 (default all)
# New inputs go to build/fuzz/corpus/<target>; crashes to build/fuzz/findings/<target>/. A
# finding, once fixed, belongs in fuzz/corpus/<target>/ so the test suite replays it.
# FUZZ_ARGS adds libFuzzer flags to every run (e.g. FUZZ_ARGS="-max_len=4096 -jobs=2").
set -euo pipefail
cd "$(dirname "$0")/.."
ROOT=$(pwd)

bash scripts/install-deps.sh

SECONDS_EACH=${1:-60}
shift || true
TARGETS=("$@")
if [ ${#TARGETS[@]} -eq 0 ]; then TARGETS=(http json resp time utf8); fi

BUILD=${FUZZ_BUILD_DIR:-build/fuzz}
# clang 16: the tree captures structured bindings in lambdas, which clang 14 cannot compile.
CXX_BIN=$(command -v clang++-16)
SAN="-fsanitize=fuzzer-no-link,address,undefined -fno-sanitize-recover=undefined"
export CCACHE_BASEDIR="$ROOT"
export CCACHE_NOHASHDIR=1
cmake -S . -B "$BUILD" -G Ninja -DCMAKE_BUILD_TYPE=Debug -DCMAKE_CXX_COMPILER="$CXX_BIN" \
  -DCMAKE_CXX_FLAGS="$SAN -fno-omit-frame-pointer" -DCMAKE_CXX_FLAGS_DEBUG="-O1 -gline-tables-only" \
  -DCMAKE_EXE_LINKER_FLAGS="-fsanitize=address,undefined" \
  -DTAMRI_TESTS=ON -DTAMRI_FUZZ_ENGINE=ON >/dev/null
cmake --build "$BUILD" -j "$(nproc)" --target "${TARGETS[@]/#/fuzz_}"

export ASAN_OPTIONS=${ASAN_OPTIONS:-detect_leaks=1:abort_on_error=1}
export UBSAN_OPTIONS=${UBSAN_OPTIONS:-print_stacktrace=1:halt_on_error=1}
ASAN_SYMBOLIZER_PATH=${ASAN_SYMBOLIZER_PATH:-$(command -v llvm-symbolizer || true)}
export ASAN_SYMBOLIZER_PATH
status=0
for t in "${TARGETS[@]}"; do
  work="$BUILD/corpus/$t"
  findings="$BUILD/findings/$t"
  mkdir -p "$work" "$findings"
  dict=()
  if [ -f "fuzz/$t.dict" ]; then dict=(-dict="fuzz/$t.dict"); fi
  echo "== fuzz_$t for ${SECONDS_EACH}s" >&2
  # shellcheck disable=SC2086
  if ! "$BUILD/bin/fuzz_$t" -max_total_time="$SECONDS_EACH" -print_final_stats=1 \
      -artifact_prefix="$findings/" "${dict[@]}" ${FUZZ_ARGS:-} "$work" "fuzz/corpus/$t"; then
    echo "fuzz_$t: finding in $findings" >&2
    status=1
  fi
done
exit $status
