#!/usr/bin/env python3
"""Faults from outside a running copy of the program, and what it does then.

  fault_test.py kill-restart PROGRAM [--rounds N] [--runner CMD] [--digits N] [--crlf] [--deadline S]
  fault_test.py client-gone  PROGRAM [--closer EXE] [--runner CMD] [--digits N] [--crlf] [--deadline S]
  fault_test.py other-user   PROGRAM --client EXE [--user UID:GID] [--deadline S]
  fault_test.py other-user-start PROGRAM --client EXE --attack connect|open|create [--runs N]
                                 [--user UID:GID] [--deadline S]

kill-restart: a copy that has printed its normal output is killed with
SIGKILL and the program is started again at once, --rounds times in a row:
every new copy's output is normal, and the last runs on without printing
more or using CPU. The name of the pipe goes with the killed process.

client-gone: once a copy has printed its normal output, its client end is
closed from outside while its read is pending. On Linux gdb attaches and
calls the layer's own CloseHandle on the client handle the program printed.
A Windows program under Wine cannot be entered that way (gdb would have to
call into the program's Windows DLLs at whatever point it stopped), so
there a Windows helper (--closer) closes the handle in the program's
process with DuplicateHandle and DUPLICATE_CLOSE_SOURCE, which Windows
provides for this. Then the pending read ends with ERROR_BROKEN_PIPE, which
Asio names broken_pipe: 109 on Windows, EPIPE (32) on Linux, where Asio's
name is the errno. Exactly one more "read received"/"data", one line on
standard error naming the pipe and that code, and the process ends by
itself with status 1.

other-user: while a copy runs, a client of the layer run as another user
(root runs it through setpriv) tries to open the pipe. It finds no such pipe,
ERROR_FILE_NOT_FOUND (2), not ERROR_PIPE_BUSY (231): a user's pipes live in
a directory of that user's own, so another user's name is another pipe. The
same client run as our own user is told the pipe is busy, which shows that
the other user was kept out for being another user. The running copy is
unharmed: its output unchanged, still running, using no CPU.

other-user-start: another user tries to keep the program from starting. In
each of --runs runs the other user's attack (the client program in an
attack mode, run through setpriv) is started first and has reported its
first attempt; then the program is started while the attack goes on. The
attacks:
  connect  connect() straight to the pipe's socket file, over and over: it
           is refused at the directory (EACCES; ENOENT before the program
           has made it). Reaching the file itself (a connection, EAGAIN for
           a taken instance, ECONNREFUSED for a file with no listener) is
           the fault.
  connect-past-permissions
           the same with CAP_DAC_OVERRIDE, which lets it past the directory
           and connect: its connections never take the one instance from
           the program's own client end, and nothing of theirs is read. The
           program's socket file is there only until its client end opens,
           so the attack meets it in some runs, not in every one.
  open     the layer's CreateFileA on the pipe name, over and over: the other
           user's name is a pipe of its own, which is not there
           (ERROR_FILE_NOT_FOUND) or not to be entered (ERROR_ACCESS_DENIED).
  create   the layer's CreateNamedPipeA of the pipe name first, held open:
           it makes the other user's own pipe, in that user's own directory,
           which the program never meets.
In every run the program starts normally and prints exactly its normal
output, nothing reaches its reads, and it still runs once the attack has
stopped and reported its counts; the last run's copy is also watched for
CPU. The program runs with umask 0, so that its socket file is as open as
a umask can leave it and only its directory keeps the other user out.

Natively each test runs in namespaces of its own (see pipeserv_test), so
the pipe's name is the test's alone. Every copy this script starts is
stopped by its process id before it returns, and nothing else is
signalled. A test that cannot run here exits with status 77 after saying
why.
"""

import errno
import os
import re
import select
import shutil
import signal
import stat
import subprocess
import sys
import time

from pipeserv_test import listening_socket, pipe_file_name  # noqa: E402
from pipeserv_test import (PIPE_NAME, Failure, Skip, check_normal_output, common_arguments, normalize,
                           pipe_directory, run_tests, start_and_settle, watch)

ERROR_FILE_NOT_FOUND = 2
ERROR_ACCESS_DENIED = 5
ERROR_BROKEN_PIPE = 109
ERROR_PIPE_BUSY = 231


