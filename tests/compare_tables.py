#!/usr/bin/env python3
"""Compares a table program's table with the platform's, line by line.

  compare_tables.py --platform PROGRAM.exe [--runner CMD] --layer PROGRAM
                    [--deadline S] [--differs CASE]...
  compare_tables.py --expected FILE --layer PROGRAM [--differs CASE]...
  compare_tables.py --platform PROGRAM.exe [--runner CMD] --expected FILE

The platform's table is what the Windows build of a table program prints
(through the runner, e.g. under Wine), or its record in an expected file,
which scripts/update-expected.sh writes from such runs. The first two forms
run the Linux build on the layer and report every case whose line differs
from the platform's: the case, what the platform gives and what the layer
gives. The third checks that the platform still prints its record. Each
fails when a line differs, when a case is in one table only, or when a run
fails. A case named with --differs is a difference that README states: its
lines are printed, and it fails only when they no longer differ.
"""

import argparse
import os
import subprocess
import sys

UPDATE = "scripts/update-expected.sh"


def run(command, deadline):
    try:
        result = subprocess.run(command, stdin=subprocess.DEVNULL, capture_output=True, timeout=deadline)
    except subprocess.TimeoutExpired:
        return None, f"did not end within {deadline:g} s"
    out = result.stdout.decode("latin-1").replace("\r\n", "\n")
    err = result.stderr.decode("latin-1").replace("\r\n", "\n")
    problem = None
    if result.returncode != 0:
        problem = f"ended with status {result.returncode}; stderr {err!r}"
    return out, problem


def read_expected(path):
    """The table an expected file records, without its comment lines."""
    try:
        with open(path, encoding="latin-1") as f:
            lines = f.read().split("\n")
    except OSError as e:
        return None, f"cannot be read ({e.strerror}); write it with {UPDATE}"
    return "\n".join(line for line in lines if not line.startswith("#")), None


def cases(table):
    """The table's lines by case: a case is what comes before ': '."""
    ordered = []
    results = {}
    for line in table.split("\n"):
        if not line:
            continue
        case, sep, result = line.partition(": ")
        ordered.append(case)
        results[case] = result if sep else "(no result) " + line
    return ordered, results


def compare(reference, tested, differs, platform_only=()):
    """Failures of the tested table against the reference, and the number
    of stated differences seen. Each table is a (label, noun, text) triple:
    "layer", "the layer's table", the table."""
    (ref_who, ref_noun, ref_table), (who, noun, table) = reference, tested
    width = max(len(ref_who), len(who)) + 1

    def both(case):
        return f"    {ref_who + ':':<{width}} {ref[case]}\n    {who + ':':<{width}} {got[case]}"

    ref_order, ref = cases(ref_table)
    order, got = cases(table)
    failures = []
    stated = 0
    for case in ref_order:
        if case in platform_only:
            if case in got:
                failures.append(f"{case}: stated as the platform's alone, but in {noun}: {got[case]}")
            else:
                stated += 1
        elif case not in got:
            failures.append(f"{case}: only in {ref_noun}: {ref[case]}")
        elif case in differs:
            if ref[case] == got[case]:
                failures.append(f"{case}: stated as a difference, but alike: {ref[case]}")
            else:
                stated += 1
                print(f"stated difference, {case}:\n{both(case)}")
        elif ref[case] != got[case]:
            failures.append(f"{case}:\n{both(case)}")
    for case in order:
        if case not in ref:
            failures.append(f"{case}: only in {noun}: {got[case]}")
    for case in list(differs) + list(platform_only):
        if case not in ref:
            failures.append(f"{case}: stated as a difference, but in no table")
    if not ref_order:
        failures.append(f"{ref_noun} is empty")
    return failures, len(ref_order) - stated, stated


def main():
    parser = argparse.ArgumentParser()
    parser.add_argument("--platform", help="the Windows build of the table program")
    parser.add_argument("--runner", default="", help="command that runs it, e.g. a Wine wrapper")
    parser.add_argument("--expected", help="the platform's table as recorded from Wine")
    parser.add_argument("--layer", help="the Linux build of the table program")
    parser.add_argument("--deadline", type=float, default=300.0, help="seconds before a run counts as hung")
    parser.add_argument("--differs", action="append", default=[],
                        help="a case in which the layer differs from the platform, as README states")
    parser.add_argument("--platform-only", action="append", default=[],
                        help="a case of a call the layer does not offer, which only the platform's table has")
    args = parser.parse_args()
    if sum(x is not None for x in (args.platform, args.expected, args.layer)) != 2:
        parser.error("give two of --platform, --expected and --layer")
    if (args.differs or args.platform_only) and not args.layer:
        parser.error("--differs and --platform-only name differences of the layer: give --layer")

    if args.layer and not os.access(args.layer, os.X_OK):
        print(f"FAIL: the Linux build of the table program is missing: {args.layer}\n"
              f"Build the linux preset first (scripts/test.sh does), or point PIPESERV_LINUX_BUILD "
              f"at a Linux build tree.", file=sys.stderr)
        return 1

    runner = args.runner.split() if args.runner else []
    problems = []
    tables = []
    if args.platform:
        out, problem = run(runner + [args.platform], args.deadline)
        tables.append(("platform", "the platform's table", out))
        if problem:
            problems.append(f"the platform's table ({' '.join(runner + [args.platform])}) {problem}")
    if args.expected:
        out, problem = read_expected(args.expected)
        tables.append(("record" if args.platform else "platform", "the platform's record", out))
        if problem:
            problems.append(f"the expected file {args.expected} {problem}")
    if args.layer:
        out, problem = run([args.layer], args.deadline)
        tables.append(("layer", "the layer's table", out))
        if problem:
            problems.append(f"the layer's table ({args.layer}) {problem}")

    if args.layer:
        what = f"the layer ({args.layer}) differs from the platform"
        what += f" as recorded in {args.expected}" if args.expected else f" ({' '.join(runner + [args.platform])})"
        hint = (f"If the table program changed, record the platform's table again with {UPDATE}."
                if args.expected else "")
    else:
        what = f"the platform ({' '.join(runner + [args.platform])}) no longer prints its record {args.expected}"
        hint = f"If the table program changed, record the platform's table again with {UPDATE}."

    failures = list(problems)
    alike = stated = 0
    if all(table is not None for _, _, table in tables):
        found, alike, stated = compare(*tables, args.differs, args.platform_only if args.layer else ())
        failures += found

    if failures:
        print(f"FAIL: {what}:", file=sys.stderr)
        for failure in failures:
            print("  " + failure, file=sys.stderr)
        if hint:
            print(hint, file=sys.stderr)
        return 1
    print(f"ok: {alike} cases alike in {tables[0][1]} and {tables[1][1]}"
          + (f", {stated} differing as README states" if stated else ""))
    return 0


if __name__ == "__main__":
    sys.exit(main())
