#!/usr/bin/python3
"""The version resource and the manifest of a Windows program or DLL, read from the .rsrc section
as x86_64-w64-mingw32-objdump -s -j .rsrc prints it: the VERSIONINFO strings (file and product
version, original name, product and company, a description and a copyright), the numeric fixed file
info, and the manifest's entries (Windows 10 and 11; for a program also per-monitor DPI awareness
and asInvoker).

    windows-resources.py RSRC_DUMP VERSION NAME dll|program

Names what is wrong; exit code 0 when nothing is.
"""
import re, struct, sys
dump, version, name, kind = sys.argv[1:]
data = bytearray()
for line in open(dump):
    m = re.match(r"^ [0-9a-f]+ ((?:[0-9a-f]{2,8} ){1,4})", line)
    if m:
        data += bytes.fromhex(m.group(1).replace(" ", ""))
text = data.decode("utf-16-le", "replace")
problems = []
def value(key):
    m = re.search(key + "\x00+([^\x00]*)", text)
    return m.group(1) if m else None
want = {"FileVersion": version, "ProductVersion": version, "OriginalFilename": name,
        "ProductName": "TumoUser", "CompanyName": "TumoUser"}
for key, expected in want.items():
    if value(key) != expected:
        problems.append("%s is %r, not %r" % (key, value(key), expected))
for key in ("FileDescription", "LegalCopyright"):
    if not value(key):
        problems.append("no " + key)
# VS_FIXEDFILEINFO: the numeric file and product versions.
at = data.find(struct.pack("<I", 0xFEEF04BD))
major, minor, patch = map(int, version.split("."))
numbers = struct.pack("<IIII", major << 16 | minor, patch << 16, major << 16 | minor, patch << 16)
if at < 0 or data[at + 8:at + 24] != numbers:
    problems.append("the fixed file info does not hold %s.0" % version)
start, end = data.find(b"<assembly"), data.find(b"</assembly>")
manifest = data[start:end].decode("utf-8", "replace") if start >= 0 and end > start else ""
needed = ["{8e0f7a12-bfb3-4fe8-b9a5-48fd50a15a9a}"]  # Windows 10 and 11
if kind == "program":
    needed += ["PerMonitorV2", "true/pm", 'level="asInvoker"']
for piece in needed:
    if piece not in manifest:
        problems.append("the manifest lacks " + piece if manifest else "no manifest")
        break
for problem in problems:
    print("  %s: %s" % (name, problem))
sys.exit(1 if problems else 0)
