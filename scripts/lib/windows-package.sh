# The Windows package, sourced by scripts/check-windows.sh once the console host has run (it uses
# that script's result/check/mark, $build, $sdk, $work, $template, the development server
# $origin_main with its CA $ca_main, and the installed package in $work/install):
#   - the version resource and manifest of tumouser.dll and of the programs;
#   - the ship set of the desktop demo (stripped, debug files kept apart), its NSIS installer,
#     installed silently into a fresh prefix, the installed demo signing in by phone in a real
#     window (Xvfb, Qt's windows platform plugin), and the silent uninstall;
#   - the host's SDK zip (the installed tree, stripped, and the runtime DLLs), its contents, and the
#     minimal host built against the unzipped package and run from its bin folder.
# The package goes to $build/package/: tumouser-<version>-win64.zip, tumouser-demo-<version>-setup.exe
# and debug/ with the debug information of the library and the programs.

package_dir="$build/package"
version=$(sed -n 's/^CMAKE_PROJECT_VERSION:STATIC=//p' "$build/CMakeCache.txt")
runtime_dlls=(Qt5Core.dll Qt5Gui.dll Qt5Widgets.dll libcurl-4.dll libgcc_s_seh-1.dll libstdc++-6.dll
    libwinpthread-1.dll)
# What the demo loads from the SDK's plugins/: the platform, the native style, GIF and JPEG images.
demo_plugins=(platforms/qwindows.dll styles/qwindowsvistastyle.dll imageformats/qgif.dll imageformats/qjpeg.dll)

# ---- Version resource and manifest ---------------------------------------------------------------------

# resource_ok FILE NAME KIND(dll|program): the VERSIONINFO with CMake's version, and the manifest.
resource_ok() {
    x86_64-w64-mingw32-objdump -s -j .rsrc "$1" >"$work/rsrc.txt" 2>&1 || { cat "$work/rsrc.txt"; return 1; }
    "$py" "$root/scripts/lib/windows-resources.py" "$work/rsrc.txt" "$version" "$2" "$3"
}
check "tumouser.dll: VERSIONINFO $version (file, product, original name) and a manifest for Windows 10 and 11" \
    resource_ok "$work/install/bin/tumouser.dll" tumouser.dll dll
check "tumo-desktop.exe: VERSIONINFO $version and a manifest (Windows 10 and 11, PerMonitorV2, asInvoker)" \
    resource_ok "$build/bin/tumo-desktop.exe" tumo-desktop.exe program
check "tumo-console.exe built against the package: VERSIONINFO $version and a manifest" \
    resource_ok "$work/console/tumo-console.exe" tumo-console.exe program
check "tumo-minimal-host.exe built against the package: VERSIONINFO $version and a manifest" \
    resource_ok "$work/minimal/tumo-minimal-host.exe" tumo-minimal-host.exe program

# ---- The ship sets, stripped ----------------------------------------------------------------------------

# ship FILE DEST [debug]: a stripped copy; with "debug", its debug information kept in debug/ and
# linked from the copy (a debugger finds it there by name).
ship() {
    local file=$1 dest=$2
    mkdir -p "$(dirname "$dest")"
    if [ "${3:-}" = debug ]; then
        mkdir -p "$package_dir/debug"
        local debug="$package_dir/debug/$(basename "$dest").debug"
        x86_64-w64-mingw32-objcopy --only-keep-debug "$file" "$debug" &&
            x86_64-w64-mingw32-strip --strip-all -o "$dest" "$file" &&
            (cd "$package_dir/debug" && x86_64-w64-mingw32-objcopy --add-gnu-debuglink="$(basename "$debug")" "$dest")
    else
        x86_64-w64-mingw32-strip --strip-all -o "$dest" "$file"
    fi
}

