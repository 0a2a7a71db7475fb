#!/usr/bin/env bash
# Installs what is missing, checks that no include runs against the layers, builds with
# AddressSanitizer and UndefinedBehaviorSanitizer, starts the test audio server (JACK, dummy
# driver), runs ctest (the screen-reader check of the real program on the accessibility bus among
# its tests), then runs each fuzz target briefly, and last the program's own self-test.
set -euo pipefail
cd "$(dirname "$0")"
source scripts/deps.sh
vesk_install_deps

root=$(pwd)
build="$root/build-test"
jobs=$(nproc)

# Includes against the layers fail at once, before anything builds.
python3 scripts/check_layers.py

cmake -S . -B "$build" $(vesk_generator) -DCMAKE_BUILD_TYPE=Debug -DVESK_SANITIZE=ON >/dev/null
cmake --build "$build" --parallel "$jobs"

export ASAN_OPTIONS="detect_leaks=1:halt_on_error=1:detect_stack_use_after_return=0:strict_string_checks=1"
export LSAN_OPTIONS="suppressions=$root/scripts/lsan.supp:print_suppressions=0"
export UBSAN_OPTIONS="print_stacktrace=1:halt_on_error=1"
export QT_QPA_PLATFORM=offscreen

jack_pid=""
stop_services() {
    if [ -n "$jack_pid" ]; then
        kill "$jack_pid" 2>/dev/null || true
        wait "$jack_pid" 2>/dev/null || true
    fi
}
trap stop_services EXIT

# The test audio server: PortAudio lists its device "system" with 2 inputs and 2 outputs.
export JACK_NO_AUDIO_RESERVATION=1
if command -v jackd >/dev/null; then
    jackd --no-realtime -d dummy -r 48000 -p 1024 -C 2 -P 2 >"$build/jackd.log" 2>&1 &
    jack_pid=$!
    if ! jack_wait -w -t 10 >/dev/null 2>&1; then
        echo "O servidor de áudio de teste (jackd) não iniciou:" >&2
        cat "$build/jackd.log" >&2
        exit 1
    fi
    export VESK_TEST_JACK=1
fi

(cd "$build" && ctest --output-on-failure --timeout 600 -j "$jobs")

# Fuzzing: each target for a short bounded time when clang is present.
if command -v clang++ >/dev/null; then
    fuzz="$root/build-fuzz"
    CC=clang CXX=clang++ cmake -S . -B "$fuzz" $(vesk_generator) -DCMAKE_BUILD_TYPE=RelWithDebInfo \
        -DVESK_FUZZ=ON -DVESK_WITH_GUI=OFF -DVESK_WITH_AUDIO=OFF >/dev/null
    cmake --build "$fuzz" --parallel "$jobs"
    for target in $(find "$fuzz/fuzz" -type f -name 'fuzz_*' -executable | sort); do
        name=$(basename "$target")
        corpus="$fuzz/corpus/$name"
        mkdir -p "$corpus"
        # Seeds: a valid project file and a state document, so the fuzzer starts from real shapes.
        if [ "$name" = fuzz_validate_file ] && [ ! -e "$corpus/seed.vesk" ]; then
            sqlite3 "$corpus/seed.vesk" <fuzz/seed_project.sql >/dev/null
            rm -f "$corpus/seed.vesk-wal" "$corpus/seed.vesk-shm"
        fi
        if [ "$name" = fuzz_state_document ]; then
            grep -o "'{\"rate.*}'" fuzz/seed_project.sql | tr -d "'" >"$corpus/seed.json"
        fi
        echo "Fuzzing $name"
        (cd "$fuzz" && "$target" -max_total_time=20 -timeout=10 -rss_limit_mb=2048 "$corpus" \
            >"$fuzz/$name.log" 2>&1) || { tail -n 60 "$fuzz/$name.log"; exit 1; }
    done
fi

# Last, the real program's self-test offscreen, as an installed copy runs it: its report must say
# "ok": true.
report="$build/self-test/relatorio.json"
rm -rf "$build/self-test"
if ! "$build/src/gui/vesk-vorovera" --self-test "$report" >"$build/self-test.log" 2>&1 ||
    ! grep -q '^  "ok": true,' "$report"; then
    echo "O autoteste do programa falhou:" >&2
    cat "$report" >&2 2>/dev/null || true
    echo >&2
    tail -n 40 "$build/self-test.log" >&2
    exit 1
fi
echo "Autoteste do programa: ok ($report)"
echo "Todos os testes passaram."
