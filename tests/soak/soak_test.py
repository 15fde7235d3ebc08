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
and output.
"""

import argparse
import os
import subprocess
import sys
import time

sys.path.insert(0, os.path.join(os.path.dirname(os.path.abspath(__file__)), os.pardir, "scenario"))
import scenario_test as scenario  # noqa: E402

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


def wait_until_complete(run, args):
    """Waits until the run's output is complete, the run ends, or the deadline passes."""
    end = time.monotonic() + args.deadline
    while time.monotonic() < end:
        out, _ = run.output()
        if scenario.complete(out, args) or run.process.poll() is not None:
            return
        time.sleep(POLL_SECONDS)


def one_run(args):
    """Starts the program, checks its output once complete, kills it, and
    checks all it printed. Returns None when the run is valid, else what was
    wrong and the run's output."""
    run = scenario.Run(args.runner + [args.program])
    failure = None
    try:
        wait_until_complete(run, args)
        if run.process.poll() is not None:
            raise scenario.Failure(f"the program ended with status {run.process.returncode}")
        if not scenario.complete(run.output()[0], args):
            raise scenario.Failure(f"the output was not complete after {args.deadline} s")
        scenario.check_normal_output(run, args)
    except scenario.Failure as f:
        failure = str(f)
    finally:
        run.stop()
    if failure is None:
        # Everything the run printed up to the kill, so that nothing written
        # just after the output was complete goes unseen.
        try:
            scenario.check_normal_output(run, args)
            return None
        except scenario.Failure as f:
            failure = f"by the time it was killed: {f}"
    out, err = run.output()
    return f"{failure}\n  stdout: {out!r}\n  stderr: {err!r}"


def soak(args, what):
    started = time.monotonic()
    for number in range(1, args.runs + 1):
        failure = one_run(args)
        if failure is not None:
            raise scenario.Failure(f"run {number} of {args.runs} {what}: {failure}")
    print(f"ok: {args.runs} runs {what} in {time.monotonic() - started:.1f} s")


def start_busy_loops(count):
    loops = []
    try:
        for _ in range(count):
            loops.append(subprocess.Popen([sys.executable, "-c", BUSY_LOOP, str(os.getpid())],
                                          stdin=subprocess.DEVNULL, stdout=subprocess.PIPE))
        # Every loop is running before the first run starts.
        for loop in loops:
            if loop.stdout.read(1) != b"r":
                raise scenario.Failure(f"busy loop {loop.pid} did not start")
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
    soak(args, "in a row")


def test_busy_cores(args):
    count = os.cpu_count() or 1
    loops = start_busy_loops(count)
    try:
        soak(args, f"in a row with {count} busy loops")
    finally:
        stop_busy_loops(loops)


def main():
    parser = argparse.ArgumentParser()
    parser.add_argument("test", choices=["sequential", "busy-cores"])
    parser.add_argument("program")
    parser.add_argument("--runs", type=int, default=500)
    parser.add_argument("--runner", default="", help="command that runs the program, e.g. a Wine wrapper")
    parser.add_argument("--digits", type=int, default=16, help="hexadecimal digits of a handle line")
    parser.add_argument("--crlf", action="store_true", help="lines may end in CR LF")
    parser.add_argument("--deadline", type=float, default=60.0, help="seconds before a run counts as hung")
    args = parser.parse_args()
    args.runner = args.runner.split() if args.runner else []
    try:
        {"sequential": test_sequential, "busy-cores": test_busy_cores}[args.test](args)
    except scenario.Failure as failure:
        print(f"FAIL: {failure}", file=sys.stderr)
        return 1
    return 0


if __name__ == "__main__":
    sys.exit(main())
