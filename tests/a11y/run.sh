#!/usr/bin/env bash
# Runs check_names.py against the program given as $1 (and $2, the helper writing the project it
# opens) on a virtual X server, inside a D-Bus session
# of its own, so that the machine's desktop never takes part; exits 77 (skipped) with the reason
# when a piece of the accessibility stack is missing.
set -u
here=$(cd "$(dirname "$0")" && pwd)
program=$1
maker=$2
skip() {
    echo "SKIP: $*"
    exit 77
}
for tool in dbus-run-session xvfb-run; do
    command -v "$tool" >/dev/null || skip "$tool is not installed"
done
[ -x /usr/libexec/at-spi-bus-launcher ] || skip "at-spi2-core (at-spi-bus-launcher) is not installed"
# Debian's interpreter, which holds python3-pyatspi, before any other on PATH.
python=""
for candidate in /usr/bin/python3 python3; do
    if "$candidate" -c 'import pyatspi' 2>/dev/null; then
        python=$candidate
        break
    fi
done
[ -n "$python" ] || skip "python3-pyatspi is not installed"
exec timeout 50 dbus-run-session -- xvfb-run -a -s "-screen 0 1366x768x24" \
    "$python" "$here/check_names.py" "$program" "$maker"
