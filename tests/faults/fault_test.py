#!/usr/bin/env python3
"""Faults from outside a running copy of the program, and what it does then.

  fault_test.py kill-restart PROGRAM [--runner CMD] [--digits N] [--crlf] [--deadline S]
  fault_test.py client-gone  PROGRAM [--closer EXE] [--runner CMD] [--digits N] [--crlf] [--deadline S]
  fault_test.py other-user   PROGRAM --client EXE [--user UID:GID] [--deadline S]

kill-restart: a copy that has printed its normal output is killed with
SIGKILL and the program is started again at once: the second copy's output
is normal, and it runs on without printing more or using CPU. The name of
the pipe goes with the killed process.

client-gone: once a copy has printed its normal output, its client end is
closed from outside while its read is pending. On Linux gdb attaches and
calls the layer's own CloseHandle on the client handle the program printed.
A Windows program under Wine cannot be entered that way (gdb would have to
call into the program's Windows DLLs at whatever point it stopped), so
there a Windows helper (--closer) closes the handle in the program's
process with DuplicateHandle and DUPLICATE_CLOSE_SOURCE, which Windows
provides for this. Then the pending read ends with ERROR_BROKEN_PIPE (109):
exactly one more "read received"/"data", one line on standard error naming
the pipe and 109, and the process ends by itself with status 1.

other-user: while a copy runs, a client of the layer run as another user
(root runs it through setpriv) tries to open the pipe. It is refused with
ERROR_ACCESS_DENIED (5), not ERROR_PIPE_BUSY (231): before connecting, the
layer's CreateFileA asks the kernel which user's socket serves the name and
turns down a server of another user, so the user check comes before the
check for a free instance, as the platform checks a pipe's access rights
before looking for an instance. The same client run as our own user is told
the pipe is busy, which shows that the other user was refused for being
another user. The running copy is unharmed: its output unchanged, still
running, using no CPU.

Every copy this script starts is stopped by its process id before it
returns, and nothing else is signalled. A test that cannot run here exits
with status 77 after saying why.
"""

import argparse
import os
import re
import shutil
import signal
import subprocess
import sys
import time

sys.path.insert(0, os.path.join(os.path.dirname(os.path.abspath(__file__)), "..", "scenario"))
import scenario_test as scenario  # noqa: E402
from scenario_test import PIPE_NAME, Failure, Run  # noqa: E402

SKIP = 77
ERROR_ACCESS_DENIED = 5
ERROR_BROKEN_PIPE = 109
ERROR_PIPE_BUSY = 231


class Skip(Exception):
    pass


def start(args, wait_for_pipe=True):
    """A copy of the program that has printed its normal output.

    While another copy (another test run, say) serves the pipe, a new copy
    ends at once with ERROR_PIPE_BUSY, harming nobody; with wait_for_pipe it
    is started again until the deadline. Right after a fault it is not: a
    copy that finds the pipe busy then is the failure looked for."""
    end_time = time.monotonic() + args.deadline
    while True:
        run = Run(args.runner + [args.program])
        try:
            run.wait_for(lambda out: scenario.complete(out, args), args.deadline)
            if run.process.poll() is not None:
                run.stop()  # collects the rest of what it printed
                out, err = run.output()
                raise Failure(f"the program ended with status {run.process.returncode}: stdout {out!r} "
                              f"stderr {err!r}")
            scenario.check_normal_output(run, args)
            return run
        except Failure as failure:
            end(run)
            busy = f"(error {ERROR_PIPE_BUSY})" in str(failure)
            if not busy:
                raise
            if not wait_for_pipe or time.monotonic() > end_time:
                raise Failure(f"{failure} (if a copy outside this test serves the pipe, it was left alone)") from None
            time.sleep(0.5)


def end(run):
    """Stops one copy by its process id and collects what it printed."""
    if run.process.poll() is None:
        os.kill(run.process.pid, signal.SIGKILL)
    run.stop()


def wait_for_exit(run, args, what):
    try:
        run.process.wait(timeout=args.deadline)
    except subprocess.TimeoutExpired:
        raise Failure(f"{what}; the program was still running after {args.deadline:g} s") from None
    for reader in run.readers:
        reader.join(timeout=args.deadline)


