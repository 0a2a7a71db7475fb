#!/usr/bin/env bash
# Installs what is missing, builds a release build into build/ and starts the program.
set -euo pipefail
cd "$(dirname "$0")"
source scripts/deps.sh
vesk_install_deps
cmake -S . -B build $(vesk_generator) -DCMAKE_BUILD_TYPE=Release -DVESK_TESTS=OFF >/dev/null
cmake --build build --parallel
if [ ! -x build/src/gui/vesk-vorovera ]; then
    echo "O programa ainda não foi construído: a janela principal ainda não existe nesta versão."
    exit 0
fi
exec build/src/gui/vesk-vorovera "$@"
