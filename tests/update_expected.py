#!/usr/bin/env python3
"""Records the platform's tables in their expected files, from Wine.

  update_expected.py BUILD_TREE... [--only NAME]...

Each build tree is a Windows build (build/windows-x64, build/windows-x86)
whose table_programs.txt names its table programs, the runner and each
one's expected file. Every table program runs under Wine in each tree, in
the tree's test prefix as its tests run; when the trees print the same
table, it is written to the expected file with a header that says where it
came from. The tables of different widths must agree: a row that depends on
the width does not belong in a table. --only limits the update to the
expected files of that name (e.g. duplex.expected). scripts/update-expected.sh
builds the trees first; that is the command to use.
"""

import argparse
import os
import subprocess
import sys

sys.path.insert(0, os.path.dirname(os.path.abspath(__file__)))
from compare_tables import cases, run  # noqa: E402


def programs(tree):
    """(program, runner, expected file) for each table program of a tree."""
    listing = os.path.join(tree, "table_programs.txt")
    try:
        with open(listing) as f:
            lines = [line.rstrip("\n") for line in f if line.strip()]
    except OSError as e:
        sys.exit(f"update_expected.py: {listing} cannot be read ({e.strerror}): configure and build {tree} first")
    return [tuple(line.split("\t")) for line in lines]


def wine_version():
    try:
        return subprocess.run(["wine", "--version"], capture_output=True, text=True).stdout.strip() or "Wine"
    except OSError:
        return "Wine"


def main():
    parser = argparse.ArgumentParser()
    parser.add_argument("trees", nargs="+", help="Windows build trees")
    parser.add_argument("--only", action="append", default=[], help="the name of an expected file to update")
    parser.add_argument("--deadline", type=float, default=600.0, help="seconds before a run counts as hung")
    args = parser.parse_args()

    listed = [programs(tree) for tree in args.trees]
    expected_files = [expected for _, _, expected in listed[0]]
    for tree, tables in zip(args.trees, listed):
        if [expected for _, _, expected in tables] != expected_files:
            sys.exit(f"update_expected.py: {tree} lists other tables than {args.trees[0]}: reconfigure both")
    failed = False
    for index, expected in enumerate(expected_files):
        if args.only and os.path.basename(expected) not in args.only:
            continue
        outputs = []
        for tree, tables in zip(args.trees, listed):
            program, runner, _ = tables[index]
            os.environ["PIPESERV_WINEPREFIX"] = os.path.abspath(os.path.join(tree, "test-wineprefix"))
            out, problem = run(runner.split() + [program], args.deadline)
            if problem or not out:
                print(f"update_expected.py: {program} {problem or 'printed nothing'}: {expected} not written",
                      file=sys.stderr)
                failed = True
                break
            outputs.append((program, out))
        if len(outputs) != len(args.trees):
            continue
        if any(out != outputs[0][1] for _, out in outputs):
            _, first = cases(outputs[0][1])
            print(f"update_expected.py: the widths print different tables, {expected} not written:",
                  file=sys.stderr)
            for program, out in outputs[1:]:
                _, other = cases(out)
                for case in sorted(set(first) | set(other)):
                    if first.get(case) != other.get(case):
                        print(f"  {case}:\n    {outputs[0][0]}: {first.get(case)}\n    {program}: {other.get(case)}",
                              file=sys.stderr)
            failed = True
            continue
        root = os.path.dirname(os.path.dirname(os.path.abspath(__file__)))
        source = os.path.relpath(expected, root)
        program = os.path.splitext(os.path.basename(outputs[0][0]))[0]
        widths = " and ".join(os.path.basename(os.path.normpath(tree)) for tree in args.trees)
        header = (f"# What {program} prints on the platform: {wine_version()}, {widths} alike.\n"
                  f"# Written from those runs by scripts/update-expected.sh: do not edit.\n")
        with open(expected, "w", encoding="latin-1", newline="\n") as f:
            f.write(header + outputs[0][1])
        print(f"wrote {source}: {len(cases(outputs[0][1])[0])} cases")
    return 1 if failed else 0


if __name__ == "__main__":
    sys.exit(main())
