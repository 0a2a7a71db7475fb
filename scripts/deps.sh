#!/usr/bin/env bash
# Installs the Debian packages that the build, the tests, the benchmarks and the Debian package
# need (the package's library dependencies are found with `file` and dpkg-shlibdeps); a no-op
# when all are present. Sourced by run.sh, test.sh and bench.sh.
set -euo pipefail

VESK_PACKAGES=(
    build-essential cmake ninja-build pkg-config
    qt6-base-dev qt6-base-dev-tools qt6-translations-l10n libgl-dev
    libsqlite3-dev sqlite3 nlohmann-json3-dev
    portaudio19-dev libsndfile1-dev libssl-dev openssl libjpeg-dev libpng-dev
    ffmpeg sox espeak-ng jackd2 xvfb xauth curl
    mp3val mpg123 python3-mutagen eyed3
    dbus-daemon at-spi2-core python3-pyatspi gir1.2-atspi-2.0
    clang libclang-rt-14-dev
    libebur128-dev
    fonts-dejavu-core
    file
)

vesk_install_deps() {
    local missing=()
    for p in "${VESK_PACKAGES[@]}"; do
        if ! dpkg-query -W -f='${Status}' "$p" 2>/dev/null | grep -q 'install ok installed'; then
            missing+=("$p")
        fi
    done
    [ ${#missing[@]} -eq 0 ] && return 0
    echo "Instalando pacotes: ${missing[*]}"
    local sudo=()
    [ "$(id -u)" -ne 0 ] && sudo=(sudo)
    "${sudo[@]}" env DEBIAN_FRONTEND=noninteractive apt-get update -qq
    "${sudo[@]}" env DEBIAN_FRONTEND=noninteractive apt-get install -y -qq --no-install-recommends "${missing[@]}"
}

vesk_generator() {
    if command -v ninja >/dev/null; then echo "-GNinja"; fi
}
