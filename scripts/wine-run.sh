#!/usr/bin/env bash
# Runs one Windows program under wine as a Windows host would start it: the Qt and curl DLLs of the
# SDK on the DLL search path, the offscreen platform plugin, no display, and a wine prefix of its own
# (so the registry, AppData and the D: drive of one run never meet those of another). The program's
# exit code is this script's exit code. The test build uses it as its cross-compiling emulator.
#
#   scripts/wine-run.sh [--sdk DIR] [--prefix DIR] PROGRAM.exe [ARGUMENTS...]
#
#   --sdk DIR      the SDK folder of scripts/windows-deps.sh (default $TUMO_WIN_SDK_DIR)
#   --prefix DIR   use and keep this wine prefix (created when missing), for runs that share a
#                  registry; without it the run gets a fresh prefix that is removed afterwards
#
# A fresh prefix is a copy of $TUMO_WINE_TEMPLATE when that names a prefix made by wineboot (the
# Windows test stage makes one per run), else wine initialises it, which takes several seconds.
set -uo pipefail

sdk=${TUMO_WIN_SDK_DIR:-}
prefix=""
while [ $# -gt 0 ]; do
    case "$1" in
    --sdk) sdk=$2; shift 2 ;;
    --prefix) prefix=$2; shift 2 ;;
    *) break ;;
    esac
done
[ $# -ge 1 ] || { echo "usage: $0 [--sdk DIR] [--prefix DIR] PROGRAM.exe [ARGUMENTS...]" >&2; exit 2; }
[ -d "$sdk/bin" ] || { echo "wine-run: no SDK folder (--sdk or TUMO_WIN_SDK_DIR)" >&2; exit 2; }
program=$1
shift

export WINEDEBUG=${WINEDEBUG:--all}
# No Mono and no Gecko: neither is installed, and asking for them would wait for a download.
export WINEDLLOVERRIDES=${WINEDLLOVERRIDES:-mscoree,mshtml=}
unset DISPLAY WAYLAND_DISPLAY

# A prefix made from the template: system files hard-linked (wine only reads them), the registry
# files and the user folders copied, since they change.
from_template() {
    local template=$1 target=$2
    mkdir -p "$target"
    cp -al "$template/drive_c" "$target/drive_c"
    rm -rf "$target/drive_c/users"
    cp -a "$template/drive_c/users" "$target/drive_c/users"
    cp -a "$template/dosdevices" "$template"/*.reg "$target/"
    [ -f "$template/.update-timestamp" ] && cp -a "$template/.update-timestamp" "$target/"
    return 0
}

own_prefix=0
if [ -z "$prefix" ]; then
    prefix=$(mktemp -d "${TMPDIR:-/tmp}/tumo-wine.XXXXXX")
    rmdir "$prefix"
    own_prefix=1
fi
export WINEPREFIX=$prefix
cleanup() {
    WINEPREFIX="$prefix" wineserver -k >/dev/null 2>&1
    if [ $own_prefix -eq 1 ]; then
        rm -rf "$prefix"
    fi
}
trap cleanup EXIT
trap 'exit 143' TERM INT

if [ ! -f "$prefix/system.reg" ]; then
    if [ -n "${TUMO_WINE_TEMPLATE:-}" ] && [ -f "$TUMO_WINE_TEMPLATE/system.reg" ]; then
        from_template "$TUMO_WINE_TEMPLATE" "$prefix"
    else
        mkdir -p "$prefix"
        wineboot -i >/dev/null 2>&1
        wineserver -w
    fi
fi

# A D: drive inside the prefix, for what a Windows program keeps on a fixed drive of its own.
if [ ! -e "$prefix/dosdevices/d:" ]; then
    mkdir -p "$prefix/drive_d"
    ln -s ../drive_d "$prefix/dosdevices/d:"
fi

# Wine maps the root folder to Z:.
winpath() { local p; p=$(cd "$1" && pwd); echo "Z:${p//\//\\}"; }
export WINEPATH="$(winpath "$sdk/bin");$(winpath "$(dirname "$program")")"
export QT_PLUGIN_PATH=$(winpath "$sdk/plugins")
export QT_QPA_PLATFORM=${QT_QPA_PLATFORM:-offscreen}
# The offscreen platform plugin of Qt for Windows reads font files from one folder: the same fonts
# as the native tests use.
fonts=/usr/share/fonts/truetype/dejavu
[ -d "$fonts" ] && export QT_QPA_FONTDIR=${QT_QPA_FONTDIR:-$(winpath "$fonts")}
# Without a console window Qt would send its messages and Qt Test its results to the debugger.
export QT_FORCE_STDERR_LOGGING=1
# Wine keeps the Unix QT_* variables from Windows programs and hands them WINEQT_* as QT_* instead.
while IFS= read -r name; do
    export "WINE$name=${!name}"
done < <(compgen -e | grep '^QT_')
# The tests that write the registry and AppData run only in a profile such as this one.
export TUMO_TEST_THROWAWAY_PROFILE=1
# Qt Test's BLACKLIST files name what wine cannot show with the keyword "wine".
export QTEST_ENVIRONMENT="${QTEST_ENVIRONMENT:+$QTEST_ENVIRONMENT }wine"

wine "$program" "$@"
