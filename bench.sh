#!/usr/bin/env bash
# Builds the benchmarks in release mode and runs them; each figure is printed as a ratio against
# a peer measured in the same run. Removes what it creates. `./bench.sh quality` runs only the
# benchmarks whose name holds the word.
set -euo pipefail
cd "$(dirname "$0")"
source scripts/deps.sh
vesk_install_deps
root=$(pwd)
build="$root/build-bench"
cmake -S . -B "$build" $(vesk_generator) -DCMAKE_BUILD_TYPE=Release -DVESK_BENCH=ON -DVESK_TESTS=OFF >/dev/null
cmake --build "$build" --parallel "$(nproc)"
work=$(mktemp -d "${VESK_BENCH_DIR:-$root}/bench-work.XXXXXX")
trap 'rm -rf "$work"' EXIT
export QT_QPA_PLATFORM=offscreen
for b in $(find "$build/bench" -type f -name 'bench_*' -executable | sort); do
    [ $# -gt 0 ] && [[ "$(basename "$b")" != *"$1"* ]] && continue
    echo "== $(basename "$b")"
    "$b" "$work"
done
