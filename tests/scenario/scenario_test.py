#!/usr/bin/env python3
"""Runs the program as a user would and checks what it prints.

  scenario_test.py normal      PROGRAM [--runner CMD] [--digits N] [--crlf] [-- ARGS...]
  scenario_test.py second-copy PROGRAM [--runner CMD] [--digits N] [--crlf]

normal: two handle lines, then "hello" and three pairs of "read received"
and "data" in an order that two threads writing one insertion at a time can
give; nothing on standard error; then nothing more while it is watched, the
process still running and using no CPU. second-copy: a copy started while
the first runs fails with a clear error naming the pipe and status 1, and
the first keeps running with its output intact. Natively each test runs in
namespaces of its own (see pipeserv_test), so the pipe's name is the
test's alone.
"""

import subprocess
import sys

from pipeserv_test import (PIPE_NAME, Failure, Run, check_normal_output, common_arguments, normalize,
                           run_tests, start_and_settle, watch)


def test_normal(args):
    run = start_and_settle(args, args.args)
    try:
        watch(run, args)
    finally:
        run.stop()


def test_second_copy(args):
    first = start_and_settle(args)
    try:
        second = Run(args.runner + [args.program])
        try:
            second.process.wait(timeout=args.deadline)
        except subprocess.TimeoutExpired:
            raise Failure("a second copy did not end while the first runs")
        finally:
            second.stop()
        _, err = second.output()
        err = normalize(err, args.crlf)
        if second.process.returncode != 1:
            raise Failure(f"a second copy ended with status {second.process.returncode}, not 1; stderr {err!r}")
        lines = [l for l in err.split("\n") if l]
        if len(lines) != 1:
            raise Failure(f"expected one line on standard error, got {err!r}")
        if PIPE_NAME not in lines[0] or "busy" not in lines[0].lower() or "231" not in lines[0]:
            raise Failure(f"the error does not name the pipe, say it is busy and give the code: {lines[0]!r}")
        if "stop it" not in lines[0]:
            raise Failure(f"the error does not say to stop the copy that holds the pipe: {lines[0]!r}")
        check_normal_output(first, args)
        watch(first, args)
    finally:
        first.stop()


def main():
    parser = common_arguments(__doc__)
    return run_tests(parser, {"normal": test_normal, "second-copy": test_second_copy})


if __name__ == "__main__":
    sys.exit(main())