def output(run, args):
    out, err = run.output()
    return scenario.normalize(out, args.crlf), scenario.normalize(err, args.crlf)


def handle_lines(out):
    server, client = out.split("\n")[:2]
    return server, client


def test_kill_restart(args):
    first = start(args)
    try:
        os.kill(first.process.pid, signal.SIGKILL)
        wait_for_exit(first, args, "SIGKILL did not end the first copy")
        if first.process.returncode != -signal.SIGKILL:
            raise Failure(f"the killed copy ended with status {first.process.returncode}, not by SIGKILL")
    finally:
        end(first)

    second = start(args, wait_for_pipe=False)
    try:
        scenario.watch(second, args)
    finally:
        end(second)


def runs_thread_sanitizer(pid):
    with open(f"/proc/{pid}/maps") as maps:
        return any("libtsan" in line for line in maps)


def close_client_with_gdb(pid, client, args):
    gdb = shutil.which("gdb")
    if not gdb:
        raise Skip("gdb is not installed, so the client end cannot be closed inside the program")
    close = ["-ex", f"call (int)CloseHandle((void*)0x{int(client, 16):x})"]
    if runs_thread_sanitizer(pid):
        # The call runs in a thread parked in a blocking call, where
        # ThreadSanitizer does not see synchronization; its accesses would be
        # reported against the program's threads, although a debugger call
        # comes after everything they did. The program's own code stays checked.
        ignore = ["AnnotateIgnoreReadsBegin", "AnnotateIgnoreWritesBegin"]
        notice = ["AnnotateIgnoreWritesEnd", "AnnotateIgnoreReadsEnd"]
        close = ([arg for f in ignore for arg in ("-ex", f'call (void){f}("", 0)')] + close
                 + [arg for f in notice for arg in ("-ex", f'call (void){f}("", 0)')])
    # The program's other threads stay stopped during the calls: the one
    # that sees the read fail ends the program, which must come after gdb
    # has left.
    command = [gdb, "-nx", "-batch", "-p", str(pid), "-ex", "set scheduler-locking on"] + close
    try:
        result = subprocess.run(command, stdin=subprocess.DEVNULL, capture_output=True, text=True,
                                timeout=args.deadline)
    except subprocess.TimeoutExpired:
        raise Failure(f"gdb did not finish within {args.deadline:g} s: {' '.join(command)}") from None
    # CloseHandle gives TRUE for the open client end.
    if not re.search(r"^\$1 = 1$", result.stdout, re.M):
        raise Failure(f"gdb did not close the client end {client}: {' '.join(command)} gave status "
                      f"{result.returncode}, stdout {result.stdout!r}, stderr {result.stderr!r}")


def close_client_with_helper(server, client, args):
    image = os.path.basename(args.program)
    command = args.runner + [args.closer, image, PIPE_NAME, server, client]
    try:
        result = subprocess.run(command, stdin=subprocess.DEVNULL, capture_output=True, text=True,
                                timeout=args.deadline)
    except subprocess.TimeoutExpired:
        raise Failure(f"the closer did not finish within {args.deadline:g} s: {' '.join(command)}") from None
    if result.returncode != 0:
        raise Failure(f"the closer failed with status {result.returncode}: stdout {result.stdout!r}, "
                      f"stderr {result.stderr!r}")


def test_client_gone(args):
    if not args.closer and not shutil.which("gdb"):
        raise Skip("gdb is not installed, so the client end cannot be closed inside the program")
    run = start(args)
    try:
        before, _ = output(run, args)
        server, client = handle_lines(before)
        if args.closer:
            close_client_with_helper(server, client, args)
        else:
            close_client_with_gdb(run.process.pid, client, args)
        wait_for_exit(run, args, f"after its client end {client} was closed")
        out, err = output(run, args)
    finally:
        end(run)

    if not out.startswith(before) or out[len(before):] != "read received\ndata\n":
        raise Failure(f"after the normal output expected one more read received/data, got "
                      f"{out[len(before):]!r} (before: {before!r})")
    lines = [line for line in err.split("\n") if line]
    if len(lines) != 1:
        raise Failure(f"expected one line on standard error, got {err!r}")
    if PIPE_NAME not in lines[0] or not re.search(rf"\b{ERROR_BROKEN_PIPE}\b", lines[0]):
        raise Failure(f"the error does not name the pipe and the broken-pipe code {ERROR_BROKEN_PIPE}: "
                      f"{lines[0]!r}")
    if run.process.returncode != 1:
        raise Failure(f"the program ended with status {run.process.returncode}, not 1; stderr {err!r}")


