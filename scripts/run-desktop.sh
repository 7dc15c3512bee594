#!/usr/bin/env bash
# The desktop demo by hand: builds the development account server and the desktop demo, starts the
# server on loopback (free port), opens the demo's window against it and stops the server when the
# window closes.
#
#   scripts/run-desktop.sh          (build folder $TUMO_BUILD_DIR or build/; demo folder $TUMO_DEMO_DIR
#                                    or build/desktop-demo)
#
# The server's data and the demo's session store stay in the demo folder, so a second run goes
# straight to the user centre, as a restarted host does. Your own session store is not touched; the
# token key goes where every host keeps it (the Secret Service, else ~/.local/share/tumouser).
#
# Phone sign-in: the SMS codes the server "sends" are printed here. WeChat QR sign-in: the QR code
# holds a link to this machine's server, which a phone cannot reach; press Enter here and the code is
# read off the screen and its confirm page opened in your browser, where you play the phone.
set -euo pipefail

root=$(cd "$(dirname "$0")/.." && pwd)
. "$root/scripts/lib/devserver.sh"
build=${TUMO_BUILD_DIR:-$root/build}
demo=${TUMO_DEMO_DIR:-$build/desktop-demo}

if [ -z "${DISPLAY:-}" ] && [ -z "${WAYLAND_DISPLAY:-}" ]; then
    echo "run-desktop: no display; start it from a desktop session (or under xvfb-run)" >&2
    exit 1
fi

"$root/scripts/install-deps.sh" demo
cmake -S "$root" -B "$build" -DTUMO_BUILD_SERVER=ON -DTUMO_BUILD_EXAMPLES=ON >/dev/null
cmake --build "$build" -j"$(nproc)" --target tumo-account-server tumo-desktop
server_bin="$build/server/tumo-account-server"
desktop_bin="$build/examples/desktop/tumo-desktop"

mkdir -p "$demo"
tmp=$(mktemp -d)
server_pid=""
relay_pid=""
desktop_pid=""
cleanup() {
    local rc=$?
    trap - EXIT
    [ -n "$desktop_pid" ] && kill "$desktop_pid" 2>/dev/null
    [ -n "$relay_pid" ] && kill "$relay_pid" 2>/dev/null
    if [ -n "$server_pid" ] && kill -0 "$server_pid" 2>/dev/null; then
        kill -TERM "$server_pid"
        wait "$server_pid" 2>/dev/null || true
    fi
    rm -rf "$tmp"
    exit "$rc"
}
trap cleanup EXIT
trap 'exit 130' INT TERM

dev_server_start "$server_bin" "$demo/server" "$tmp/server.out" "$demo/server.log" ||
    { echo "run-desktop: the server announced no address within 30 s" >&2; exit 1; }
server_pid=$dev_server_pid
origin=$dev_server_origin
ca=$dev_server_ca
echo "server at $origin (CA $ca, request log $demo/server.log)"

# The server's SMS deliveries, as they come.
tail -n +1 -f "$tmp/server.out" --pid="$server_pid" | grep --line-buffered '^sms ' &
relay_pid=$!

"$desktop_bin" --server "$origin" --ca "$ca" --store "$demo/store.ini" "$@" &
desktop_pid=$!
echo "Press Enter to open the confirm page of the QR code on the screen; close the window to stop."

# The confirm page of the QR code that is on the screen now, opened in the browser.
open_confirm_page() {
    local link
    link=$(import -window root png:- 2>/dev/null | zbarimg --raw -q -Sbinary - 2>/dev/null | head -n 1 || true)
    case "$link" in
    "$origin"/*) echo "opening $link"; xdg-open "$link" >/dev/null 2>&1 || echo "open it yourself: $link" ;;
    *) echo "no QR code of this server on the screen" ;;
    esac
}

while kill -0 "$desktop_pid" 2>/dev/null; do
    if read -r -t 1 _; then
        open_confirm_page
    elif [ $? -le 128 ]; then
        sleep 1 # no terminal on stdin: nothing to read
    fi
done
wait "$desktop_pid" || true
desktop_pid=""
