#!/usr/bin/env bash
# Brings every translation source (translations/*.ts) up to date with the code: new texts come in
# marked unfinished, texts that are gone from the code are dropped. Translate the unfinished ones
# afterwards (Qt Linguist, or the .ts in an editor) and run scripts/check-translations.sh.
#
#   scripts/update-translations.sh
set -euo pipefail
root=$(cd "$(dirname "$0")/.." && pwd)
# shellcheck source=lib/translations.sh
. "$root/scripts/lib/translations.sh"

for catalog in "${tumo_catalogs[@]}"; do
    for language in "${tumo_languages[@]}"; do
        ts=$root/translations/${catalog}_${language}.ts
        tumo_lupdate "$catalog" "$ts" -no-obsolete -target-language "$language"
        echo "updated ${ts#"$root"/}"
    done
done
/usr/bin/python3 "$root/scripts/lib/check_ts.py" --summary "$root"/translations/*.ts || true
