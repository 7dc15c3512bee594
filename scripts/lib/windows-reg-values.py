#!/usr/bin/python3
"""The values of one registry key as a wine prefix's user.reg holds them, one "name type value" line
each: sz and its text, qword and its number, binary and its length in bytes.

    windows-reg-values.py USER_REG KEY          (KEY below HKEY_CURRENT_USER, with backslashes)
"""
import re, struct, sys
text = open(sys.argv[1], encoding="utf-8", errors="replace").read().replace("\\\n", "")
want = sys.argv[2].replace("\\", "\\\\")
section = None
for line in text.splitlines():
    if line.startswith("["):
        section = line[1:line.index("]")]
        continue
    if section != want or not line.startswith('"'):
        continue
    m = re.match(r'"((?:[^"\\]|\\.)*)"=(.*)', line)
    name, data = m.group(1), m.group(2)
    if data.startswith('"'):
        print(name, "sz", data[1:-1])
        continue
    kind = re.match(r"hex(?:\((\w+)\))?:", data)
    raw = bytes(int(h, 16) for h in re.findall(r"[0-9a-f]{2}", data[kind.end():]))
    if kind.group(1) == "b":
        print(name, "qword", struct.unpack("<q", raw)[0])
    else:
        print(name, "binary", len(raw))