def start(args, wait_for_pipe=True, **popen):
    """A copy of the program that has printed its normal output.

    Under Wine a copy that another test of the same prefix stopped may hold
    the name for a moment longer; a new copy then ends at once with
    ERROR_PIPE_BUSY, harming nobody, and with wait_for_pipe it is started
    again until the deadline. Right after a fault it is not: a copy that
    finds the pipe busy then is the failure looked for."""
    end_time = time.monotonic() + args.deadline
    while True:
        try:
            return start_and_settle(args, **popen)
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
    started = time.monotonic()
    run = start(args)
    try:
        for number in range(1, args.rounds + 1):
            try:
                os.kill(run.process.pid, signal.SIGKILL)
                wait_for_exit(run, args, f"SIGKILL did not end copy {number}")
                if run.process.returncode != -signal.SIGKILL:
                    raise Failure(f"killed copy {number} ended with status {run.process.returncode}, not by SIGKILL")
            finally:
                end(run)
            try:
                run = start(args, wait_for_pipe=False)
            except Failure as failure:
                raise Failure(f"started again at once after SIGKILL {number} of {args.rounds}: {failure}") from None
        watch(run, args)
    finally:
        end(run)
    return f"killed with SIGKILL and started again at once {args.rounds} times in a row, every start normal " \
           f"({time.monotonic() - started:.1f} s)"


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
    broken_pipe = ERROR_BROKEN_PIPE if args.closer else errno.EPIPE
    if PIPE_NAME not in lines[0] or not re.search(rf"\(error {broken_pipe}\)", lines[0]):
        raise Failure(f"the error does not name the pipe and the broken-pipe code {broken_pipe}: {lines[0]!r}")
    if run.process.returncode != 1:
        raise Failure(f"the program ended with status {run.process.returncode}, not 1; stderr {err!r}")


