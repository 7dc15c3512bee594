#!/usr/bin/python3
"""Searches files for a session token in clear: as it is (UTF-8) and as UTF-16, and in the files of
a wine registry (*.reg) also inside the decoded binary values (hex:...), however wine wrapped them.
It first checks that the search finds the token where it is.

    windows-token-search.py TOKEN_FILE FILE_LIST     (FILE_LIST: one path a line)

Names every file that holds the token; exit code 0 when none does.
"""
import re, sys
token = open(sys.argv[1], "rb").read()
if len(token) < 20:
    print("  no token to look for")
    sys.exit(1)
forms = [token, token.decode().encode("utf-16-le")]

def holds(data, registry):
    blobs = [data]
    if registry:
        text = data.decode("utf-8", "replace").replace("\\\n", "")
        for values in re.findall(r"=hex(?:\([0-9a-f]+\))?:([0-9a-f,\s]*)", text):
            blobs.append(bytes(int(h, 16) for h in re.findall(r"[0-9a-f]{2}", values)))
    return any(form in blob for blob in blobs for form in forms)

# The search itself must see the token where it is: in clear text, and as a binary registry value.
hexed = ",".join("%02x" % b for b in forms[1])
control = ('"t"=hex:' + hexed[:60] + "\\\n  " + hexed[60:] + "\n").encode()  # as wine wraps it
if not holds(b"x" + token + b"y", False) or not holds(control, True) or holds(control, False):
    print("  the search does not find the token where it is")
    sys.exit(1)
found, files = [], [line.rstrip("\n") for line in open(sys.argv[2])]
for path in files:
    try:
        data = open(path, "rb").read()
    except OSError:
        continue
    if holds(data, path.endswith(".reg")):
        found.append(path)
for path in found:
    print("  the token in clear: " + path)
print("  searched %d files" % len(files))
sys.exit(1 if found else 0)
