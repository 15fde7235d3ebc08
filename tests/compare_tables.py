#!/usr/bin/env python3
"""Compares a table printed on the platform with the layer's, line by line.

  compare_tables.py --platform PROGRAM.exe [--runner CMD] --layer PROGRAM
                    [--deadline S] [--differs CASE]...

Runs the Windows build of a table program (through the runner, e.g. under
Wine) and its Linux build on the layer, and reports every case whose line
differs: the case, what the platform gives and what the layer gives. Fails
when a line differs, when a case is in one table only, or when either run
fails. A case named with --differs is a difference that README states: its
lines are printed, and it fails only when they no longer differ.
"""

import argparse
import os
import subprocess
import sys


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


def main():
    parser = argparse.ArgumentParser()
    parser.add_argument("--platform", required=True, help="the Windows build of the table program")
    parser.add_argument("--runner", default="", help="command that runs it, e.g. a Wine wrapper")
    parser.add_argument("--layer", required=True, help="the Linux build of the table program")
    parser.add_argument("--deadline", type=float, default=300.0, help="seconds before a run counts as hung")
    parser.add_argument("--differs", action="append", default=[],
                        help="a case in which the layer differs from the platform, as README states")
    args = parser.parse_args()

    if not os.access(args.layer, os.X_OK):
        print(f"FAIL: the Linux build of the table program is missing: {args.layer}\n"
              f"Build the linux preset first (scripts/test.sh does), or point PIPESERV_LINUX_BUILD "
              f"at a Linux build tree.", file=sys.stderr)
        return 1

    runner = args.runner.split() if args.runner else []
    platform_out, platform_problem = run(runner + [args.platform], args.deadline)
    layer_out, layer_problem = run([args.layer], args.deadline)

    failures = []
    stated = 0
    for who, problem in (("the platform's table", platform_problem), ("the layer's table", layer_problem)):
        if problem:
            failures.append(f"{who} {problem}")

    if platform_out is not None and layer_out is not None:
        platform_order, platform = cases(platform_out)
        layer_order, layer = cases(layer_out)
        for case in platform_order:
            if case not in layer:
                failures.append(f"{case}: only in the platform's table: {platform[case]}")
            elif case in args.differs:
                if platform[case] == layer[case]:
                    failures.append(f"{case}: stated as a difference, but alike: {platform[case]}")
                else:
                    stated += 1
                    print(f"stated difference, {case}:\n    platform: {platform[case]}\n    layer:    {layer[case]}")
            elif platform[case] != layer[case]:
                failures.append(f"{case}:\n    platform: {platform[case]}\n    layer:    {layer[case]}")
        for case in layer_order:
            if case not in platform:
                failures.append(f"{case}: only in the layer's table: {layer[case]}")
        for case in args.differs:
            if case not in platform:
                failures.append(f"{case}: stated as a difference, but in no table")
        if not platform_order:
            failures.append("the platform's table is empty")

    if failures:
        print(f"FAIL: the layer differs from the platform ({' '.join(runner + [args.platform])} "
              f"against {args.layer}):", file=sys.stderr)
        for failure in failures:
            print("  " + failure, file=sys.stderr)
        return 1
    print(f"ok: {len(platform_order) - stated} cases alike on the platform and the layer"
          + (f", {stated} differing as README states" if stated else ""))
    return 0


if __name__ == "__main__":
    sys.exit(main())
