#!/usr/bin/python3
"""The Windows test programs' results, read from ctest's JUnit file (--output-junit): one line per
program on stdout for scripts/check-windows.sh,

    COUNT PASSED FAILED           the program's Qt Test totals (a skipped function counts as failed)
    PASS|FAIL NAME (details)      the program's verdict

and, on stderr, the lines of every failed, skipped or blacklisted function and the end of the
output of a program that failed or has no totals.

    windows-ctest-results.py CTEST_JUNIT_XML
"""
import re, sys, xml.etree.ElementTree as ET
programs = 0
for case in ET.parse(sys.argv[1]).getroot().iter("testcase"):
    name, status = case.get("name"), case.get("status")
    if status == "disabled":
        continue
    programs += 1
    out = case.findtext("system-out") or ""
    totals = re.findall(r"^Totals: (\d+) passed, (\d+) failed, (\d+) skipped, (\d+) blacklisted", out, re.M)
    for line in out.splitlines():
        if re.match(r"^(FAIL!|SKIP|QFATAL|BFAIL|BPASS) ", line):
            print("NOTE", name, line, file=sys.stderr)
    if not totals:
        print("FAIL", name, "(no Qt Test totals: crashed or hung; ctest status %s)" % status)
        sys.stderr.write(out[-3000:] + "\n")
        continue
    p, f, s, b = map(int, totals[-1])
    # Every program here is meant to run in full: a skipped function counts as a failure. What wine
    # cannot show is blacklisted (BLACKLIST files, key "wine"), listed above, and counted neither way.
    print("COUNT", p, f + s)
    if f + s:
        sys.stderr.write(out[-3000:] + "\n")
    verdict = "(%d passed, %d failed, %d skipped%s)" % (p, f, s, ", %d blacklisted under wine" % b if b else "")
    if status != "run" and f + s == 0:
        print("FAIL", name, "(Qt Test passed, but the program ended with an error)")
    else:
        print("PASS" if f + s == 0 else "FAIL", name, verdict)
if programs == 0:
    print("FAIL", "ctest", "(no test program ran)")
