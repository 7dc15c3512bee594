#!/usr/bin/env python3
"""Reads Qt Linguist .ts files and names every text that is not translated in full.

    check_ts.py [--summary] [--label NAME] FILE.ts...

A message fails when its translation is missing, empty or marked unfinished (a text new in the
code), when it is marked vanished or obsolete (gone from the code, still in the .ts), or when the
translation loses a %1-style placeholder or a link target (href) of the source. --summary prints
the count of finished texts per context and fails on nothing. --label names the file in messages
in place of its path (the check runs on a temporary copy).
"""
import argparse
import re
import sys
import xml.etree.ElementTree as ET

PLACEHOLDER = re.compile(r"%L?\d+")
HREF = re.compile(r"href=\"([^\"]*)\"")


def translations(message):
    """The translation element and its texts (one per plural form)."""
    element = message.find("translation")
    if element is None:
        return None, []
    forms = element.findall("numerusform")
    texts = [f.text or "" for f in forms] if forms else [element.text or ""]
    return element, texts


def problems(message):
    source = message.findtext("source") or ""
    element, texts = translations(message)
    kind = element.get("type") if element is not None else None
    if kind in ("vanished", "obsolete"):
        return ["gone from the code but still in the .ts (run scripts/update-translations.sh)"]
    if element is None or kind == "unfinished":
        return ["not translated yet" if not any(texts) else "translation marked unfinished"]
    if not all(t.strip() for t in texts):
        return ["empty translation"]
    found = []
    for text in texts:
        for name, pattern in (("placeholder", PLACEHOLDER), ("link target", HREF)):
            missing = sorted(set(pattern.findall(source)) - set(pattern.findall(text)))
            if missing:
                found.append("translation lacks the %s %s" % (name, ", ".join(missing)))
    return found


def main():
    parser = argparse.ArgumentParser()
    parser.add_argument("--summary", action="store_true")
    parser.add_argument("--label")
    parser.add_argument("files", nargs="+")
    args = parser.parse_args()

    failures = 0
    for path in args.files:
        label = args.label or path
        root = ET.parse(path).getroot()
        for context in root.iter("context"):
            name = context.findtext("name")
            messages = context.findall("message")
            done = 0
            for message in messages:
                found = problems(message)
                if not found:
                    done += 1
                    continue
                if args.summary:
                    continue
                failures += 1
                for text in found:
                    print("%s: %s: \"%s\": %s" % (label, name, message.findtext("source"), text))
            if args.summary:
                print("%s: %s: %d of %d texts translated" % (label, name, done, len(messages)))
    if failures:
        print("%d text(s) need the translator" % failures)
    return 1 if failures else 0


if __name__ == "__main__":
    sys.exit(main())
