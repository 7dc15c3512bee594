#!/usr/bin/env bash
# Provides the Windows (x86_64, mingw-w64 with posix threads) dependencies of the library: Qt 5.15.8
# qtbase (shared, release) and curl 7.88.1 with Schannel, plus the mingw runtime DLLs. Prints the SDK
# folder (bin/ include/ lib/ plugins/ mkspecs/ share/) as the only line on stdout; progress goes to stderr.
#
#   scripts/windows-deps.sh
#
# Where the SDK comes from, first match wins:
#   TUMO_WIN_SDK=DIR|FILE   a prebuilt copy: an unpacked sdk folder, a tumo-win64-sdk.tar.xz, or a
#                           folder holding one (such as ../shared/win64)
#   TUMO_WIN_SDK=build      no prebuilt copy: build from Debian's source packages
#   ../shared/win64 next to this checkout, or next to the main checkout of a git worktree
#   otherwise               built from Debian's source packages (apt as root or through sudo)
#
# Cache: $TUMO_WIN_CACHE (default ${XDG_CACHE_HOME:-$HOME/.cache}/tumouser-win64), one folder per source:
#   qtbase-5.15.8-curl-7.88.1-<hash of this script>   built here, once per machine
#   prebuilt-<hash of the archive>                    an unpacked prebuilt archive
# A folder counts once its ".complete" stamp exists; a lock keeps parallel callers from building twice.
# TUMO_WIN_JOBS sets the build's parallelism (default: all processors).
set -euo pipefail

root=$(cd "$(dirname "$0")/.." && pwd)
script="$root/scripts/$(basename "$0")"

qt_version=5.15.8
qt_debian=5.15.8+dfsg-11+deb12u3
curl_version=7.88.1
curl_debian=7.88.1-10+deb12u15
archive_name=tumo-win64-sdk.tar.xz

say() { echo "windows-deps: $*" >&2; }
die() {
    say "error: $*"
    exit 1
}

cache=${TUMO_WIN_CACHE:-${XDG_CACHE_HOME:-$HOME/.cache}/tumouser-win64}
mkdir -p "$cache"
exec 9>"$cache/.lock"
flock 9

is_sdk() { [ -f "$1/bin/Qt5Core.dll" ] && [ -f "$1/bin/libcurl-4.dll" ] && [ -d "$1/lib/cmake/Qt5" ]; }

# The prebuilt copy to use, as a folder or an archive; empty when there is none.
find_prebuilt() {
    local candidate
    if [ -n "${TUMO_WIN_SDK:-}" ]; then
        [ "$TUMO_WIN_SDK" = build ] && return 0
        candidate=$TUMO_WIN_SDK
        [ -d "$candidate" ] && [ -f "$candidate/$archive_name" ] && candidate="$candidate/$archive_name"
        if [ -f "$candidate" ] || is_sdk "$candidate"; then
            echo "$candidate"
            return 0
        fi
        die "TUMO_WIN_SDK=$TUMO_WIN_SDK is neither an SDK folder nor $archive_name nor a folder holding it"
    fi
    local places=("$root/../shared/win64")
    local common
    if common=$(git -C "$root" rev-parse --path-format=absolute --git-common-dir 2>/dev/null); then
        places+=("$(dirname "$common")/../shared/win64")
    fi
    for candidate in "${places[@]}"; do
        if [ -f "$candidate/$archive_name" ]; then
            echo "$(cd "$candidate" && pwd)/$archive_name"
            return 0
        fi
    done
}

unpack_prebuilt() {
    local archive=$1 hash dir
    hash=$(sha256sum "$archive" | cut -c1-16)
    dir="$cache/prebuilt-$hash"
    if [ ! -f "$dir/.complete" ]; then
        say "unpacking $archive"
        rm -rf "$dir"
        mkdir -p "$dir"
        tar -C "$dir" -xJf "$archive"
        is_sdk "$dir/sdk" || die "$archive holds no sdk/ folder with Qt and curl"
        echo "$archive" >"$dir/.complete"
    fi
    echo "$dir/sdk"
}

