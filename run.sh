#!/usr/bin/env bash
# Installs what is missing, builds a release build into build/ and starts the program.
#   ./run.sh --package   builds the Debian package instead, as the installer delivers the
#                        program (packaged build), into build-package/.
set -euo pipefail
cd "$(dirname "$0")"
source scripts/deps.sh
vesk_install_deps

if [ "${1:-}" = --package ]; then
    cmake -S . -B build-package $(vesk_generator) -DCMAKE_BUILD_TYPE=Release -DVESK_TESTS=OFF \
        -DVESK_PACKAGED=ON >/dev/null
    cmake --build build-package --parallel
    rm -f build-package/vesk-vorovera_*.deb
    (cd build-package && cpack -G DEB >/dev/null)
    package=$(ls build-package/vesk-vorovera_*.deb)
    echo "Pacote pronto: $package"
    echo "Para instalar: sudo apt-get install ./$package"
    exit 0
fi

cmake -S . -B build $(vesk_generator) -DCMAKE_BUILD_TYPE=Release -DVESK_TESTS=OFF >/dev/null
cmake --build build --parallel
exec build/src/gui/vesk-vorovera "$@"
