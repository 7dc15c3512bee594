#!/usr/bin/env bash
# The Windows stage of the test command. Cross-builds the library (tumouser.dll), its tests, the
# console host and the minimal host for 64-bit Windows with mingw-w64, checks the DLL's exports and
# its installed package (the minimal and the console host built against it), and runs under wine,
# each in a throw-away prefix:
#   - every test program of the tree that runs on Windows (facade, store, log, token protection,
#     request protocol, profile, update, both sign-ins, the transfer over Schannel, the widgets when
#     the tree has them), counted from their Qt Test output; the HTTPS test fixture runs on this
#     machine in tumo-fixture-relay, the development servers for the Windows-only transfer tests too,
#     and so do the proxy of the proxy tests (tinyproxy) and its PAC script;
#   - the console host against the development account server running on this machine: a phone
#     sign-in with the code from /dev/sms, status in a new process, the minimal host as shipped,
#     update and logout, with the session checked in the prefix's registry and the token searched
#     for in every registry value, changed file and output; then a QR sign-in confirmed through the
#     development endpoint (scripts/lib/windows-qr.sh);
#   - the desktop demo in a real wine window (Qt's "windows" platform plugin on Xvfb, wine's fonts),
#     as a person uses it, at 1x and 2x: scripts/lib/windows-desktop.sh;
#   - the version resources, the demo's installer and the host's SDK zip: scripts/lib/windows-package.sh.
# Prints PASS/FAIL lines and last "N passed, N failed"; exit code 0 when nothing failed.
#
# Environment: TUMO_WIN_SDK (see scripts/windows-deps.sh), TUMO_WIN_BUILD_DIR (default build-win64/),
# TUMO_BUILD_DIR (the native build with the server, default build/).
set -uo pipefail

root=$(cd "$(dirname "$0")/.." && pwd)
# shellcheck source=lib/checks.sh
. "$root/scripts/lib/checks.sh"
# shellcheck source=lib/devserver.sh
. "$root/scripts/lib/devserver.sh"
# shellcheck source=lib/windows-qr.sh
. "$root/scripts/lib/windows-qr.sh"
build=${TUMO_WIN_BUILD_DIR:-$root/build-win64}
native=${TUMO_BUILD_DIR:-$root/build}
jobs=${TUMO_JOBS:-$(nproc)}
py=/usr/bin/python3 # Debian's, whatever PATH puts first
started=$SECONDS
# Wall time per part, for docs/windows.md: "name N s" each, the time since the previous mark.
phases=""
phase_start=$SECONDS
mark() {
    phases+="${phases:+, }$1 $((SECONDS - phase_start)) s"
    phase_start=$SECONDS
}

report() {
    echo "windows stage: $((SECONDS - started)) s${phases:+ ($phases)}"
    checks_summary
    exit
}

work=$(mktemp -d)
server_pids=()
cleanup() {
    local pid
    for pid in "${server_pids[@]}"; do
        kill -KILL "$pid" 2>/dev/null
        wait "$pid" 2>/dev/null
    done
    for prefix in "$work"/prefix-*; do
        [ -d "$prefix" ] && WINEPREFIX="$prefix" wineserver -k >/dev/null 2>&1
    done
    rm -rf "$work"
}
trap cleanup EXIT

# ---- Toolchain, dependencies and the build ----------------------------------------------------------

if ! "$root/scripts/install-deps.sh" windows >"$work/deps.log" 2>&1; then
    cat "$work/deps.log" >&2
    result FAIL "installing the mingw-w64 and wine packages"
    report
fi
if ! sdk=$("$root/scripts/windows-deps.sh" 2>"$work/sdk.log"); then
    cat "$work/sdk.log" >&2
    result FAIL "the Windows dependencies (Qt, curl) are at hand"
    report
fi
echo "SDK: $sdk"
export TUMO_WIN_SDK_DIR=$sdk