def run_client(command, args):
    """What the client said it got, after checking who it ran as."""
    try:
        result = subprocess.run(command, stdin=subprocess.DEVNULL, capture_output=True, text=True,
                                timeout=args.deadline)
    except subprocess.TimeoutExpired:
        raise Failure(f"the client did not end within {args.deadline:g} s: {' '.join(command)}") from None
    said = re.fullmatch(rf"user (\d+): CreateFileA {re.escape(PIPE_NAME)}: (.*)\n", result.stdout)
    if result.returncode != 0 or result.stderr or not said:
        raise Failure(f"{' '.join(command)} gave status {result.returncode}, stdout {result.stdout!r}, "
                      f"stderr {result.stderr!r}")
    return int(said.group(1)), said.group(2)


def test_other_user(args):
    if os.geteuid() != 0:
        raise Skip("running a client as another user needs root")
    setpriv = shutil.which("setpriv")
    if not setpriv:
        raise Skip("setpriv (util-linux) is not installed, so no client can run as another user")
    uid, _, gid = args.user.partition(":")
    as_other = [setpriv, f"--reuid={uid}", f"--regid={gid or uid}", "--clear-groups", args.client, PIPE_NAME]
    as_us = [args.client, PIPE_NAME]
    run = start(args)
    try:
        before = run.output()
        for command, user, expected, why in (
                (as_other, int(uid), ERROR_ACCESS_DENIED, "the pipe is served by another user"),
                (as_us, os.geteuid(), ERROR_PIPE_BUSY, "the pipe's one instance is taken")):
            ran_as, got = run_client(command, args)
            if ran_as != user:
                raise Failure(f"the client ran as user {ran_as}, not {user}")
            if got != f"INVALID_HANDLE_VALUE, error {expected}":
                raise Failure(f"a client of user {user} got {got!r}, expected INVALID_HANDLE_VALUE with error "
                              f"{expected}: {why}")
            if run.process.poll() is not None:
                raise Failure(f"the program ended with status {run.process.returncode} after a client of user "
                              f"{user} tried to open the pipe")
            if run.output() != before:
                raise Failure(f"the program's output changed after a client of user {user} tried to open the "
                              f"pipe: {run.output()!r}")
        scenario.check_normal_output(run, args)
        scenario.watch(run, args)
    finally:
        end(run)


def main():
    parser = argparse.ArgumentParser()
    parser.add_argument("test", choices=["kill-restart", "client-gone", "other-user"])
    parser.add_argument("program")
    parser.add_argument("--runner", default="", help="command that runs the program, e.g. a Wine wrapper")
    parser.add_argument("--digits", type=int, default=16, help="hexadecimal digits of a handle line")
    parser.add_argument("--crlf", action="store_true", help="lines may end in CR LF")
    parser.add_argument("--deadline", type=float, default=60.0, help="seconds before a step counts as hung")
    parser.add_argument("--cpu-ticks", type=int, default=int(os.environ.get("PIPESERV_ALLOWED_CPU_TICKS", "0")),
                        help="clock ticks allowed while the program waits")
    parser.add_argument("--closer", help="Windows helper that closes the client end inside the program")
    parser.add_argument("--client", help="client program of the layer, for other-user")
    parser.add_argument("--user", default="65534:65534", help="UID:GID the other user's client runs as")
    args = parser.parse_args()
    args.runner = args.runner.split() if args.runner else []
    if args.test == "other-user" and not args.client:
        parser.error("other-user needs --client")
    tests = {"kill-restart": test_kill_restart, "client-gone": test_client_gone, "other-user": test_other_user}
    try:
        tests[args.test](args)
    except Skip as reason:
        print(f"SKIP: {args.test}: {reason}")
        return SKIP
    except Failure as failure:
        print(f"FAIL: {args.test}: {failure}", file=sys.stderr)
        return 1
    print(f"ok: {args.test} {' '.join(args.runner + [args.program])}")
    return 0


if __name__ == "__main__":
    sys.exit(main())
