#!/usr/bin/env bash
# Cross-compiles the Windows token protection backend and its check program with mingw-w64 and runs
# the program under wine in a private, throw-away prefix. Exit code 0 when every check passed; the
# last line printed is "N passed, N failed".
set -uo pipefail

root=$(cd "$(dirname "$0")/.." && pwd)
passed=0
failed=0
report() {
    echo "$passed passed, $failed failed"
    [ "$failed" -eq 0 ]
    exit
}
result() { # result OK|FAIL what
    if [ "$1" = OK ]; then passed=$((passed + 1)); echo "PASS: $2"; else failed=$((failed + 1)); echo "FAIL: $2"; fi
}

if ! "$root/scripts/install-deps.sh" windows; then
    result FAIL "installing the mingw-w64 and wine packages"
    report
fi

work=$(mktemp -d)
prefix="$work/wineprefix"
cleanup() {
    # Ends only the wine server of our own prefix.
    if [ -d "$prefix" ]; then
        WINEPREFIX="$prefix" wineserver -k >/dev/null 2>&1
    fi
    rm -rf "$work"
}
trap cleanup EXIT

cxx=x86_64-w64-mingw32-g++
flags=(-std=c++17 -O2 -Wall -Wextra -I"$root/src/platform")

if "$cxx" "${flags[@]}" -c "$root/src/platform/dllmain_win.cpp" -o "$work/dllmain_win.o"; then
    result OK "dllmain_win.cpp compiles"
    if x86_64-w64-mingw32-nm "$work/dllmain_win.o" | grep -q ' T DllMain$'; then
        result OK "DllMain has C linkage"
    else
        result FAIL "DllMain has C linkage"
    fi
else
    result FAIL "dllmain_win.cpp compiles"
fi

exe="$work/tst_tokenprotection_win.exe"
if ! "$cxx" "${flags[@]}" -static "$root/tests/platform/windows/tst_tokenprotection_win.cpp" \
        "$root/src/platform/tokenprotection_win.cpp" -lcrypt32 -o "$exe"; then
    result FAIL "the check program builds"
    report
fi

mkdir "$prefix"
WINEPREFIX="$prefix" WINEDEBUG=-all WINEDLLOVERRIDES="mscoree,mshtml=" \
    timeout 300 wine "$exe" >"$work/out.txt" 2>"$work/wine.log" </dev/null
rc=$?
grep -E '^(PASS|FAIL): ' "$work/out.txt"
passed=$((passed + $(grep -c '^PASS: ' "$work/out.txt")))
failed=$((failed + $(grep -c '^FAIL: ' "$work/out.txt")))
if [ $rc -ne 0 ] && ! grep -q '^FAIL: ' "$work/out.txt"; then
    # Crashed, hung or wine itself failed: no check said so.
    result FAIL "the check program ran to its end under wine (exit code $rc)"
    tail -n 20 "$work/wine.log" >&2
fi
report
