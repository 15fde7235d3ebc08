#!/usr/bin/env python3
"""Runs the program as a user would and checks what it prints.

  scenario_test.py normal      PROGRAM [--runner CMD] [--digits N] [--crlf] [-- ARGS...]
  scenario_test.py second-copy PROGRAM [--runner CMD] [--digits N] [--crlf]

normal: two handle lines, then "hello" and three pairs of "read received"
and "data" in an order that two threads writing one insertion at a time can
give; nothing on standard error; then nothing more while it is watched, the
process still running and using no CPU. second-copy: a copy started while
the first runs fails with a clear error naming the pipe and status 1, and
the first keeps running with its output intact.
"""

import argparse
import os
import re
import signal
import subprocess
import sys
import threading
import time

PIPE_NAME = r"\\.\pipe\MyPipeServ"
HANDLER_UNITS = ["read received", "\n", "data", "\n"] * 3
EXPECTED_LENGTH = len("hello\n") + sum(len(u) for u in HANDLER_UNITS)
WATCH_SECONDS = 2.0
SETTLE_SECONDS = 0.5


class Failure(Exception):
    pass


class Run:
    """One started copy of the program, with its output collected: standard
    output and error are pipes unless given (a file, or None to inherit),
    and further keywords go to Popen."""

    def __init__(self, command, stdout=subprocess.PIPE, stderr=subprocess.PIPE, **popen):
        self.command = command
        self.process = subprocess.Popen(command, stdin=subprocess.DEVNULL, stdout=stdout, stderr=stderr,
                                        start_new_session=True, **popen)
        self.out = bytearray()
        self.err = bytearray()
        self.lock = threading.Lock()
        self.readers = [threading.Thread(target=self._collect, args=(s, b), daemon=True)
                        for s, b in ((self.process.stdout, self.out), (self.process.stderr, self.err)) if s]
        for r in self.readers:
            r.start()

    def _collect(self, stream, into):
        for chunk in iter(lambda: os.read(stream.fileno(), 4096), b""):
            with self.lock:
                into.extend(chunk)

    def output(self):
        with self.lock:
            return bytes(self.out).decode("ascii", "replace"), bytes(self.err).decode("ascii", "replace")

    def wait_for(self, done, deadline):
        """Waits until done(stdout) holds, the process ends, or the deadline passes."""
        end = time.monotonic() + deadline
        while time.monotonic() < end:
            out, _ = self.output()
            if done(out) or self.process.poll() is not None:
                return
            time.sleep(0.05)

    def cpu_ticks(self):
        """utime + stime of the whole process, in clock ticks."""
        with open(f"/proc/{self.process.pid}/stat") as f:
            fields = f.read().rsplit(")", 1)[1].split()
        return int(fields[11]) + int(fields[12])

    def stop(self):
        if self.process.poll() is None:
            os.killpg(self.process.pid, signal.SIGKILL)
        self.process.wait()
        for r in self.readers:
            r.join(timeout=5)


def normalize(text, crlf):
    return text.replace("\r\n", "\n") if crlf else text


def split_handles(out, digits):
    """The two handle lines and what follows them."""
    lines = out.split("\n", 2)
    if len(lines) < 3:
        raise Failure(f"expected two handle lines, got {out!r}")
    pattern = re.compile(f"[0-9A-F]{{{digits}}}")
    for line in lines[:2]:
        if not pattern.fullmatch(line):
            raise Failure(f"handle line {line!r} is not {digits} upper-case hexadecimal digits")
    if lines[0] == lines[1]:
        raise Failure(f"server and client ends have the same handle {lines[0]}")
    return lines[2]


def is_interleaving(rest):
    """True if rest is the handler's insertions with "hello" and its newline
    falling anywhere among them, in order."""
    n = len(HANDLER_UNITS)
    for i in range(n + 1):
        for j in range(i, n + 1):
            candidate = ("".join(HANDLER_UNITS[:i]) + "hello" + "".join(HANDLER_UNITS[i:j]) + "\n"
                         + "".join(HANDLER_UNITS[j:]))
            if rest == candidate:
                return True
    return False


def complete(out, args):
    try:
        return len(split_handles(normalize(out, args.crlf), args.digits)) >= EXPECTED_LENGTH
    except Failure:
        return False


def check_normal_output(run, args):
    out, err = run.output()
    out = normalize(out, args.crlf)
    rest = split_handles(out, args.digits)
    if not is_interleaving(rest):
        raise Failure(f"after the handle lines expected hello and three pairs of read received/data, got {rest!r}")
    if err:
        raise Failure(f"a normal run printed on standard error: {err!r}")


def start_and_settle(args, extra=()):
    run = Run(args.runner + [args.program] + list(extra))
    try:
        run.wait_for(lambda out: complete(out, args), args.deadline)
        if run.process.poll() is not None:
            out, err = run.output()
            raise Failure(f"the program ended with status {run.process.returncode}: stdout {out!r} stderr {err!r}")
        check_normal_output(run, args)
    except BaseException:
        run.stop()
        raise
    return run


def watch(run, args):
    """Nothing more is printed, the program keeps running and uses no CPU."""
    before_out = run.output()
    # The read that follows the last line is armed just after it; the CPU
    # that takes is not waiting.
    time.sleep(SETTLE_SECONDS)
    ticks = run.cpu_ticks()
    time.sleep(WATCH_SECONDS)
    if run.process.poll() is not None:
        raise Failure(f"the program ended with status {run.process.returncode} while waiting")
    used = run.cpu_ticks() - ticks
    if run.output() != before_out:
        raise Failure(f"the program printed more while waiting: {run.output()!r}")
    if used > args.cpu_ticks:
        raise Failure(f"the program used {used} clock ticks of CPU while waiting")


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
        check_normal_output(first, args)
        watch(first, args)
    finally:
        first.stop()


def main():
    parser = argparse.ArgumentParser()
    parser.add_argument("test", choices=["normal", "second-copy"])
    parser.add_argument("program")
    parser.add_argument("--runner", default="", help="command that runs the program, e.g. a Wine wrapper")
    parser.add_argument("--digits", type=int, default=16, help="hexadecimal digits of a handle line")
    parser.add_argument("--crlf", action="store_true", help="lines may end in CR LF")
    parser.add_argument("--deadline", type=float, default=60.0, help="seconds before a run counts as hung")
    # A sanitizer's own background thread may wake while the program waits.
    parser.add_argument("--cpu-ticks", type=int, default=int(os.environ.get("PIPESERV_ALLOWED_CPU_TICKS", "0")),
                        help="clock ticks allowed while waiting")
    argv = sys.argv[1:]
    program_args = argv[argv.index("--") + 1:] if "--" in argv else []
    args = parser.parse_args(argv[:argv.index("--")] if "--" in argv else argv)
    args.args = program_args
    args.runner = args.runner.split() if args.runner else []
    try:
        {"normal": test_normal, "second-copy": test_second_copy}[args.test](args)
    except Failure as failure:
        print(f"FAIL: {failure}", file=sys.stderr)
        return 1
    print(f"ok: {args.test} {' '.join(args.runner + [args.program] + args.args)}")
    return 0


if __name__ == "__main__":
    sys.exit(main())