if ! { cmake -S "$root" -B "$build" -DCMAKE_TOOLCHAIN_FILE="$root/cmake/mingw-w64-x86_64.cmake" \
    -DTUMO_WIN_SDK_DIR="$sdk" -DCMAKE_BUILD_TYPE=RelWithDebInfo -DTUMO_BUILD_TESTS=ON \
    -DTUMO_BUILD_EXAMPLES=ON -DTUMO_BUILD_SERVER=OFF && cmake --build "$build" -j"$jobs"; } \
    >"$work/build.log" 2>&1; then
    grep -E 'error|Error' "$work/build.log" | head -n 30 >&2
    tail -n 20 "$work/build.log" >&2
    result FAIL "the Windows build (library, tests, console host)"
    report
fi
result OK "the Windows build (library, tests, console host)"
mark "SDK and cross build"
if grep -q 'warning:' "$work/build.log"; then
    grep 'warning:' "$work/build.log" | sort -u | head -n 20
    result FAIL "the Windows build has no compiler warnings"
else
    result OK "the Windows build has no compiler warnings"
fi

dll="$build/bin/tumouser.dll"
check "tumouser.dll and its import library libtumouser.dll.a" test -f "$dll" -a -f "$build/src/libtumouser.dll.a"
check "DllMain has C linkage, so the loader calls ours" \
    sh -c "x86_64-w64-mingw32-nm '$dll' | grep -q ' T DllMain\$'"

# ---- Exports: the public classes and functions of include/ and nothing else ---------------------------------------

exports_ok() {
    x86_64-w64-mingw32-objdump -p "$dll" >"$work/objdump.txt" || return 1
    "$py" "$root/scripts/lib/windows-exports.py" "$work/objdump.txt" "$root/include"
}
check "the DLL exports every member of the public classes, the public functions and nothing internal" exports_ok

# ---- The installed package and a host built against it ----------------------------------------------

