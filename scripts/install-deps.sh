#!/usr/bin/env bash
# Installs the Debian 12 packages the build, the tests and the tools need, when any is missing.
# Usage: scripts/install-deps.sh [build|test|desktop|demo|windows|assets|all]
set -euo pipefail

profile=${1:-build}

build_pkgs=(cmake g++ make pkg-config qtbase5-dev qtbase5-dev-tools libcurl4-openssl-dev libsodium-dev
  libsecret-1-dev libcpp-httplib-dev libssl-dev libqrencode-dev libzbar-dev libqt5sql5-sqlite openssl curl)
test_pkgs=(gnome-keyring dbus dbus-x11 zbar-tools)
windows_pkgs=(g++-mingw-w64-x86-64 wine64 wine)
fuzz_pkgs=(clang libclang-rt-14-dev)
assets_pkgs=(python3-pil) # examples/desktop/tools/make-assets.py
# scripts/run-desktop.sh: the QR code read off the screen and its link opened in the browser.
demo_pkgs=(zbar-tools imagemagick xdg-utils)
# The desktop demo's test: a virtual display, pointer and keyboard through it, screenshots, a QR
# reader, and a headless browser with its own certificate database.
desktop_pkgs=(xvfb xauth xdotool imagemagick zbar-tools chromium chromium-driver python3-selenium libnss3-tools)

pkgs=("${build_pkgs[@]}")
case "$profile" in
  build) ;;
  test) pkgs+=("${test_pkgs[@]}") ;;
  desktop) pkgs+=("${desktop_pkgs[@]}") ;;
  demo) pkgs+=("${demo_pkgs[@]}") ;;
  windows) pkgs+=("${windows_pkgs[@]}") ;;
  assets) pkgs+=("${assets_pkgs[@]}") ;;
  all) pkgs+=("${test_pkgs[@]}" "${desktop_pkgs[@]}" "${demo_pkgs[@]}" "${windows_pkgs[@]}" "${fuzz_pkgs[@]}" "${assets_pkgs[@]}") ;;
  *) echo "usage: $0 [build|test|desktop|demo|windows|assets|all]" >&2; exit 2 ;;
esac

missing=()
for p in "${pkgs[@]}"; do
  dpkg-query -W -f='${Status}' "$p" 2>/dev/null | grep -q 'install ok installed' || missing+=("$p")
done
[ ${#missing[@]} -eq 0 ] && exit 0

sudo=""
if [ "$(id -u)" -ne 0 ]; then
  command -v sudo >/dev/null || { echo "need root or sudo to install: ${missing[*]}" >&2; exit 1; }
  sudo=sudo
fi
echo "installing: ${missing[*]}"
export DEBIAN_FRONTEND=noninteractive
$sudo apt-get -o DPkg::Lock::Timeout=600 update -qq
$sudo apt-get -o DPkg::Lock::Timeout=600 install -y -qq --no-install-recommends "${missing[@]}"