demo_stage="$work/ship-demo"
sdk_name="tumouser-$version-win64"
sdk_stage="$work/ship-sdk/$sdk_name"
ship_sets_made() {
    rm -rf "$package_dir" "$demo_stage" "$work/ship-sdk"
    mkdir -p "$package_dir" "$demo_stage"
    local f
    ship "$build/bin/tumo-desktop.exe" "$demo_stage/tumo-desktop.exe" debug &&
        ship "$work/install/bin/tumouser.dll" "$demo_stage/tumouser.dll" debug || return 1
    for f in "${runtime_dlls[@]}"; do ship "$sdk/bin/$f" "$demo_stage/$f" || return 1; done
    for f in "${demo_plugins[@]}"; do ship "$sdk/plugins/$f" "$demo_stage/$f" || return 1; done
    # Qt looks for its plugins beside the program, not in the folder Qt was built for.
    printf '[Paths]\nPrefix = .\nPlugins = .\n' >"$demo_stage/qt.conf"
    # The host's package: the installed tree, stripped, and the runtime DLLs a host ships.
    mkdir -p "$work/ship-sdk"
    cmake --install "$build" --prefix "$sdk_stage" --strip >"$work/install-strip.log" 2>&1 || return 1
    for f in "${runtime_dlls[@]}"; do ship "$sdk/bin/$f" "$sdk_stage/bin/$f" || return 1; done
    cp "$root/LICENSE" "$sdk_stage/" 2>/dev/null
    printf '%s\n' "TumoUser $version for 64-bit Windows, built with mingw-w64 GCC 12 (posix threads) against" \
        "Qt 5.15.8 and curl 7.88.1 (Schannel). A host is built with the same compiler against the same Qt;" \
        "it ships bin/*.dll next to its program. Not usable from MSVC programs." >"$sdk_stage/README.txt"
}
check "the ship sets of the demo and of the SDK, stripped (debug files of the DLL and the demo kept apart)" \
    ship_sets_made

