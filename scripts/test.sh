#!/usr/bin/env bash
# Builds the project and runs the whole test suite inside a private D-Bus session with an unlocked
# keyring and no display, so that the token key really goes through the Secret Service.
#
#   scripts/test.sh            normal build, then the AddressSanitizer + UBSan build, then the extra checks
#   scripts/test.sh --quick    the normal build only
# TUMO_JOBS caps the build and ctest parallelism (default: every processor).
set -euo pipefail

root=$(cd "$(dirname "$0")/.." && pwd)
quick=0
[ "${1:-}" = "--quick" ] && quick=1

"$root/scripts/install-deps.sh" test
"$root/scripts/install-deps.sh" desktop
jobs=${TUMO_JOBS:-$(nproc)}

# The suite itself, run inside the private session: unlock the keyring, wait until it owns the
# Secret Service name (the daemon may answer --unlock before it does), then run ctest.
session_body='
    printf "%s" tumo-test-keyring | gnome-keyring-daemon --unlock --components=secrets >/dev/null
    for _ in $(seq 50); do
        dbus-send --session --print-reply --dest=org.freedesktop.DBus /org/freedesktop/DBus \
            org.freedesktop.DBus.NameHasOwner string:org.freedesktop.secrets 2>/dev/null |
            grep -q "boolean true" && break
        sleep 0.1
    done
    ctest --test-dir "$0" --output-on-failure -j"$1" --timeout 300'

# run_suite BUILD_DIR [cmake options...]
run_suite() {
    local build=$1
    shift
    cmake -S "$root" -B "$build" -DCMAKE_BUILD_TYPE=RelWithDebInfo "$@" >/dev/null
    cmake --build "$build" -j"$jobs"
    local home
    home=$(mktemp -d)
    # DISPLAY stays unset: with a display a locked keyring would block on an unlock prompt.
    env -u DISPLAY -u WAYLAND_DISPLAY HOME="$home" TUMO_EXPECT_SECRET_SERVICE=1 \
        dbus-run-session -- sh -c "$session_body" "$build" "$jobs" || { rm -rf "$home"; return 1; }
    rm -rf "$home"
}

run_suite "$root/build"
[ $quick -eq 1 ] && exit 0
run_suite "$root/build-asan" -DTUMO_SANITIZE=ON
for check in "$root"/scripts/check-*.sh; do
    "$check"
done
