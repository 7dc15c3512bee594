# Sourced by scripts/update-translations.sh and scripts/check-translations.sh: the translation
# catalogs, the sources lupdate reads for each, and lupdate itself. Needs $root.

# Each catalog and the folders whose texts it holds.
tumo_catalogs=(tumouser tumo-desktop)
tumo_catalog_sources() {
    case $1 in
    tumouser) echo "$root/src/ui $root/include" ;;
    tumo-desktop) echo "$root/examples/desktop" ;;
    esac
}
# The languages translated, one .ts per catalog and language: translations/<catalog>_<language>.ts.
tumo_languages=(zh_CN)

tumo_lupdate_bin() {
    local bin
    for bin in /usr/lib/qt5/bin/lupdate "$(command -v lupdate-qt5 || true)" "$(command -v lupdate || true)"; do
        [ -n "$bin" ] && [ -x "$bin" ] && { echo "$bin"; return 0; }
    done
    echo "lupdate not found: scripts/install-deps.sh build installs Qt 5's Linguist tools" >&2
    return 1
}

# tumo_lupdate CATALOG TS [lupdate options...]: the catalog's texts from the code into TS. Without
# line numbers, so that an edit elsewhere in a file leaves the .ts alone.
tumo_lupdate() {
    local catalog=$1 ts=$2 bin
    shift 2
    bin=$(tumo_lupdate_bin) || return 1
    # shellcheck disable=SC2046 # the folder list splits into words on purpose
    "$bin" -silent -locations none -extensions cpp,h,ui -I "$root/src" -I "$root/include" "$@" $(tumo_catalog_sources "$catalog") -ts "$ts"
}