install_ok() {
    cmake --install "$build" --prefix "$work/install" >"$work/install.log" 2>&1 || return 1
    local f missing=0
    for f in bin/tumouser.dll lib/libtumouser.dll.a lib/cmake/TumoUser/TumoUserConfig.cmake \
        lib/pkgconfig/tumouser.pc include/tumouser/tumouser_version.h; do
        [ -f "$work/install/$f" ] || { echo "  missing $f"; missing=1; }
    done
    for f in "$root"/include/*.h; do
        [ -f "$work/install/include/tumouser/$(basename "$f")" ] || { echo "  missing header $(basename "$f")"; missing=1; }
    done
    [ $missing -eq 0 ]
}
check "cmake --install gives tumouser.dll, the import library, the public headers and the package" install_ok

minimal_built() {
    cmake -S "$root/examples/minimal" -B "$work/minimal" -DCMAKE_TOOLCHAIN_FILE="$root/cmake/mingw-w64-x86_64.cmake" \
        -DTUMO_WIN_SDK_DIR="$sdk" -DTumoUser_DIR="$work/install/lib/cmake/TumoUser" >"$work/minimal.log" 2>&1 &&
        cmake --build "$work/minimal" >>"$work/minimal.log" 2>&1 || { tail -n 20 "$work/minimal.log"; return 1; }
    # Deployed as a host ships it: the program, the library, and what the library needs, in one folder.
    mkdir -p "$work/deployed"
    cp "$work/minimal/tumo-minimal-host.exe" "$work/install/bin/tumouser.dll" "$work/deployed/"
    local dll
    for dll in Qt5Core.dll Qt5Gui.dll Qt5Widgets.dll libcurl-4.dll libgcc_s_seh-1.dll libstdc++-6.dll \
        libwinpthread-1.dll; do
        cp "$sdk/bin/$dll" "$work/deployed/" || return 1
    done
}
check "the minimal host builds against the installed package" minimal_built

# The console host as any host builds it: the installed package only, no path into the sources.
console_built() {
    cmake -S "$root/examples/console" -B "$work/console" -DCMAKE_TOOLCHAIN_FILE="$root/cmake/mingw-w64-x86_64.cmake" \
        -DTUMO_WIN_SDK_DIR="$sdk" -DTumoUser_DIR="$work/install/lib/cmake/TumoUser" >"$work/console.log" 2>&1 &&
        cmake --build "$work/console" -j"$jobs" >>"$work/console.log" 2>&1 || { tail -n 20 "$work/console.log"; return 1; }
    ! grep -rE --include=flags.make --include='*.rsp' "$root/(src|include)" "$work/console/CMakeFiles" || return 1
    cp "$work/install/bin/tumouser.dll" "$work/console/"
}
check "the console host builds against the installed package, without the library's sources" console_built
mark "exports, package and minimal host"

# ---- Wine --------------------------------------------------------------------------------------------

export WINEDEBUG=-all WINEDLLOVERRIDES="mscoree,mshtml="
template="$work/prefix-template"
# Internet settings without a proxy and without automatic detection, wine's default: no test program
# looks for a WPAD server on the network unless it sets the settings itself.
direct_settings=460000000100000001000000$(printf '0%.0s' $(seq 24))$(printf '0%.0s' $(seq 64))
if ! { WINEPREFIX="$template" wineboot -i &&
    WINEPREFIX="$template" wine reg add \
        'HKCU\Software\Microsoft\Windows\CurrentVersion\Internet Settings\Connections' \
        /v DefaultConnectionSettings /t REG_BINARY /d "$direct_settings" /f &&
    WINEPREFIX="$template" wineserver -w; } >"$work/wineboot.log" 2>&1 ||
    [ ! -f "$template/system.reg" ]; then
    tail -n 20 "$work/wineboot.log" >&2
    result FAIL "a wine prefix can be made"
    report
fi
export TUMO_WINE_TEMPLATE=$template
winpath() { echo "Z:${1//\//\\}"; }

# ---- The development account servers -------------------------------------------------------------------

if ! { { [ -f "$native/CMakeCache.txt" ] || cmake -S "$root" -B "$native" -DCMAKE_BUILD_TYPE=RelWithDebInfo; } &&
    cmake --build "$native" -j"$jobs" --target tumo-account-server tumo-fixture-relay; } \
    >"$work/server-build.log" 2>&1; then
    tail -n 20 "$work/server-build.log" >&2
    result FAIL "the development account server and the fixture relay build natively"
    report
fi

# start_server NAME [options...]: sets origin_NAME (https://localhost:PORT) and ca_NAME.
start_server() {
    local name=$1
    shift
    dev_server_start "$native/server/tumo-account-server" "$work/server-$name" "$work/server-$name.out" \
        "$work/server-$name.log" "$@" || return 1
    server_pids+=("$dev_server_pid")
    printf -v "origin_$name" '%s' "$dev_server_origin"
    printf -v "ca_$name" '%s' "$dev_server_ca"
}

servers_up() {
    start_server main || return 1
    # The slow server answers no library request within a test's time; it shares the CA of the first.
    mkdir -p "$work/server-slow"
    cp "$work/server-main/ca.pem" "$work/server-main/ca-key.pem" "$work/server-slow/"
    start_server slow --latency-ms 60000 || return 1
    openssl req -x509 -newkey ec -pkeyopt ec_paramgen_curve:P-256 -nodes -subj "/CN=Another CA" -days 2 \
        -keyout "$work/other-ca.key" -out "$work/other-ca.pem" >/dev/null 2>&1 || return 1
    # The proxy of the proxy tests, which count its tunnels in its log, and a PAC script naming it.
    proxy_port=$("$py" -c 'import socket; s = socket.socket(); s.bind(("127.0.0.1", 0)); print(s.getsockname()[1])')
    printf 'Port %s\nListen 127.0.0.1\nAllow 127.0.0.1\nTimeout 30\nMaxClients 50\nLogLevel Connect\nLogFile "%s"\n' \
        "$proxy_port" "$work/proxy.log" >"$work/proxy.conf"
    tinyproxy -d -c "$work/proxy.conf" >"$work/proxy.out" 2>&1 &
    server_pids+=($!)
    mkdir -p "$work/pac"
    printf 'function FindProxyForURL(url, host) { return "PROXY 127.0.0.1:%s"; }\n' "$proxy_port" \
        >"$work/pac/proxy.pac"
    "$py" -u -m http.server 0 --bind 127.0.0.1 --directory "$work/pac" >"$work/pac.out" 2>"$work/pac.log" &
    server_pids+=($!)
    # The HTTPS fixture of the test programs, with the certificates of the Windows build.
    TUMO_TEST_FIXTURE_CERTS="$build/tests/support/certs" "$native/tests/support/tumo-fixture-relay" \
        >"$work/relay.out" 2>"$work/relay.log" &
    server_pids+=($!)
    for _ in $(seq 100); do
        relay_port=$(sed -n 's/^listening //p' "$work/relay.out")
        pac_port=$(sed -n 's/^Serving HTTP on .* port \([0-9]*\).*/\1/p' "$work/pac.out")
        if [ -n "$relay_port" ] && [ -n "$pac_port" ] && (: <"/dev/tcp/127.0.0.1/$proxy_port") 2>/dev/null; then
            return 0
        fi
        sleep 0.1
    done
    cat "$work/relay.log" "$work/pac.log" "$work/proxy.out" >&2
    return 1
}
if ! servers_up; then
    result FAIL "the development account servers and the fixture relay start"
    report
