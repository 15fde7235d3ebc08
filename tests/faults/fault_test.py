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
(root runs it through setpriv) tries to open the pipe. It finds no such pipe,
ERROR_FILE_NOT_FOUND (2), not ERROR_PIPE_BUSY (231): a user's pipes live in
a directory of that user's own, so another user's name is another pipe. The
same client run as our own user is told the pipe is busy, which shows that
the other user was kept out for being another user. The running copy is
unharmed: its output unchanged, still running, using no CPU.

Natively each test runs in namespaces of its own (see pipeserv_test), so
the pipe's name is the test's alone. Every copy this script starts is
stopped by its process id before it returns, and nothing else is
signalled. A test that cannot run here exits with status 77 after saying
why.
"""

import os
import re
import shutil
import signal
import subprocess
import sys
import time

from pipeserv_test import (PIPE_NAME, Failure, Skip, check_normal_output, common_arguments, normalize,
                           run_tests, start_and_settle, watch)

ERROR_FILE_NOT_FOUND = 2
ERROR_BROKEN_PIPE = 109
ERROR_PIPE_BUSY = 231


def start(args, wait_for_pipe=True):
    """A copy of the program that has printed its normal output.

    Under Wine a copy that another test of the same prefix stopped may hold
    the name for a moment longer; a new copy then ends at once with
    ERROR_PIPE_BUSY, harming nobody, and with wait_for_pipe it is started
    again until the deadline. Right after a fault it is not: a copy that
    finds the pipe busy then is the failure looked for."""
    end_time = time.monotonic() + args.deadline
    while True:
        try:
            return start_and_settle(args)
        except Failure as failure:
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
    return normalize(out, args.crlf), normalize(err, args.crlf)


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
        watch(second, args)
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
    if not args.client:
        raise Failure("other-user needs --client, the layer's client program")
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
                (as_other, int(uid), ERROR_FILE_NOT_FOUND, "another user's pipes are apart from ours"),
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
        check_normal_output(run, args)
        watch(run, args)
    finally:
        end(run)


def main():
    parser = common_arguments(__doc__)
    parser.add_argument("--closer", help="Windows helper that closes the client end inside the program")
    parser.add_argument("--client", help="client program of the layer, for other-user")
    parser.add_argument("--user", default="65534:65534", help="UID:GID the other user's client runs as")
    return run_tests(parser, {"kill-restart": test_kill_restart, "client-gone": test_client_gone,
                              "other-user": test_other_user})


if __name__ == "__main__":
    sys.exit(main())
