#!/usr/bin/env bash
# The main job: builds the development account server and the console host, starts the server on
# loopback (fresh data folder, free port), signs in by phone through the console host with the SMS
# code from the server's development endpoint, shows the profile, checks the stored session again
# from a new host process (as a restarted program would), and stops the server.
#
#   scripts/run-main.sh [PHONE_NUMBER]      (country calling code 86; build folder $TUMO_BUILD_DIR or build/)
#
# Needs no input: works unattended and under CI. The host keeps its store, key and log in a
# temporary home folder, so the user's own store and keyring are never touched.
set -euo pipefail

root=$(cd "$(dirname "$0")/.." && pwd)
# shellcheck source=lib/devserver.sh
. "$root/scripts/lib/devserver.sh"
build=${TUMO_BUILD_DIR:-$root/build}
number=${1:-13800138000}
country=86

"$root/scripts/install-deps.sh" build
cmake -S "$root" -B "$build" -DTUMO_BUILD_SERVER=ON -DTUMO_BUILD_EXAMPLES=ON
cmake --build "$build" -j"$(nproc)" --target tumo-account-server tumo-console
server_bin="$build/server/tumo-account-server"
console_bin="$build/examples/console/tumo-console"

tmp=$(mktemp -d)
server_pid=""
host_pid=""
cleanup() {
    local rc=$?
    trap - EXIT
    [ -n "$host_pid" ] && kill "$host_pid" 2>/dev/null
    if [ -n "$server_pid" ] && kill -0 "$server_pid" 2>/dev/null; then
        kill -TERM "$server_pid"
        wait "$server_pid" 2>/dev/null || true
    fi
    if [ "$rc" -ne 0 ] && [ -s "$tmp/server.log" ]; then
        echo "--- last lines of the server's request log:" >&2
        tail -n 20 "$tmp/server.log" >&2
    fi
    rm -rf "$tmp"
    exit "$rc"
}
trap cleanup EXIT
trap 'exit 130' INT TERM

step() { printf '\n== %s\n' "$*"; }

step "Starting the development account server"
dev_server_start "$server_bin" "$tmp/server" "$tmp/server.out" "$tmp/server.log" ||
    { echo "run-main: the server announced no address within 30 s" >&2; exit 1; }
server_pid=$dev_server_pid
origin=$dev_server_origin
ca=$dev_server_ca
echo "server at $origin (CA $ca)"

mkdir -p "$tmp/home" "$tmp/runtime"
chmod 700 "$tmp/runtime"
# No session bus and no display: the host keeps its token key in the temporary home.
host() {
    env -u DBUS_SESSION_BUS_ADDRESS -u DISPLAY -u WAYLAND_DISPLAY \
        HOME="$tmp/home" XDG_CONFIG_HOME="$tmp/home/.config" XDG_DATA_HOME="$tmp/home/.local/share" \
        XDG_CACHE_HOME="$tmp/home/.cache" XDG_RUNTIME_DIR="$tmp/runtime" \
        TUMO_SERVER_PRIMARY="$origin" TUMO_CA_BUNDLE="$ca" \
        "$console_bin" "$@" --timeout 60
}

step "Phone sign-in of +$country $number (the SMS code comes from the server's development endpoint)"
# The code exists only once the host has asked for it, so it reaches the host's prompt through a pipe.
mkfifo "$tmp/code"
host phone "$number" --country "$country" <"$tmp/code" &
host_pid=$!
exec 3>"$tmp/code"
# The code the server last sent to the number, once there is one; none once the host has ended.
if code=$(dev_server_sms_code "$origin" "$ca" "$country" "$number" 60 "$host_pid"); then
    printf '%s\n' "$code" >&3
elif kill -0 "$host_pid" 2>/dev/null; then
    echo "run-main: no SMS code for +$country $number within 60 s" >&2
fi
exec 3>&-
status=0
wait "$host_pid" || status=$?
host_pid=""
[ "$status" -eq 0 ] || { echo "run-main: the phone sign-in failed (exit $status)" >&2; exit 1; }

step "A restarted host checks the stored session"
host status </dev/null

step "Main job passed"
