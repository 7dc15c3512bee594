#!/usr/bin/env bash
# Redraws the desktop demo's pictures into a temporary folder and compares them byte for byte with
# the committed ones in examples/desktop/assets, so that the script and the pictures stay in step.
set -euo pipefail
root=$(cd "$(dirname "$0")/.." && pwd)
"$root/scripts/install-deps.sh" assets
work=$(mktemp -d)
trap 'rm -rf "$work"' EXIT

# Debian's Python sees python3-pil; another one first on PATH may not.
/usr/bin/python3 "$root/examples/desktop/tools/make-assets.py" "$work"
# shellcheck source=lib/checks.sh
. "$root/scripts/lib/checks.sh"
for drawn in "$work"/*; do
    name=$(basename "$drawn")
    if cmp -s "$drawn" "$root/examples/desktop/assets/$name"; then
        result OK "$name is what make-assets.py draws"
    else
        result FAIL "$name differs from what make-assets.py draws (run it and commit the result)"
    fi
done
checks_summary