def other_user(args):
    """The setpriv command line that runs a command as --user, and the uid."""
    if not args.client:
        raise Failure(f"{args.test} needs --client, the layer's client program")
    if os.geteuid() != 0:
        raise Skip("running a client as another user needs root")
    setpriv = shutil.which("setpriv")
    if not setpriv:
        raise Skip("setpriv (util-linux) is not installed, so no client can run as another user")
    uid, _, gid = args.user.partition(":")
    return [setpriv, f"--reuid={uid}", f"--regid={gid or uid}", "--clear-groups"], int(uid)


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
    setpriv, uid = other_user(args)
    as_other = setpriv + [args.client, PIPE_NAME]
    as_us = [args.client, PIPE_NAME]
    run = start(args)
    try:
        before = run.output()
        for command, user, expected, why in (
                (as_other, uid, ERROR_FILE_NOT_FOUND, "another user's pipes are apart from ours"),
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


def pipe_file(uid, name=PIPE_NAME):
    """The listening socket of a pipe name, <name>.<number>, while one of its
    instances listens; the path it had, while none does. Its name is the
    pipe's after the prefix, lower-cased, every byte but letters, digits,
    '-' and '_' as %XX."""
    return listening_socket(pipe_directory(uid), name) or pipe_record(uid, name)[:-len(".lock")] + ".1"


def pipe_record(uid, name=PIPE_NAME):
    """The record a pipe name's instances share, there while one lives."""
    return os.path.join(pipe_directory(uid), pipe_file_name(name) + ".lock")


# Each attack: the client program's mode, the call it names in its lines,
# its target, and for the loops the results that keep it out. A result not
# listed (a handle, a connection, a busy pipe, a refused connection on our
# socket file) means the other user got through to our pipe; "met" are the
# results that show the loop hit the program's directory, or past file
# permissions its socket file, while it was there.
# The create attack makes one pipe of its own instead (see attack_run).
ATTACKS = {
    "connect": dict(mode="--connect", call="connect", target=lambda: pipe_file(os.geteuid()),
                    refused={"EACCES", "ENOENT"}, met={"EACCES"}),
    "connect-past-permissions": dict(mode="--connect", call="connect", target=lambda: pipe_file(os.geteuid()),
                                     capabilities=["--inh-caps=+dac_override", "--ambient-caps=+dac_override"],
                                     refused={"connected", "EAGAIN", "ECONNREFUSED", "ENOENT"},
                                     met={"connected", "EAGAIN", "ECONNREFUSED"}),
    "open": dict(mode="--loop", call="CreateFileA", target=lambda: PIPE_NAME,
                 refused={f"error {ERROR_FILE_NOT_FOUND}", f"error {ERROR_ACCESS_DENIED}"}, met=None),
    "create": dict(mode="--serve", call="CreateNamedPipeA", target=lambda: PIPE_NAME, refused=None, met=None),
}

# How long the attack goes on after the program has printed its output,
# while its read waits.
ATTACK_AFTER_START_SECONDS = 0.1


class Attacker:
    """One run of the client program's attack as the other user."""

    def __init__(self, command, uid, attack, args):
        self.command, self.uid, self.args = command, uid, args
        self.prefix = f"user {uid}: {attack['call']} {attack['target']()}: "
        self.process = subprocess.Popen(command, stdin=subprocess.PIPE, stdout=subprocess.PIPE,
                                        stderr=subprocess.PIPE, start_new_session=True)
        try:
            self.first = self._first_line()
        except BaseException:
            self.kill()
            raise

    def _first_line(self):
        """Its report of the first attempt: it is running and attempting."""
        got = b""
        end_time = time.monotonic() + self.args.deadline
        while not got.endswith(b"\n"):
            left = end_time - time.monotonic()
            if left <= 0 or not select.select([self.process.stdout], [], [], left)[0]:
                raise Failure(f"the attack {' '.join(self.command)} reported no first attempt within "
                              f"{self.args.deadline:g} s; it printed {got!r}")
            chunk = os.read(self.process.stdout.fileno(), 4096)
            if not chunk:
                out, err = self.finish()
                raise Failure(f"the attack {' '.join(self.command)} ended with status {self.process.returncode} "
                              f"before its first attempt: stdout {got + out.encode()!r}, stderr {err!r}")
            got += chunk
        line, _, rest = got.decode("ascii", "replace").partition("\n")
        if rest:
            raise Failure(f"the attack printed more than its first attempt: {got!r}")
        if not line.startswith(self.prefix + "first: "):
            raise Failure(f"the attack's first line {line!r} is not {self.prefix + 'first: RESULT'!r} "
                          f"(it must run as user {self.uid})")
        return line[len(self.prefix + "first: "):]

    def finish(self):
        """Ends the attack (its standard input closes) and gives its output."""
        try:
            out, err = self.process.communicate(timeout=self.args.deadline)
        except subprocess.TimeoutExpired:
            self.kill()
            raise Failure(f"the attack {' '.join(self.command)} did not end within {self.args.deadline:g} s "
                          f"of its standard input closing") from None
        return out.decode("ascii", "replace"), err.decode("ascii", "replace")

    def kill(self):
        if self.process.poll() is None:
            os.kill(self.process.pid, signal.SIGKILL)
        self.process.communicate()

    def counts(self):
        """Ends the attack and gives its last line: the attempts, the count
        of each result, and (--serve) what its own client got."""
        out, err = self.finish()
        said = re.fullmatch(rf"{re.escape(self.prefix)}(\d+) attempts: (.*?)(?:, own client: (.*))?\n", out)
        if self.process.returncode != 0 or err or not said:
            raise Failure(f"the attack {' '.join(self.command)} ended with status {self.process.returncode}, "
                          f"stdout {out!r}, stderr {err!r}")
        results = {}
        for item in said.group(2).split(", "):
            result, _, count = item.rpartition(" ")
            results[result] = int(count)
        return int(said.group(1)), results, said.group(3)


def check_own_pipe(uid):
    """The other user's pipe of the name is a socket file of its own, in its
    own directory, apart from ours."""
    for owner in (uid, os.geteuid()):
        path = pipe_record(owner)
        try:
            st = os.lstat(path)
        except OSError as e:
            raise Failure(f"no record {path} for {PIPE_NAME} of user {owner}: {e.strerror} [errno {e.errno}]")
        if not stat.S_ISREG(st.st_mode) or st.st_uid != owner:
            raise Failure(f"{path} is not a record of user {owner}: mode {st.st_mode:o}, owner {st.st_uid}")
    if pipe_directory(uid) == pipe_directory(os.geteuid()):
        raise Failure(f"users {uid} and {os.geteuid()} share the pipe directory {pipe_directory(uid)}")


def attack_run(args, number, as_other, uid):
    """One run: the attack started first, then the program; what the attack
    got, as {result: count}, with its attempts."""
    attack = ATTACKS[args.attack]
    target = attack["target"]()
    command = as_other + attack.get("capabilities", []) + [args.client, attack["mode"], target]
    what = f"run {number} of {args.runs}, while user {uid} ran {args.attack} on {target}"
    makes_own_pipe = attack["refused"] is None
    attacker = Attacker(command, uid, attack, args)
    run = None
    try:
        try:
            run = start_and_settle(args, umask=0)
        except Failure as failure:
            try:
                got = "the attack got {1} in {0} attempts".format(*attacker.counts())
            except Failure as attack_failure:
                got = str(attack_failure)
            raise Failure(f"{what}: the program did not start normally: {failure}; {got}") from None
        if attacker.process.poll() is not None:
            raise Failure(f"{what}: the attack ended with status {attacker.process.returncode} before the program "
                          f"had started, so it did not run all through the start")
        if makes_own_pipe:
            check_own_pipe(uid)
        time.sleep(ATTACK_AFTER_START_SECONDS)
        before = run.output()
        attempts, results, own = attacker.counts()
        if makes_own_pipe:
            # The other user's pipe was made before the program started, and
            # it was a pipe: its own client reached it.
            if attacker.first != "handle" or results != {"handle": 1}:
                raise Failure(f"{what}: the other user's pipe of the name was not made: first {attacker.first!r}, "
                              f"results {results}")
            if own != "handle":
                raise Failure(f"{what}: the other user's own client did not reach its own pipe: {own!r}")
        else:
            through = {r: c for r, c in results.items() if r not in attack["refused"]}
            if through:
                raise Failure(f"{what}: {sum(through.values())} of {attempts} attempts got through to our pipe "
                              f"({', '.join(f'{r} {c}' for r, c in through.items())}; all results: {results})")
        if run.process.poll() is not None:
            raise Failure(f"{what}: the program ended with status {run.process.returncode}")
        if run.output() != before:
            raise Failure(f"{what}: the program printed more while the attack went on: {run.output()!r}")
        try:
            check_normal_output(run, args)
        except Failure as failure:
            raise Failure(f"{what}: {failure}") from None
        if number == args.runs:
            watch(run, args)
        return attempts, results
    finally:
        if attacker.process.poll() is None:
            attacker.kill()
        if run is not None:
            end(run)


def test_other_user_start(args):
    as_other, uid = other_user(args)
    if args.attack not in ATTACKS:
        raise Failure(f"unknown attack {args.attack!r}; one of {', '.join(ATTACKS)}")
    totals = {}
    per_run = []
    met_runs = 0
    attack = ATTACKS[args.attack]
    for number in range(1, args.runs + 1):
        attempts, results = attack_run(args, number, as_other, uid)
        per_run.append(attempts)
        met_runs += bool(attack["met"] and attack["met"] & results.keys())
        for result, count in results.items():
            totals[result] = totals.get(result, 0) + count
    # The program's socket file is there only from the server end's making
    # to its client's open: the attack must have met it in some of the runs.
    if attack["met"] and met_runs == 0:
        raise Failure(f"in none of {args.runs} runs did an attempt meet the program's pipe "
                      f"({', '.join(sorted(attack['met']))}); results {totals}")
    return (f"{args.runs} runs of {args.attack} by user {uid}, every start normal, {met_runs} with the pipe met; "
            f"attempts per run min {min(per_run)}, median {sorted(per_run)[len(per_run) // 2]}, max {max(per_run)}; "
            f"results {', '.join(f'{r} {c}' for r, c in sorted(totals.items()))}")


def main():
    parser = common_arguments(__doc__)
    parser.add_argument("--closer", help="Windows helper that closes the client end inside the program")
    parser.add_argument("--client", help="client program of the layer, for other-user")
    parser.add_argument("--user", default="65534:65534", help="UID:GID the other user's client runs as")
    parser.add_argument("--rounds", type=int, default=1, help="kill-restart: kills and starts in a row")
    parser.add_argument("--attack", help="other-user-start: " + ", ".join(ATTACKS))
    parser.add_argument("--runs", type=int, default=50, help="other-user-start: runs, each a start under attack")
    return run_tests(parser, {"kill-restart": test_kill_restart, "client-gone": test_client_gone,
                              "other-user": test_other_user, "other-user-start": test_other_user_start})


if __name__ == "__main__":
    sys.exit(main())
