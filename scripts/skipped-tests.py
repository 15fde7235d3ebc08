#!/usr/bin/env python3
"""Names the skipped tests of a ctest run, one line each, with the reason
each gave: skipped-tests.py LABEL RESULTS.xml (ctest --output-junit).

The reason is a Python test's "SKIP: test: why" line, or the message after
GoogleTest's "Skipped"; a test that gave none shows its last line."""

import sys
import xml.etree.ElementTree as ElementTree


def reason(output):
    lines = [line.strip() for line in output.splitlines() if line.strip()]
    for i, line in enumerate(lines):
        if line.startswith("SKIP: "):
            return line.split(": ", 2)[-1]
        if line.endswith(": Skipped") and i + 1 < len(lines) and not lines[i + 1].startswith("["):
            return lines[i + 1]
    return f"no reason given; its last line: {lines[-1]!r}" if lines else "no reason given, and no output"


def main():
    label, path = sys.argv[1:3]
    for case in ElementTree.parse(path).getroot().iter("testcase"):
        if case.find("skipped") is not None:
            print(f"{label}  {case.get('name')}: {reason(case.findtext('system-out') or '')}")


if __name__ == "__main__":
    main()
