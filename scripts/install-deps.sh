#!/usr/bin/env bash
# Installs the Debian 12 packages the build, the tests and the tools need, when any is missing.
# Usage: scripts/install-deps.sh [build|test|desktop|demo|windows|windows-source|fuzz|assets|all]
#   windows         the mingw-w64 cross compilers, wine and the tools of the Windows test stage
#   windows-source  what building the Windows dependencies from Debian's source packages needs,
#                   including a deb-src entry for bookworm main when apt has none
set -euo pipefail

profile=${1:-build}

build_pkgs=(cmake g++ make pkg-config qtbase5-dev qtbase5-dev-tools libcurl4-openssl-dev libsodium-dev
  libsecret-1-dev libcpp-httplib-dev libssl-dev libqrencode-dev libzbar-dev libqt5sql5-sqlite openssl curl
  qttools5-dev-tools) # lupdate and lrelease, for the translations
test_pkgs=(gnome-keyring dbus dbus-x11 zbar-tools tinyproxy-bin)
windows_pkgs=(g++-mingw-w64-x86-64 g++-mingw-w64-x86-64-posix wine64 wine sqlite3 python3 xz-utils
  fonts-dejavu-core tinyproxy-bin)
# The desktop demo in a real wine window: a virtual display, pointer and keyboard, screenshots, and
# the fonts a Windows user has (Tahoma and friends).
windows_pkgs+=(fonts-wine xvfb xauth xdotool imagemagick)
# The installer of the desktop demo and the host's zip package.
windows_pkgs+=(nsis zip)
windows_source_pkgs=(g++-mingw-w64-x86-64-posix gcc-mingw-w64-x86-64-posix g++ make perl python3 dpkg-dev
  xz-utils)
fuzz_pkgs=(clang libclang-rt-14-dev)
assets_pkgs=(python3-pil) # examples/desktop/tools/make-assets.py
# scripts/run-desktop.sh: the QR code read off the screen and its link opened in the browser.
demo_pkgs=(zbar-tools imagemagick xdg-utils)
# The desktop demo's test: a virtual display, pointer and keyboard through it, screenshots, a QR
# reader, and a headless browser with its own certificate database.
desktop_pkgs=(xvfb xauth xdotool imagemagick zbar-tools chromium chromium-driver python3-selenium libnss3-tools
  fonts-noto-cjk) # the Chinese screenshots

pkgs=("${build_pkgs[@]}")
case "$profile" in
  build) ;;
  test) pkgs+=("${test_pkgs[@]}") ;;
  desktop) pkgs+=("${desktop_pkgs[@]}") ;;
  demo) pkgs+=("${demo_pkgs[@]}") ;;
  windows) pkgs+=("${windows_pkgs[@]}") ;;
  windows-source) pkgs=("${windows_source_pkgs[@]}") ;;
  fuzz) pkgs+=("${fuzz_pkgs[@]}") ;;
  assets) pkgs+=("${assets_pkgs[@]}") ;;
  all) pkgs+=("${test_pkgs[@]}" "${desktop_pkgs[@]}" "${demo_pkgs[@]}" "${windows_pkgs[@]}" "${fuzz_pkgs[@]}" "${assets_pkgs[@]}") ;;
  *) echo "usage: $0 [build|test|desktop|demo|windows|windows-source|fuzz|assets|all]" >&2; exit 2 ;;
esac

sudo=""
if [ "$(id -u)" -ne 0 ]; then
  sudo=sudo
fi
export DEBIAN_FRONTEND=noninteractive

# apt-get source needs a source entry; the binary entries of a stock image come without one.
deb_src_added=0
if [ "$profile" = windows-source ] &&
   ! grep -rqs '^[[:space:]]*\(Types:.*deb-src\|deb-src\)' /etc/apt/sources.list /etc/apt/sources.list.d/; then
  [ -z "$sudo" ] || command -v sudo >/dev/null || { echo "need root or sudo to add a deb-src entry" >&2; exit 1; }
  printf 'Types: deb-src\nURIs: http://deb.debian.org/debian\nSuites: bookworm\nComponents: main\nSigned-By: /usr/share/keyrings/debian-archive-keyring.gpg\n' |
    $sudo tee /etc/apt/sources.list.d/tumo-deb-src.sources >/dev/null
  deb_src_added=1
fi

missing=()
for p in "${pkgs[@]}"; do
  dpkg-query -W -f='${Status}' "$p" 2>/dev/null | grep -q 'install ok installed' || missing+=("$p")
done
if [ ${#missing[@]} -eq 0 ]; then
  [ $deb_src_added -eq 1 ] && $sudo apt-get -o DPkg::Lock::Timeout=600 update -qq
  exit 0
fi

if [ -n "$sudo" ] && ! command -v sudo >/dev/null; then
  echo "need root or sudo to install: ${missing[*]}" >&2
  exit 1
fi
echo "installing: ${missing[*]}"
$sudo apt-get -o DPkg::Lock::Timeout=600 update -qq
$sudo apt-get -o DPkg::Lock::Timeout=600 install -y -qq --no-install-recommends "${missing[@]}"