# Builds both dependencies into $1/sdk from the original tarballs of Debian's source packages.
build_from_sources() {
    local dir=$1
    local prefix="$dir/sdk" work="$dir/work" jobs=${TUMO_WIN_JOBS:-$(nproc)}
    say "building Qt $qt_version and curl $curl_version for Windows in $dir (this takes a while)"
    "$root/scripts/install-deps.sh" windows-source >&2
    rm -rf "$dir"
    mkdir -p "$work/src" "$dir/posix-bin"
    # The posix-thread compilers under the names the build systems look for; the system alternatives
    # (win32 threads, without std::thread and std::mutex) stay as they are.
    for tool in gcc g++ c++ cpp; do
        ln -sf "/usr/bin/x86_64-w64-mingw32-$tool-posix" "$dir/posix-bin/x86_64-w64-mingw32-$tool"
    done
    export PATH="$dir/posix-bin:$PATH"

    cd "$work/src"
    apt-get source --download-only "qtbase-opensource-src=$qt_debian" "curl=$curl_debian" >/dev/null 2>&1 ||
        apt-get source --download-only qtbase-opensource-src curl >/dev/null
    [ -f "qtbase-opensource-src_$qt_version+dfsg.orig.tar.xz" ] && [ -f "curl_$curl_version.orig.tar.gz" ] ||
        die "Debian's sources no longer hold qtbase $qt_version and curl $curl_version: $(ls)"
    tar xf "qtbase-opensource-src_$qt_version+dfsg.orig.tar.xz"
    tar xf "curl_$curl_version.orig.tar.gz"

    local start=$SECONDS times="$dir/build-times.txt"
    : >"$times"
    mkdir -p qt-build
    cd qt-build
    # Debian's tarball lacks the third-party wintab.h, hence no tablet events.
    MAKEFLAGS=-j$jobs "../qtbase-everywhere-src-$qt_version/configure" -xplatform win32-g++ \
        -device-option CROSS_COMPILE=x86_64-w64-mingw32- -prefix "$prefix" -release -shared -opensource \
        -confirm-license -nomake examples -nomake tests -no-opengl -no-dbus -no-icu -qt-zlib -qt-libpng \
        -qt-libjpeg -qt-pcre -qt-freetype -qt-harfbuzz -no-openssl -no-feature-tabletevent -no-sql-sqlite \
        -no-sql-odbc -silent >configure.log 2>&1 || die "Qt configure failed: $work/src/qt-build/configure.log"
    echo "qt configure $((SECONDS - start)) s" >>"$times"
    start=$SECONDS
    make -j"$jobs" >make.log 2>&1 || die "Qt build failed: $work/src/qt-build/make.log"
    make install >install.log 2>&1 || die "Qt install failed: $work/src/qt-build/install.log"
    echo "qt build and install $((SECONDS - start)) s" >>"$times"

    start=$SECONDS
    cd "../curl-$curl_version"
    ./configure --host=x86_64-w64-mingw32 --prefix="$prefix" --with-schannel --disable-ldap --without-libpsl \
        --without-zlib --without-brotli --without-zstd --without-nghttp2 --without-libidn2 --disable-manual \
        >configure.log 2>&1 || die "curl configure failed: $work/src/curl-$curl_version/configure.log"
    make -j"$jobs" >make.log 2>&1 || die "curl build failed: $work/src/curl-$curl_version/make.log"
    make install >install.log 2>&1 || die "curl install failed: $work/src/curl-$curl_version/install.log"
    echo "curl configure, build and install $((SECONDS - start)) s" >>"$times"

    # The mingw runtime a program of this toolchain needs next to it.
    local dll path
    for dll in libgcc_s_seh-1.dll libstdc++-6.dll libwinpthread-1.dll; do
        path=$(x86_64-w64-mingw32-g++-posix -print-file-name="$dll")
        [ -f "$path" ] || path=/usr/x86_64-w64-mingw32/lib/$dll
        cp "$path" "$prefix/bin/"
    done
    cat >"$prefix/VERSIONS" <<V
qtbase $qt_version (Debian source qtbase-opensource-src, original tarball), win32-g++, shared, release
curl $curl_version (Debian source curl, original tarball), Schannel
compiler $(x86_64-w64-mingw32-g++-posix --version | head -n1)
V
    is_sdk "$prefix" || die "the build left no complete SDK in $prefix"
    cd "$dir"
    rm -rf "$work"
    say "built: $(tr '\n' ';' <"$times")"
    date -u +%FT%TZ >"$dir/.complete"
}

prebuilt=$(find_prebuilt)
if [ -n "$prebuilt" ]; then
    if is_sdk "$prebuilt"; then
        cd "$prebuilt" && pwd
    else
        unpack_prebuilt "$prebuilt"
    fi
    exit 0
fi

hash=$(sha256sum "$script" | cut -c1-16)
dir="$cache/qtbase-$qt_version-curl-$curl_version-$hash"
[ -f "$dir/.complete" ] || (build_from_sources "$dir")
echo "$dir/sdk"
