#!/usr/bin/env bash
# Fails when a text of the widgets or of the desktop demo has no finished translation, or when a
# .ts holds a text that is gone from the code. Runs lupdate on the sources into a temporary copy of
# each translations/*.ts, so it sees the code as it is, and leaves the tree alone; the fix is
# scripts/update-translations.sh, then translating what it names.
set -euo pipefail
root=$(cd "$(dirname "$0")/.." && pwd)
"$root/scripts/install-deps.sh" build
# shellcheck source=lib/translations.sh
. "$root/scripts/lib/translations.sh"
# shellcheck source=lib/checks.sh
. "$root/scripts/lib/checks.sh"
work=$(mktemp -d)
trap 'rm -rf "$work"' EXIT

for catalog in "${tumo_catalogs[@]}"; do
    for language in "${tumo_languages[@]}"; do
        name=${catalog}_${language}.ts
        if [ ! -f "$root/translations/$name" ]; then
            result FAIL "translations/$name is missing (scripts/update-translations.sh makes it)"
            continue
        fi
        cp "$root/translations/$name" "$work/$name"
        # Obsolete texts stay in the copy, marked vanished, so that the check names them.
        tumo_lupdate "$catalog" "$work/$name" -target-language "$language"
        check "translations/$name" /usr/bin/python3 "$root/scripts/lib/check_ts.py" --label "translations/$name" "$work/$name"
    done
done
checks_summary
