#!/usr/bin/python3
"""The exports of tumouser.dll against the public headers: every member of a class the headers
export (TUMOUSER_EXPORT) and every exported free function is in the DLL's export table, and nothing
else is (the library's internal classes stay hidden).

    windows-exports.py OBJDUMP_P_OUTPUT INCLUDE_DIR

OBJDUMP_P_OUTPUT is what x86_64-w64-mingw32-objdump -p prints for the DLL. Prints what is missing or
too much and a summary line; exit code 0 when the exports are exactly the public ones.
"""
import pathlib, re, subprocess, sys
dump, include = sys.argv[1], pathlib.Path(sys.argv[2])
names, table = [], False
for line in open(dump):
    if "[Ordinal/Name Pointer] Table" in line:
        table = True
    elif table and re.match(r"\s*\[\s*\d+\]", line):
        names.append(line.split()[-1])
    elif table and not line.strip():
        break
demangled = subprocess.run(["x86_64-w64-mingw32-c++filt"], input="\n".join(names), text=True,
                           capture_output=True, check=True).stdout.splitlines()
public, methods, functions = {}, {}, set()
for header in sorted(include.glob("*.h")):
    text = header.read_text()
    # Exported free functions, named with the namespace opened last before them.
    for m in re.finditer(r"^\s*TUMOUSER_EXPORT\s+(?!class\b|struct\b)[^;(]*?\b(\w+)\s*\(", text, re.M):
        spaces = re.findall(r"^namespace\s+(\w+)\s*\{", text[:m.start()], re.M)
        functions.add("::".join(spaces[-1:] + [m.group(1)]))
    for kind, name in re.findall(r"\b(class|struct)\s+TUMOUSER_EXPORT\s+(\w+)", text):
        public[name] = kind
        body = re.search(r"\b%s\s+TUMOUSER_EXPORT\s+%s\b[^{;]*\{(.*?)\n\};" % (kind, name), text, re.S)
        declared = set()
        pending = ""
        for line in (body.group(1) if body else "").splitlines():
            # A declaration wrapped over several lines is read as one.
            pending += line.split("//")[0]
            if pending.count("(") > pending.count(")"):
                continue
            line, pending = pending, ""
            stripped = line.strip()
            # Deleted, inline (defined in the header: a host compiles those itself) and macro lines
            # declare nothing the DLL must export.
            if ("= delete" in line or "operator" in line or "{" in line or not stripped or
                    stripped.startswith(("Q_", "/*", "*"))):
                continue
            m = re.search(r"(~?\w+)\s*\(", line)
            if m:
                declared.add(m.group(1))
        methods[name] = declared
allowed = re.compile(r"^(?:(?:vtable|typeinfo|typeinfo name) for |non-virtual thunk to )?(%s)(?:::|$)"
                     % "|".join(map(re.escape, public)))
bad, seen, seen_functions = [], {name: set() for name in public}, set()
for symbol in demangled:
    function = symbol.split("(")[0]
    if "(" in symbol and function in functions:
        seen_functions.add(function)
        continue
    m = allowed.match(symbol)
    if not m:
        bad.append(symbol)
        continue
    member = re.match(r"(?:non-virtual thunk to )?\w+::(~?\w+)\(", symbol)
    if member:
        seen[m.group(1)].add(member.group(1))
ok = True
for symbol in bad:
    print("  exported but not public: " + symbol)
    ok = False
for name, kind in public.items():
    missing = sorted(methods[name] - seen[name])
    if missing:
        print("  %s %s: not exported: %s" % (kind, name, ", ".join(missing)))
        ok = False
for function in sorted(functions - seen_functions):
    print("  function %s: not exported" % function)
    ok = False
print("  %d exports; public: %s; functions: %s" % (len(demangled), ", ".join(
    "%s (%d members)" % (name, len(seen[name])) for name in public), ", ".join(sorted(functions))))
sys.exit(0 if ok else 1)
