#!/usr/bin/env bash
# Installs the library into a temporary prefix and builds a host outside the tree against it,
# once through the CMake package and once through pkg-config.
set -euo pipefail
root=$(cd "$(dirname "$0")/.." && pwd)
"$root/scripts/install-deps.sh" build
work=$(mktemp -d)
trap 'rm -rf "$work"' EXIT
passed=0
failed=0
step() {
    local name=$1; shift
    if "$@" >"$work/$name.log" 2>&1; then
        passed=$((passed + 1)); echo "PASS $name"
    else
        failed=$((failed + 1)); echo "FAIL $name"; tail -n 30 "$work/$name.log"
    fi
}

step build cmake -S "$root" -B "$work/build" -DTUMO_BUILD_TESTS=OFF -DTUMO_BUILD_SERVER=OFF \
    -DTUMO_BUILD_EXAMPLES=OFF -DCMAKE_INSTALL_PREFIX="$work/prefix"
step compile cmake --build "$work/build" -j"${TUMO_JOBS:-$(nproc)}"
step install cmake --install "$work/build"
step cmake-host sh -c "cmake -S '$root/examples/minimal' -B '$work/host' -DCMAKE_PREFIX_PATH='$work/prefix' &&
    cmake --build '$work/host' && HOME='$work/home' '$work/host/tumo-minimal-host'"
step pkgconfig-host sh -c "PKG_CONFIG_PATH='$work/prefix/lib/pkgconfig' &&
    export PKG_CONFIG_PATH && g++ -std=c++17 -fPIC '$root/examples/minimal/main.cpp' -o '$work/pc-host' \
    \$(pkg-config --cflags --libs tumouser) && LD_LIBRARY_PATH='$work/prefix/lib' HOME='$work/home' '$work/pc-host'"
echo "$passed passed, $failed failed"
[ "$failed" -eq 0 ]
