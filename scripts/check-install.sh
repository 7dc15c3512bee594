#!/usr/bin/env bash
# Installs the library into a temporary prefix, moves the prefix elsewhere (the package must not
# depend on where it was installed), and builds hosts outside the tree against it: the minimal host
# through the CMake package and through pkg-config, neither of them seeing libcurl; the console
# host through the CMake package; every installed header in one host file under strict flags. Then
# the same for the static archive, and a host that adds the source tree with add_subdirectory.
set -euo pipefail
root=$(cd "$(dirname "$0")/.." && pwd)
"$root/scripts/install-deps.sh" build
jobs=${TUMO_JOBS:-$(nproc)}
work=$(mktemp -d)
trap 'rm -rf "$work"' EXIT
# shellcheck source=lib/checks.sh
. "$root/scripts/lib/checks.sh"
# step NAME COMMAND...: one check, its output in a log shown when it fails.
step() {
    local name=$1; shift
    if "$@" >"$work/$name.log" 2>&1; then
        result OK "$name"
    else
        result FAIL "$name"; tail -n 30 "$work/$name.log"
    fi
}

# package NAME [cmake options...]: builds and installs the library, then moves the prefix to $work/NAME.
package() {
    local name=$1; shift
    cmake -S "$root" -B "$work/build-$name" -DTUMO_BUILD_TESTS=OFF -DTUMO_BUILD_SERVER=OFF \
        -DTUMO_BUILD_EXAMPLES=OFF -DCMAKE_INSTALL_PREFIX="$work/staging-$name" "$@" &&
        cmake --build "$work/build-$name" -j"$jobs" &&
        cmake --install "$work/build-$name" &&
        mv "$work/staging-$name" "$work/$name"
}

# A pkg-config search path with Qt's files and nothing else: the library's own dependencies
# (libcurl, and libsodium and libsecret on Linux) are private to it.
mkdir -p "$work/pc-qt"
for module in Qt5Core Qt5Gui Qt5Widgets; do
    ln -s "$(pkg-config --variable=pcfiledir "$module")/$module.pc" "$work/pc-qt/"
done

# cmake_host NAME PREFIX SOURCE [cmake options...]: configures and builds a host against the package.
cmake_host() {
    local name=$1 prefix=$2 source=$3; shift 3
    cmake -S "$source" -B "$work/$name" -DCMAKE_PREFIX_PATH="$prefix" "$@" && cmake --build "$work/$name" -j"$jobs"
}

# Every installed header in one host file, compiled with the flags strict Qt hosts build with.
headers_compile() {
    local prefix=$1 compiler
    {
        for header in "$prefix"/include/tumouser/*.h; do
            echo "#include <$(basename "$header")>"
        done
        echo '#if !defined(TUMOUSER_VERSION_STR) || TUMOUSER_VERSION < TUMOUSER_VERSION_CHECK(1, 1, 0)'
        echo '#error "the version header is missing or older than this check"'
        echo '#endif'
        echo 'static_assert(TUMOUSER_VERSION_CHECK(1, 2, 0) > TUMOUSER_VERSION_CHECK(1, 1, 9), "version order");'
    } >"$work/headers.cpp"
    cat "$work/headers.cpp"
    for compiler in g++ clang++; do
        echo "== $compiler"
        PKG_CONFIG_LIBDIR="$work/pc-qt:$prefix/lib/pkgconfig" $compiler -std=c++20 -fPIC -Wall -Wextra \
            -Wpedantic -Werror -DQT_NO_KEYWORDS -DQT_NO_CAST_FROM_ASCII -DQT_NO_CAST_TO_ASCII \
            -DQT_NO_URL_CAST_FROM_STRING -DQT_USE_QSTRINGBUILDER -fsyntax-only "$work/headers.cpp" \
            $(PKG_CONFIG_LIBDIR="$work/pc-qt:$prefix/lib/pkgconfig" pkg-config --cflags tumouser) || return 1
    done
}

# The shared library.
step build package shared
step cmake-host-without-curl cmake_host minimal "$work/shared" "$root/examples/minimal" \
    -DCMAKE_DISABLE_FIND_PACKAGE_CURL=ON
step cmake-host-runs env HOME="$work/home" "$work/minimal/tumo-minimal-host"
step pkgconfig-host-without-curl sh -c "PKG_CONFIG_LIBDIR='$work/pc-qt:$work/shared/lib/pkgconfig' &&
    export PKG_CONFIG_LIBDIR && g++ -std=c++17 -fPIC '$root/examples/minimal/main.cpp' -o '$work/pc-host' \
    \$(pkg-config --cflags --libs tumouser) && LD_LIBRARY_PATH='$work/shared/lib' HOME='$work/home' '$work/pc-host'"
step console-host sh -c "cmake -S '$root/examples/console' -B '$work/console' -DCMAKE_PREFIX_PATH='$work/shared' \
    -DCMAKE_DISABLE_FIND_PACKAGE_CURL=ON && cmake --build '$work/console' -j$jobs &&
    ! grep -E '$root/(src|include)' '$work/console'/CMakeFiles/*/flags.make &&
    HOME='$work/home' '$work/console/tumo-console' --help"
step strict-headers headers_compile "$work/shared"

# The static archive: the package hands its private dependencies to the host.
step static-build package static -DBUILD_SHARED_LIBS=OFF
step static-cmake-host cmake_host minimal-static "$work/static" "$root/examples/minimal"
step static-cmake-host-runs env HOME="$work/home" "$work/minimal-static/tumo-minimal-host"
# Its private requirements are what it needs. They are linked as shared libraries: Debian's libcurl.pc
# names static libraries (nghttp2, ssh2, ldap...) for --static that only their -dev packages hold.
step static-pkgconfig-host sh -c "PKG_CONFIG_PATH='$work/static/lib/pkgconfig' && export PKG_CONFIG_PATH &&
    g++ -std=c++17 -fPIC '$root/examples/minimal/main.cpp' -o '$work/pc-static-host' \
    \$(pkg-config --cflags --libs tumouser) \$(pkg-config --libs \$(pkg-config --print-requires-private tumouser)) &&
    HOME='$work/home' '$work/pc-static-host'"

# The source tree inside a host's build: the library only, the host's build type left alone.
subdirectory_host() {
    cmake -S "$root/examples/subdirectory" -B "$work/subdirectory" -DTUMO_SOURCE_DIR="$root" &&
        cmake --build "$work/subdirectory" -j"$jobs" &&
        HOME="$work/home" "$work/subdirectory/tumo-subdirectory-host" || return 1
    local cache=$work/subdirectory/CMakeCache.txt option
    for option in TUMO_BUILD_TESTS TUMO_BUILD_EXAMPLES TUMO_BUILD_SERVER; do
        grep -qx "$option:BOOL=OFF" "$cache" || { echo "$option is not OFF"; return 1; }
    done
    grep -qx 'CMAKE_BUILD_TYPE:STRING=' "$cache" || { echo "the build type was set for the host"; return 1; }
    [ ! -e "$work/subdirectory/tumouser/tests" ] && [ ! -e "$work/subdirectory/tumouser/examples" ]
}
step subdirectory-host subdirectory_host
checks_summary
