#!/usr/bin/python3
"""The Windows test programs' results, read from ctest's JUnit file (--output-junit): one line per
program on stdout for scripts/check-windows.sh,

    COUNT PASSED FAILED           the program's Qt Test totals (a skipped function counts as failed)
    PASS|FAIL NAME (details)      the program's verdict
    RERUN NAME (details)          it failed after wine had found its Schannel handles corrupted

and, on stderr, the lines of every failed, skipped or blacklisted function and the end of the
output of a program that failed or has no totals.

    windows-ctest-results.py [--last-run] CTEST_JUNIT_XML [NAME...]

NAMEs are the programs run again: only they count, and a missing one fails.

Wine's Schannel (secur32) keeps its handles in a table without a lock, so TLS connections made on
several threads at once can corrupt it; one connection may then work on another's handle. Wine says
so on its "err" channel when it meets a handle that is not what the table claims (an err:secur32
line, with WINEDEBUG=err+secur32). A program that failed with such a line is named for one more run
(RERUN, which prints no COUNT), except with --last-run, where it fails as any other.
"""
import re, sys, xml.etree.ElementTree as ET

last_run = "--last-run" in sys.argv[1:]
junit, *expected = [arg for arg in sys.argv[1:] if arg != "--last-run"]
named = set(expected)
try:
    cases = list(ET.parse(junit).getroot().iter("testcase"))
except (OSError, ET.ParseError) as error:
    print("NOTE ctest: no results in %s: %s" % (junit, error), file=sys.stderr)
    cases = []
programs = 0
for case in cases:
    name, status = case.get("name"), case.get("status")
    if named and name not in named:
        continue
    if name in expected:
        expected.remove(name)
    if status == "disabled":
        continue
    programs += 1
    out = case.findtext("system-out") or ""
    totals = re.findall(r"^Totals: (\d+) passed, (\d+) failed, (\d+) skipped, (\d+) blacklisted", out, re.M)
    for line in out.splitlines():
        if re.match(r"^(FAIL!|SKIP|QFATAL|BFAIL|BPASS) ", line):
            print("NOTE", name, line, file=sys.stderr)
    corrupted = re.findall(r"^[0-9a-f]+:err:secur32:.*$", out, re.M)
    for line in corrupted:
        print("NOTE", name, "wine:", line, file=sys.stderr)
    if not totals:
        verdict = "(no Qt Test totals: crashed or hung; ctest status %s)" % status
        sys.stderr.write(out[-3000:] + "\n")
        print("RERUN" if corrupted and not last_run else "FAIL", name, verdict)
        continue
    p, f, s, b = map(int, totals[-1])
    if (f + s or status != "run") and corrupted and not last_run:
        sys.stderr.write(out[-3000:] + "\n")
        print("RERUN", name, "(%d passed, %d failed, %d skipped)" % (p, f, s))
        continue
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
for name in expected:
    print("FAIL", name, "(did not run again)")
if programs == 0 and not expected:
    print("FAIL", "ctest", "(no test program ran)")
