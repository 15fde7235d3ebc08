#!/usr/bin/env python3
"""Runs the program's normal scenario many times in a row.

  soak_test.py sequential PROGRAM [--runs N] [--digits N] [--deadline S] [--runner CMD]
  soak_test.py busy-cores PROGRAM [--runs N] [--digits N] [--deadline S] [--runner CMD]

Each run starts the program, waits until its output is complete, checks it
with the scenario test's checks (the two handle lines, "hello" and the
three pairs of "read received" and "data" in an order two threads can give,
nothing on standard error), then kills it with SIGKILL and starts the next
one at once: the pipe's name must be free again as soon as the killed copy
is gone. busy-cores does the same while one busy loop per core keeps every
core busy. The first run that is not valid ends the test with its number
and output. Each test runs in namespaces of its own (see pipeserv_test), so
the pipe's name is the test's alone.
"""

import os
import subprocess
import sys
import time

from pipeserv_test import Failure, Run, check_normal_output, common_arguments, complete, run_tests

# How often a run's output is looked at while it comes in.
POLL_SECONDS = 0.002

# A busy loop that stops by itself once the process that started it is
# gone, so that no loop outlives a test that was killed.
BUSY_LOOP = """
import os, sys
parent = int(sys.argv[1])
sys.stdout.write("r")
sys.stdout.flush()
while os.getppid() == parent:
    for _ in range(100000):
        pass
"""


def one_run(args):
    """Starts the program, checks its output once complete, kills it, and
    checks all it printed. Returns None when the run is valid, else what was
    wrong and the run's output."""
    run = Run(args.runner + [args.program])
    failure = None
    try:
        run.wait_for(lambda out: complete(out, args), args.deadline, poll=POLL_SECONDS)
        if run.process.poll() is not None:
            raise Failure(f"the program ended with status {run.process.returncode}")
        if not complete(run.output()[0], args):
            raise Failure(f"the output was not complete after {args.deadline} s")
        check_normal_output(run, args)
    except Failure as f:
        failure = str(f)
    finally:
        run.stop()
    if failure is None:
        # Everything the run printed up to the kill, so that nothing written
        # just after the output was complete goes unseen.
        try:
            check_normal_output(run, args)
            return None
        except Failure as f:
            failure = f"by the time it was killed: {f}"
    out, err = run.output()
    return f"{failure}\n  stdout: {out!r}\n  stderr: {err!r}"


def soak(args, what):
    started = time.monotonic()
    for number in range(1, args.runs + 1):
        failure = one_run(args)
        if failure is not None:
            raise Failure(f"run {number} of {args.runs} {what}: {failure}")
    return f"{args.runs} runs {what} in {time.monotonic() - started:.1f} s"


def start_busy_loops(count):
    loops = []
    try:
        for _ in range(count):
            loops.append(subprocess.Popen([sys.executable, "-c", BUSY_LOOP, str(os.getpid())],
                                          stdin=subprocess.DEVNULL, stdout=subprocess.PIPE))
        # Every loop is running before the first run starts.
        for loop in loops:
            if loop.stdout.read(1) != b"r":
                raise Failure(f"busy loop {loop.pid} did not start")
    except BaseException:
        stop_busy_loops(loops)
        raise
    return loops


def stop_busy_loops(loops):
    for loop in loops:
        if loop.poll() is None:
            loop.kill()
    for loop in loops:
        loop.wait()
        loop.stdout.close()


def test_sequential(args):
    return soak(args, "in a row")


def test_busy_cores(args):
    count = os.cpu_count() or 1
    loops = start_busy_loops(count)
    try:
        return soak(args, f"in a row with {count} busy loops")
    finally:
        stop_busy_loops(loops)


def main():
    parser = common_arguments(__doc__)
    parser.add_argument("--runs", type=int, default=500)
    return run_tests(parser, {"sequential": test_sequential, "busy-cores": test_busy_cores})


if __name__ == "__main__":
    sys.exit(main())
