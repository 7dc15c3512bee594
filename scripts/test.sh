#!/usr/bin/env bash
# Builds the project and runs the whole test suite inside a private D-Bus session with an unlocked
# keyring and no display, so that the token key really goes through the Secret Service; then the
# AddressSanitizer + UBSan build and its suite, then every scripts/check-*.sh.
#
#   scripts/test.sh                        every stage
#   scripts/test.sh --quick                the normal build and its suite only (--only normal)
#   scripts/test.sh --only windows,fuzz    the named stages only
#   scripts/test.sh --list                 the stages' names
#
# Stages: normal, asan, then one per scripts/check-NAME.sh (assets, fuzz, install, translations,
# windows). Every selected stage runs even when an earlier one failed; each ends with a line
# "stage NAME: PASS|FAIL in N s", and the last lines sum them up. The exit status is 0 only when
# every stage passed.
# TUMO_JOBS caps the build and ctest parallelism (default: every processor).
set -uo pipefail

root=$(cd "$(dirname "$0")/.." && pwd)

checks=()
for check in "$root"/scripts/check-*.sh; do
    name=${check##*/check-}
    checks+=("${name%.sh}")
done
stages=(normal asan "${checks[@]}")

usage() {
    echo "usage: $0 [--quick | --only STAGE[,STAGE...] | --list]; stages: ${stages[*]}" >&2
    exit 2
}

selected=("${stages[@]}")
case "${1:-}" in
    "") ;;
    --quick) selected=(normal) ;;
    --only)
        [ -n "${2:-}" ] || usage
        IFS=, read -r -a selected <<<"$2"
        for name in "${selected[@]}"; do
            [[ " ${stages[*]} " == *" $name "* ]] || { echo "no stage named '$name'" >&2; usage; }
        done
        ;;
    --list)
        printf '%s\n' "${stages[@]}"
        exit 0
        ;;
    *) usage ;;
esac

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
    "$root/scripts/install-deps.sh" test && "$root/scripts/install-deps.sh" desktop || return 1
    cmake -S "$root" -B "$build" -DCMAKE_BUILD_TYPE=RelWithDebInfo "$@" >/dev/null || return 1
    cmake --build "$build" -j"$jobs" || return 1
    local home status
    home=$(mktemp -d)
    # DISPLAY stays unset: with a display a locked keyring would block on an unlock prompt.
    env -u DISPLAY -u WAYLAND_DISPLAY HOME="$home" TUMO_EXPECT_SECRET_SERVICE=1 \
        dbus-run-session -- sh -c "$session_body" "$build" "$jobs"
    status=$?
    rm -rf "$home"
    return $status
}

run_stage() {
    case "$1" in
        normal) run_suite "$root/build" ;;
        asan) run_suite "$root/build-asan" -DTUMO_SANITIZE=ON ;;
        *) "$root/scripts/check-$1.sh" ;;
    esac
}

summary=()
failed=0
for name in "${selected[@]}"; do
    echo "==== stage $name"
    started=$SECONDS
    if run_stage "$name"; then
        outcome=PASS
    else
        outcome=FAIL
        failed=$((failed + 1))
    fi
    line="stage $name: $outcome in $((SECONDS - started)) s"
    echo "$line"
    summary+=("$line")
done

echo "==== summary"
printf '%s\n' "${summary[@]}"
echo "${#selected[@]} stages, $failed failed"
[ "$failed" -eq 0 ]