fi
# shellcheck disable=SC2154 # origin_slow, set by start_server
echo "servers: $origin_main, slow $origin_slow; fixture relay on port $relay_port; proxy on port $proxy_port, its PAC script on port $pac_port"

# ---- The test programs under wine ------------------------------------------------------------------------

# run_test_programs JUNIT [ctest options...]: the programs under wine, ctest's output in JUNIT.log.
# Wine's "err" lines of its Schannel (secur32) show in their output: see windows-ctest-results.py.
run_test_programs() {
    local junit=$1
    shift
    (
        cd "$build" &&
            WINEDEBUG=-all,err+secur32 TUMO_TEST_FIXTURE_RELAY=$relay_port TUMO_TEST_ORIGIN=$origin_main \
                TUMO_TEST_SLOW_ORIGIN=$origin_slow TUMO_TEST_CA=$(winpath "$ca_main") \
                TUMO_TEST_WRONG_CA=$(winpath "$work/other-ca.pem") TUMO_TEST_PROXY_PORT=$proxy_port \
                TUMO_TEST_PROXY_LOG=$(winpath "$work/proxy.log") TUMO_TEST_PAC_URL=http://127.0.0.1:$pac_port/proxy.pac \
                ctest -j"$jobs" --timeout 300 --test-output-size-passed 1000000 --test-output-size-failed 1000000 \
                    --output-junit "$junit" "$@" >"$junit.log" 2>&1
    )
}
# count_test_programs [--last-run] JUNIT [NAME...]: one line per program, its name, then PASS/FAIL and the Qt
# Test totals, or why it has none; the programs to run again are left in $rerun.
count_test_programs() {
    local verdict name detail
    rerun=()
    while read -r verdict name detail; do
        case "$verdict" in
        COUNT) checks_add "$name" "$detail" ;;
        PASS) result OK "$name $detail" ;;
        RERUN)
            echo "again: $name $detail, after wine found its Schannel handles corrupted (docs/windows.md)"
            rerun+=("$name")
            ;;
        *) result FAIL "$name $detail" ;;
        esac
    done < <("$py" "$root/scripts/lib/windows-ctest-results.py" "$@")
}

run_test_programs "$work/ctest.xml"
if [ ! -s "$work/ctest.xml" ]; then
    tail -n 30 "$work/ctest.xml.log" >&2
    result FAIL "ctest ran the Windows test programs"
