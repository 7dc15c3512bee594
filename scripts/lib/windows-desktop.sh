# Sourced by scripts/check-windows.sh: the desktop demo in a real wine window (Qt's "windows" platform
# plugin on a virtual X display), driven as a person uses it by scripts/lib/windows-desktop.py, at 1x
# and at 2x. Each of its checks counts through the stage's result function. Uses the stage's root,
# sdk, build, native, template, work and py; the screenshots go to $TUMO_DESKTOP_SHOTS (default
# build-win64/desktop-shots/).
windows_desktop() {
    local shots=${TUMO_DESKTOP_SHOTS:-$build/desktop-shots} status line
    mkdir -p "$shots"
    "$py" "$root/scripts/lib/windows-desktop.py" --sdk "$sdk" --bin "$build/bin" \
        --server "$native/server/tumo-account-server" --template "$template" --shots "$shots" \
        --work "$work" >"$work/desktop.out" 2>"$work/desktop.log"
    status=$?
    while IFS= read -r line; do
        case "$line" in
        "PASS: "*) result OK "${line#PASS: }" ;;
        "FAIL: "*) result FAIL "${line#FAIL: }" ;;
        *) echo "$line" ;;
        esac
    done <"$work/desktop.out"
    if [ $status -ne 0 ]; then
        grep -q '^FAIL: ' "$work/desktop.out" || result FAIL "the desktop demo's driver ended with status $status"
        tail -n 60 "$work/desktop.log" >&2
    fi
    echo "desktop screenshots: $shots"
    mark "desktop demo in wine windows"
}
