#!/usr/bin/env bash
# The SMS code the development server last "sent" to a number, for the drivers that are not shell
# scripts (scripts/lib/windows-desktop.py, windows-demo-signin.py); the shell scripts source
# scripts/lib/devserver.sh and call dev_server_sms_code themselves.
#
#   scripts/lib/sms-code.sh ORIGIN CA_FILE COUNTRY NUMBER [TIMEOUT_S]
#
# Prints the code and exits 0, or exits 1 when none came within TIMEOUT_S (default 20).
set -uo pipefail
# shellcheck source=devserver.sh
. "$(dirname "$0")/devserver.sh"
[ $# -ge 4 ] || { echo "usage: $0 ORIGIN CA_FILE COUNTRY NUMBER [TIMEOUT_S]" >&2; exit 2; }
dev_server_sms_code "$@"