else
    count_test_programs "$work/ctest.xml"
    if [ ${#rerun[@]} -gt 0 ]; then
        again=("${rerun[@]}")
        run_test_programs "$work/ctest-again.xml" -R "^($(IFS='|' && echo "${again[*]}"))\$"
        count_test_programs --last-run "$work/ctest-again.xml" "${again[@]}"
    fi
fi

mark "prefix, servers and test programs under wine"

# ---- The console host against the server, in one prefix ----------------------------------------------

console="$work/console/tumo-console.exe" # the one built against the installed package
session="$work/prefix-session"
phone=13800138000
out="$work/out"
mkdir -p "$out"
store_key='Software\Classes\CLSID\{86E168C7-52FD-4150-85AE-12A8FF60839C}'

# host NAME PROGRAM ARGS...: runs a Windows program in the session's prefix; output in $out/NAME.*
host() {
    local name=$1
    shift
    TUMO_SERVER_PRIMARY=$origin_main TUMO_CA_BUNDLE=${host_ca:-$(winpath "$ca_main")} \
        timeout 120 "$root/scripts/wine-run.sh" --sdk "$sdk" --prefix "$session" "$@" \
        >"$out/$name.out" 2>"$out/$name.err"
}
shows() { grep -q -- "$2" "$out/$1.out" "$out/$1.err"; }
# reg_values KEY: the values of one key of HKEY_CURRENT_USER as the prefix's user.reg holds them, one
# "name type value" line each: sz and its text, qword and its number, binary and its length in bytes.
reg_values() {
    WINEPREFIX="$session" wineserver -k >/dev/null 2>&1 # writes the registry out
    "$py" "$root/scripts/lib/windows-reg-values.py" "$session/user.reg" "$1"
}
sql() { sqlite3 "$work/server-main/accounts.sqlite" "$1"; }

# The code exists only once the host has asked for it, so it reaches the host's prompt through a pipe.
phone_signin() {
    mkfifo "$out/code"
    host phone "$console" phone "$phone" --country 86 --log --timeout 60 <"$out/code" &
    local pid=$! code
    exec 3>"$out/code"
    code=$(dev_server_sms_code "$origin_main" "$ca_main" 86 "$phone" 60 "$pid") && printf '%s\n' "$code" >&3
    exec 3>&-
    wait "$pid" && shows phone 'callback 3' && shows phone 'callback 6'
}
check "console host: phone sign-in with the code from /dev/sms (callbacks 3 and 6)" phone_signin
status_confirms() { host status "$console" status --log && shows status 'callback 102'; }
check "console host: status in a new process confirms the stored session (callback 102)" status_confirms

minimal_confirms() {
    WINEPATH="" TUMO_SERVER_PRIMARY=$origin_main TUMO_CA_BUNDLE=$(winpath "$ca_main") WINEPREFIX="$session" \
        timeout 120 wine "$work/deployed/tumo-minimal-host.exe" >"$out/minimal.out" 2>"$out/minimal.err" &&
        shows minimal 'callback 102'
}
check "minimal host, shipped with only the DLLs of docs/windows.md, confirms the session (callback 102)" \
    minimal_confirms
update_accepted() {
    host update "$console" update --nickname 'Wine Host' --log && shows update 'callback 7' && shows update 'Wine Host'
}
check "console host: update of the nickname is accepted and shows in the reloaded profile (callback 7)" \
    update_accepted

# The session as the registry holds it, read back by the library's own store code in the prefix.
host peek "$build/bin/tumo-session-peek.exe"
tid=$(sed -n 's/^tid \([0-9]*\).*/\1/p' "$out/peek.out")
token=$(sed -n 's/^token //p' "$out/peek.out" | tr -d '\r')
printf '%s' "$token" >"$work/token"
rm -f "$out/peek.out" # the one output allowed to show the token
account=$(sql "SELECT id FROM accounts WHERE phone_country_code='86' AND phone_number='$phone';")
session_is_the_servers() {
    [ -n "$token" ] && [ "$tid" = "$account" ] &&
        sql "SELECT lower(hex(token_hash)) FROM sessions WHERE account_id=$account;" |
        grep -qx "$(printf '%s' "$token" | sha256sum | cut -d' ' -f1)"
}
check "the registry holds the server's session: account id $account and the token of one of its sessions" \
    session_is_the_servers

registry_session_ok() {
    reg_values "$store_key" >"$out/reg-root.txt"
    reg_values "$store_key\\$account" >"$out/reg-group.txt"
    # Logout empties the token later: the registry as it is now joins the search for it.
    cp "$session/user.reg" "$out/user-while-signed-in.reg"
    grep -Eq '^userid sz [0-9a-f]{32}$' "$out/reg-root.txt" && grep -qx "tid qword $account" "$out/reg-root.txt" &&
        grep -Eq '^token binary [0-9]{3,}$' "$out/reg-root.txt" &&
        grep -Eq '^expire qword [0-9]{10}$' "$out/reg-group.txt" && grep -q '^userinfo ' "$out/reg-group.txt" ||
        { cat "$out/reg-root.txt" "$out/reg-group.txt"; return 1; }
}
check "user.reg: userid, tid (REG_QWORD) and the protected token (REG_BINARY) under HKCU\\$store_key, expire (REG_QWORD) and userinfo under its key $account" \
    registry_session_ok
log_in_local_appdata() {
    local file
    file=$(ls "$session"/drive_c/users/*/AppData/Local/TumoUser/tumo-console/korsel_logs/log.txt 2>/dev/null)
    [ -s "$file" ] && grep -Eq '^\[[0-9]{2}:[0-9]{2}:[0-9]{2}\], \[' "$file"
}
check "the log file is under the host's local AppData (TumoUser\\tumo-console\\korsel_logs\\log.txt)" \
    log_in_local_appdata

logout_forgets() {
    host logout "$console" logout --log || return 1
    reg_values "$store_key" >"$out/reg-logout.txt"
    grep -qx 'tid qword 0' "$out/reg-logout.txt" && grep -qx 'token sz ' "$out/reg-logout.txt" &&
        grep -q "$(grep '^userid ' "$out/reg-root.txt")" "$out/reg-logout.txt" ||
        { cat "$out/reg-logout.txt"; return 1; }
    host status-after-logout "$console" status --log
    [ $? -eq 3 ]
}
check "console host: logout leaves tid 0, an empty token and the same userid; status then finds no session (exit 3)" \
    logout_forgets

host_ca=$(winpath "$work/other-ca.pem")
wrong_ca_fails() {
    host wrong-ca "$console" phone 13800138001 --code 123456 --timeout 30
    [ $? -eq 1 ] && shows wrong-ca 'callback 10'
}
check "console host with a wrong CA: a network failure (callback 10, exit 1)" wrong_ca_fails
host_ca=""

# Everything the runs left: the registry files (text and decoded binary values), every file of the
# prefix that changed, and every output. The token must be in none of them.
WINEPREFIX="$session" wineserver -k >/dev/null 2>&1
token_hidden() {
    find "$session" -type f -newer "$template/system.reg" >"$work/changed.txt"
    find "$out" -type f >>"$work/changed.txt"
    "$py" "$root/scripts/lib/windows-token-search.py" "$work/token" "$work/changed.txt"
}
check "the token is in no registry value, changed file of the prefix, log or output in clear" token_hidden
mark "console host and token search"
windows_qr_signin && mark "QR sign-in"

# ---- The desktop demo in a real wine window, at 1x and 2x (scripts/lib/windows-desktop.sh) -------------
. "$root/scripts/lib/windows-desktop.sh" && windows_desktop

# ---- Version resources, the demo's installer and the host's SDK zip (scripts/lib/windows-package.sh) --
. "$root/scripts/lib/windows-package.sh" # version resources, installer, SDK zip

report