stripped_small() {
    local f size over=0
    for f in "$demo_stage"/*.dll "$demo_stage"/*.exe "$sdk_stage"/bin/*.dll; do
        if x86_64-w64-mingw32-objdump -h "$f" | grep -q '\.debug_'; then
            echo "  $f still has debug sections"
            over=1
        fi
    done
    size=$(stat -c %s "$demo_stage/tumouser.dll")
    echo "  tumouser.dll $((size / 1024)) KB stripped ($(($(stat -c %s "$work/install/bin/tumouser.dll") / 1024)) KB as built)," \
        "libstdc++-6.dll $(($(stat -c %s "$demo_stage/libstdc++-6.dll") / 1024)) KB; the demo's set $(du -sk "$demo_stage" | cut -f1) KB"
    [ $over -eq 0 ] && [ "$size" -lt 2000000 ]
}
check "every shipped DLL and program is without debug sections" stripped_small

# ---- The SDK zip ----------------------------------------------------------------------------------------

zip_file="$package_dir/$sdk_name.zip"
zip_ok() {
    (cd "$work/ship-sdk" && zip -qr -9 "$zip_file" "$sdk_name") || return 1
    unzip -Z1 "$zip_file" >"$work/zip-list.txt" || return 1
    local f missing=0
    for f in bin/tumouser.dll lib/libtumouser.dll.a lib/cmake/TumoUser/TumoUserConfig.cmake \
        lib/cmake/TumoUser/TumoUserConfigVersion.cmake lib/cmake/TumoUser/TumoUserTargets.cmake \
        lib/pkgconfig/tumouser.pc include/tumouser/tumouser_version.h "${runtime_dlls[@]/#/bin/}"; do
        grep -qx "$sdk_name/$f" "$work/zip-list.txt" || { echo "  missing $f"; missing=1; }
    done
    for f in "$root"/include/*.h; do
        grep -qx "$sdk_name/include/tumouser/$(basename "$f")" "$work/zip-list.txt" ||
            { echo "  missing header $(basename "$f")"; missing=1; }
    done
    # Nothing of the build machine: no test programs, no debug files, no other programs.
    if grep -E '\.(debug|exe)$|tst_' "$work/zip-list.txt"; then missing=1; fi
    echo "  $(basename "$zip_file"): $(($(stat -c %s "$zip_file") / 1024)) KB, $(grep -vc '/$' "$work/zip-list.txt") files"
    [ $missing -eq 0 ]
}
check "$sdk_name.zip: DLL, import library, headers, CMake and pkg-config packages, runtime DLLs" zip_ok

zip_host_built() {
    rm -rf "$work/unzipped" && mkdir -p "$work/unzipped" && unzip -q "$zip_file" -d "$work/unzipped" || return 1
    cmake -S "$root/examples/minimal" -B "$work/zip-host" -DCMAKE_TOOLCHAIN_FILE="$root/cmake/mingw-w64-x86_64.cmake" \
        -DTUMO_WIN_SDK_DIR="$sdk" -DTumoUser_DIR="$work/unzipped/$sdk_name/lib/cmake/TumoUser" \
        >"$work/zip-host.log" 2>&1 && cmake --build "$work/zip-host" >>"$work/zip-host.log" 2>&1 ||
        { tail -n 20 "$work/zip-host.log"; return 1; }
    cp "$work/zip-host/tumo-minimal-host.exe" "$work/unzipped/$sdk_name/bin/"
}
check "the minimal host builds against the unzipped package" zip_host_built
mark "version resources, ship sets and SDK zip"

# ---- The installer --------------------------------------------------------------------------------------

installer="$package_dir/tumouser-demo-$version-setup.exe"
installer_built() {
    local f dir
    : >"$work/install-files.nsh"
    : >"$work/uninstall-files.nsh"
    (cd "$demo_stage" && find . -type f | sed 's|^\./||' | sort) >"$work/demo-files.txt"
    while read -r f; do
        dir=$(dirname "$f")
        [ "$dir" = . ] && dir="" || dir="\\${dir//\//\\}"
        printf 'SetOutPath "$INSTDIR%s"\nFile "%s"\n' "$dir" "$demo_stage/$f" >>"$work/install-files.nsh"
        printf 'Delete "$INSTDIR\\%s"\n' "${f//\//\\}" >>"$work/uninstall-files.nsh"
    done <"$work/demo-files.txt"
    (cd "$demo_stage" && find . -mindepth 1 -type d | sed 's|^\./||' | sort -r) | while read -r dir; do
        printf 'RMDir "$INSTDIR\\%s"\n' "${dir//\//\\}" >>"$work/uninstall-files.nsh"
    done
    makensis -V2 -DSTAGE="$demo_stage" -DFILES="$work/install-files.nsh" -DUNFILES="$work/uninstall-files.nsh" \
        -DOUTFILE="$installer" "$build/packaging/tumouser-demo.nsi" >"$work/makensis.log" 2>&1 ||
        { tail -n 20 "$work/makensis.log"; return 1; }
    installer_kb=$(($(stat -c %s "$installer") / 1024))
    echo "  $(basename "$installer"): $installer_kb KB"
    [ -s "$installer" ]
}
check "makensis builds the demo's installer" installer_built
check "the installer: VERSIONINFO $version" sh -c \
    "x86_64-w64-mingw32-objdump -s -j .rsrc '$installer' | grep -q . && \
     strings -el '$installer' | grep -qx '$version'"

iprefix="$work/prefix-installer"
install_dir='C:\Program Files\TumoUser Demo'
install_unix="$iprefix/drive_c/Program Files/TumoUser Demo"
uninstall_key='HKLM\Software\Microsoft\Windows\CurrentVersion\Uninstall\TumoUserDemo'
startmenu="$iprefix/drive_c/ProgramData/Microsoft/Windows/Start Menu/Programs/TumoUser Demo"
# In the installer's prefix; no menu entries of the build machine's desktop.
iwine() { WINEPREFIX="$iprefix" WINEDLLOVERRIDES="mscoree,mshtml,winemenubuilder.exe=" wine "$@"; }

installed() {
    # A fresh prefix from the template (system files linked, as wine-run.sh makes them).
    mkdir -p "$iprefix" && cp -al "$template/drive_c" "$iprefix/drive_c" && rm -rf "$iprefix/drive_c/users" &&
        cp -a "$template/drive_c/users" "$iprefix/drive_c/users" &&
        cp -a "$template/dosdevices" "$template"/*.reg "$iprefix/" || return 1
    local start=$SECONDS
    timeout 120 env -u DISPLAY WINEPREFIX="$iprefix" WINEDLLOVERRIDES="mscoree,mshtml,winemenubuilder.exe=" \
        wine "$installer" /S "/D=$install_dir" >"$work/setup.out" 2>&1 || { cat "$work/setup.out"; return 1; }
    WINEPREFIX="$iprefix" wineserver -w
    install_s=$((SECONDS - start))
    local f missing=0
    while read -r f; do
        [ -f "$install_unix/$f" ] || { echo "  not installed: $f"; missing=1; }
    done <"$work/demo-files.txt"
    [ -f "$install_unix/uninstall.exe" ] || { echo "  no uninstaller"; missing=1; }
    [ -f "$startmenu/TumoUser Demo.lnk" ] || { echo "  no Start-menu entry"; missing=1; }
    echo "  installed in $install_s s: $(wc -l <"$work/demo-files.txt") files, $(du -sk "$install_unix" | cut -f1) KB"
    [ $missing -eq 0 ]
}
check "the installer, silent (/S), installs the demo's files, the uninstaller and a Start-menu entry" installed

uninstall_entry_ok() {
    env -u DISPLAY WINEPREFIX="$iprefix" wine reg query "$uninstall_key" >"$work/uninstall-key.txt" 2>&1 ||
        { cat "$work/uninstall-key.txt"; return 1; }
    tr -d '\r' <"$work/uninstall-key.txt" >"$work/uninstall-key.clean"
    local ok=0
    grep -Eq 'DisplayName +REG_SZ +TumoUser Demo$' "$work/uninstall-key.clean" &&
        grep -Eq "DisplayVersion +REG_SZ +$version\$" "$work/uninstall-key.clean" &&
        grep -Eq 'Publisher +REG_SZ +TumoUser$' "$work/uninstall-key.clean" &&
        grep -Fq 'InstallLocation    REG_SZ    C:\Program Files\TumoUser Demo' "$work/uninstall-key.clean" &&
        grep -Fq 'UninstallString    REG_SZ    "C:\Program Files\TumoUser Demo\uninstall.exe"' "$work/uninstall-key.clean" &&
        grep -Eq 'EstimatedSize +REG_DWORD +0x[0-9a-f]+' "$work/uninstall-key.clean" || ok=1
    [ $ok -eq 0 ] || cat "$work/uninstall-key.clean"
    return $ok
}
check "Add/Remove Programs: DisplayName, DisplayVersion $version, Publisher, InstallLocation, UninstallString, EstimatedSize" \
    uninstall_entry_ok
mark "installer build and install"

# ---- The installed demo, in a real window -----------------------------------------------------------------

# A server of its own. The demo reaches it as "localhost", the name its QR links then carry
# (Schannel with a CA file matches DNS names only), so that the login dialog shows its QR code.
origin_demo="" ca_demo=""
demo_server_up() {
    start_server demo && [[ "$origin_demo" == https://localhost:* ]]
}
check "a development server for the installed demo starts" demo_server_up

# Xvfb of its own: the display number it picked comes back on a pipe.
xvfb_pid=""
xvfb_start() {
    exec 5< <(Xvfb -displayfd 1 -screen 0 1280x1024x24 -nolisten tcp 2>"$work/xvfb.log")
    xvfb_pid=$!
    server_pids+=("$xvfb_pid")
    local number
    read -r -t 20 number <&5 || return 1
    display=":$number"
}
demo_signs_in() {
    xvfb_start || { cat "$work/xvfb.log"; return 1; }
    # A wine session started without a display (the installer's) would keep its windows off-screen.
    WINEPREFIX="$iprefix" wineserver -w
    DISPLAY=$display env -u QT_QPA_PLATFORM -u QT_PLUGIN_PATH -u WINEPATH WINEPREFIX="$iprefix" \
        WINEDLLOVERRIDES="mscoree,mshtml,winemenubuilder.exe=" \
        timeout 180 "$py" "$root/scripts/lib/windows-demo-signin.py" "$origin_demo" \
        "$ca_demo" 13800138077 -- wine "$install_dir\\tumo-desktop.exe" --server "$origin_demo" \
        --ca "$(winpath "$ca_demo")" --test-hook >"$work/demo.out" 2>"$work/demo.err"
    local status=$?
    WINEPREFIX="$iprefix" wineserver -w
    [ $status -eq 0 ] || tail -n 30 "$work/demo.err"
    return $status
}
check "the installed demo, in a window (Xvfb, Qt's windows plugin): phone sign-in with the code from /dev/sms, user-centre panel" \
    demo_signs_in

session_key='HKCU\Software\Classes\CLSID\{86E168C7-52FD-4150-85AE-12A8FF60839C}'
# As wine's reg shows it (it prints no REG_QWORD data): the user id, the protected token, and the
# sub-key of the account the server made for the demo's number.
session_kept() {
    local account
    account=$(sqlite3 "$work/server-demo/accounts.sqlite" \
        "SELECT id FROM accounts WHERE phone_country_code='86' AND phone_number='13800138077';")
    env -u DISPLAY WINEPREFIX="$iprefix" wine reg query "$session_key" 2>/dev/null | tr -d '\r' >"$work/session-key.txt"
    [ -n "$account" ] && grep -Eq '^ +userid +REG_SZ +[0-9a-f]{32}$' "$work/session-key.txt" &&
        grep -Eq '^ +token +REG_BINARY +[0-9A-F]{200,}$' "$work/session-key.txt" &&
        grep -Fqx "HKEY_CURRENT_USER${session_key#HKCU}\\$account" "$work/session-key.txt" ||
        { echo "  account ${account:-none}:"; cut -c1-100 "$work/session-key.txt"; return 1; }
}
check "the demo's session is in HKCU of the installer's prefix (userid, protected token, the account's sub-key)" session_kept

# ---- The uninstaller ------------------------------------------------------------------------------------

uninstalled() {
    local start=$SECONDS
    # The uninstaller copies itself to the temporary folder and runs from there: wait for the prefix.
    timeout 120 env -u DISPLAY WINEPREFIX="$iprefix" WINEDLLOVERRIDES="mscoree,mshtml,winemenubuilder.exe=" \
        wine "$install_dir\\uninstall.exe" /S >"$work/uninstall.out" 2>&1 || { cat "$work/uninstall.out"; return 1; }
    WINEPREFIX="$iprefix" wineserver -w
    uninstall_s=$((SECONDS - start))
    local left=0
    [ ! -e "$install_unix" ] || { echo "  left behind:"; find "$install_unix"; left=1; }
    [ ! -e "$startmenu" ] || { echo "  the Start-menu folder is left"; left=1; }
    if env -u DISPLAY WINEPREFIX="$iprefix" wine reg query "$uninstall_key" >/dev/null 2>&1; then
        echo "  the Add/Remove Programs entry is left"
        left=1
    fi
    echo "  uninstalled in $uninstall_s s"
    [ $left -eq 0 ]
}
check "the uninstaller, silent (/S), removes the files, the Start-menu entry and the Add/Remove Programs entry" \
    uninstalled
check "the session in HKCU stays after the uninstall" session_kept

# The SDK's stripped runtime, from the unzipped package's bin folder only, reads that session.
zip_host_runs() {
    env -u DISPLAY WINEPATH="" TUMO_SERVER_PRIMARY=$origin_demo TUMO_CA_BUNDLE=$(winpath "$ca_demo") \
        WINEPREFIX="$iprefix" timeout 120 wine "$work/unzipped/$sdk_name/bin/tumo-minimal-host.exe" \
        >"$work/zip-host.out" 2>&1
    local status=$?
    grep -q 'callback 102' "$work/zip-host.out" && [ $status -eq 0 ] || { cat "$work/zip-host.out"; return 1; }
}
check "the minimal host in the unzipped package's bin folder (stripped DLLs) confirms that session (callback 102)" \
    zip_host_runs
WINEPREFIX="$iprefix" wineserver -k >/dev/null 2>&1
[ -n "$xvfb_pid" ] && kill "$xvfb_pid" 2>/dev/null
echo "package: $package_dir (installer ${installer_kb:-?} KB, install ${install_s:-?} s, uninstall ${uninstall_s:-?} s)"
mark "installed demo, uninstall and zip host"
