"""Runs the example server with its clients, each in a process of its own.

  pipe_server_test.py --server EXE --client EXE [--runner CMD] clients [--clients N]
  pipe_server_test.py --server EXE --client EXE [--runner CMD] failures

clients: the server for N clients (default 32) and N clients at once, each
holding its connection after its first answer until all N hold, so that the
server serves them all together; then each sends the rest of its requests.
Every client checks every answer and must end with status 0 and print
nothing but its "holding"; the server must end with status 0, saying that
it served all N, answered every request and held N sessions at once.

clients --attacked (Linux, as root): the same while another user allowed
past file permissions (nobody with CAP_DAC_OVERRIDE, through setpriv)
connects to the server's listening sockets in a loop: every client is
served all the same, and the attack did reach the sockets.

failures: a client of a pipe that does not exist, and a client whose server
is killed while it holds: each ends with its one failure line, naming the
step, the pipe and the platform's error, and status 1.

Each run serves a pipe name of its own, so that it meets neither another
run nor a server that a user started. The programs run through the runner
(scripts/wine-run.sh for Windows programs); under Wine, a new prefix's
first start can take minutes, so the first deadline allows for it.
"""

import argparse
import os
import re
import secrets
import shlex
import shutil
import signal
import subprocess
import sys
import time

import pipeserv_test  # tests/: the tests put it on PYTHONPATH
from pipeserv_test import Failure, Skip, pipe_directory, pipe_file_name, socket_number

# The number of requests each client sends: requestSizes in pipe_client.cpp.
REQUESTS_PER_CLIENT = 14
# Seconds for the server to start listening, Wine's first start included.
START_DEADLINE = 300
# Seconds for the clients to connect, and then to finish.
CLIENTS_DEADLINE = 120


class Run(pipeserv_test.Run):
    """A started program with its standard output and error collected;
    standard input is a pipe that close_input() ends, or none."""

    def __init__(self, command, stdin=False):
        super().__init__(command, stdin=subprocess.PIPE if stdin else subprocess.DEVNULL)

    def lines(self):
        """Standard output's whole lines, without their CR LF or LF."""
        with self.lock:
            text = bytes(self.out).decode("ascii", "replace")
        return [line.rstrip("\r") for line in text.split("\n")[:-1]]

    def errors(self):
        with self.lock:
            return bytes(self.err).decode("ascii", "replace").replace("\r\n", "\n")

    def close_input(self):
        self.process.stdin.close()

    def finish(self, deadline):
        """The status once the program and its output have ended, within
        the deadline (a monotonic time)."""
        try:
            status = self.process.wait(max(0.0, deadline - time.monotonic()))
        except subprocess.TimeoutExpired:
            raise Failure(f"{self.describe()} is still running at its deadline")
        for reader in self.readers:
            reader.join(max(0.0, deadline - time.monotonic()))
        return status

    def kill(self):
        if self.process.poll() is None:
            try:
                os.killpg(self.process.pid, signal.SIGKILL)
            except ProcessLookupError:
                pass
            self.process.wait()

    def describe(self):
        return f"{shlex.join(self.command)} (standard output {self.lines()}, standard error {self.errors()!r})"


def wait_until(runs, done, deadline, what):
    """Waits until done(run) for every run, failing if one ends first or the
    deadline passes."""
    while True:
        waiting = [run for run in runs if not done(run)]
        if not waiting:
            return
        for run in waiting:
            if run.process.poll() is not None:
                raise Failure(f"{run.describe()} ended with status {run.process.returncode} before {what}")
        if time.monotonic() > deadline:
            raise Failure(f"{len(waiting)} of {len(runs)} programs not {what} at the deadline, "
                          f"the first {waiting[0].describe()}")
        time.sleep(0.05)


class Programs:
    def __init__(self, options):
        self.runner = shlex.split(options.runner) if options.runner else []
        self.server = os.path.abspath(options.server)
        self.client = os.path.abspath(options.client)
        self.runs = []
        self.pipes = []

    def unique_pipe(self):
        pipe = rf"\\.\pipe\pipe-server-example-{os.getpid()}-{secrets.token_hex(4)}"
        self.pipes.append(pipe)
        return pipe

    def start(self, program, *args, stdin=False):
        run = Run(self.runner + [program, *args], stdin=stdin)
        self.runs.append(run)
        return run

    def start_server(self, pipe, clients):
        server = self.start(self.server, pipe, str(clients))
        wait_until([server], lambda run: "listening" in run.lines(), time.monotonic() + START_DEADLINE,
                   "listening")
        return server

    def kill_all(self):
        for run in self.runs:
            run.kill()

    def remove_records(self):
        """Removes the files that the layer keeps of this run's pipes in the
        user's pipe directory (each pipe's record, <file>.lock, and the
        sockets of instances that a killed server left, <file>.<number>),
        once every program has ended: each run's names are its own, and no
        later start would take them over."""
        if self.runner or os.name != "posix":
            return  # Wine's pipes leave no files of ours
        directory = pipe_directory(os.geteuid())
        records = {pipe_file_name(pipe) + ".lock" for pipe in self.pipes}
        try:
            files = os.listdir(directory)
        except FileNotFoundError:
            return
        for file in files:
            if file in records or any(socket_number(file, pipe) is not None for pipe in self.pipes):
                try:
                    os.unlink(os.path.join(directory, file))
                except FileNotFoundError:
                    pass


def expect_success(run, lines, deadline):
    status = run.finish(deadline)
    if status != 0 or run.lines() != lines or run.errors():
        raise Failure(f"{run.describe()} ended with status {status}; expected status 0, standard output "
                      f"{lines} and nothing on standard error")


def expect_failure(run, lines, pattern, deadline):
    status = run.finish(deadline)
    if status != 1 or run.lines() != lines or not re.fullmatch(pattern, run.errors()):
        raise Failure(f"{run.describe()} ended with status {status}; expected status 1, standard output "
                      f"{lines}, and on standard error one line matching {pattern!r}")


# The attack: another user's connects, in a loop, to every listening
# socket of the pipe, <file>.<number> beside its record <file>.lock.
ATTACK = r"""
import glob, signal, socket, sys, time
prefix, seconds = sys.argv[1], float(sys.argv[2])
attempts = connected = 0
signal.signal(signal.SIGTERM, lambda *_: sys.exit(0))
try:
    end = time.monotonic() + seconds
    while time.monotonic() < end:
        for path in glob.glob(glob.escape(prefix) + "*"):
            if path.endswith(".lock") or path.endswith("~"):
                continue
            attempts += 1
            with socket.socket(socket.AF_UNIX, socket.SOCK_SEQPACKET) as s:
                s.setblocking(False)
                try:
                    s.connect(path)
                    connected += 1
                    if connected == 1:
                        print("connected", flush=True)
                except OSError:
                    pass
finally:
    print(attempts, connected, flush=True)
"""


def pipe_files_prefix(pipe):
    """Where the layer keeps the files of a pipe of this process's user, as
    <directory>/<file>. (with the record <file>.lock there)."""
    prefix = os.path.join(pipe_directory(os.geteuid()), pipe_file_name(pipe) + ".")
    if not os.path.exists(prefix + "lock"):
        raise Failure(f"the record of {pipe} is not in the user's pipe directory, {os.path.dirname(prefix)}")
    return prefix


def start_attack(pipe, seconds):
    setpriv = shutil.which("setpriv")
    if os.name != "posix" or os.geteuid() != 0 or not setpriv:
        raise Skip("the attack needs Linux, root and setpriv (util-linux), to run as another user")
    command = [setpriv, "--reuid=65534", "--regid=65534", "--clear-groups", "--inh-caps=+dac_override",
               "--ambient-caps=+dac_override", sys.executable, "-c", ATTACK, pipe_files_prefix(pipe), str(seconds)]
    return subprocess.Popen(command, stdin=subprocess.DEVNULL, stdout=subprocess.PIPE, stderr=subprocess.PIPE)


def clients_case(programs, count, attacked=False):
    pipe = programs.unique_pipe()
    server = programs.start_server(pipe, count)
    attack = start_attack(pipe, CLIENTS_DEADLINE / 2) if attacked else None
    # The clients start once the attack got through to the pipe's sockets.
    if attack and attack.stdout.readline() != b"connected\n":
        raise Failure(f"the attack never connected to the pipe: {attack.communicate()!r}")
    clients = [programs.start(programs.client, "--hold", pipe, str(i), stdin=True) for i in range(count)]
    wait_until(clients, lambda run: run.lines() == ["holding"], time.monotonic() + CLIENTS_DEADLINE,
               "holding their connections")
    if server.process.poll() is not None:
        raise Failure(f"{server.describe()} ended while its clients held their connections")
    for client in clients:
        client.close_input()
    deadline = time.monotonic() + CLIENTS_DEADLINE
    for client in clients:
        expect_success(client, ["holding"], deadline)
    summary = (f"served {count} of {count} clients, {count * REQUESTS_PER_CLIENT} requests, "
               f"at most {count} at once")
    expect_success(server, ["listening", summary], deadline)
    if attack:
        attack.terminate()
        out, err = attack.communicate(timeout=CLIENTS_DEADLINE)
        counts = out.split()
        if len(counts) != 2 or err:
            raise Failure(f"the attack ended with status {attack.returncode}: {out!r} {err!r}")
        print(f"served all {count} while another user tried {counts[0].decode()} connects, {counts[1].decode()} of them made")


def failures_case(programs):
    missing = programs.unique_pipe()
    line = r"pipe_client: {} {} failed: [^\n]+ \(error {}\)\n"
    expect_failure(programs.start(programs.client, missing), [], line.format("opening", re.escape(missing), 2),
                   time.monotonic() + START_DEADLINE)

    # The server goes while its client holds the first answer: the
    # client's next request finds the pipe closed.
    pipe = programs.unique_pipe()
    server = programs.start_server(pipe, 1)
    client = programs.start(programs.client, "--hold", pipe, stdin=True)
    wait_until([client], lambda run: run.lines() == ["holding"], time.monotonic() + CLIENTS_DEADLINE,
               "holding its connection")
    server.kill()
    client.close_input()
    expect_failure(client, ["holding"], line.format("writing a request to", re.escape(pipe), 232),
                   time.monotonic() + CLIENTS_DEADLINE)


def main():
    parser = argparse.ArgumentParser(description=__doc__, formatter_class=argparse.RawDescriptionHelpFormatter)
    parser.add_argument("--server", required=True, help="the server program")
    parser.add_argument("--client", required=True, help="the client program")
    parser.add_argument("--runner", help="the command that runs them (Wine's), as one string")
    cases = parser.add_subparsers(dest="case", required=True)
    clients = cases.add_parser("clients", help="the server and many clients at once")
    clients.add_argument("--clients", type=int, default=32, help="how many clients (default 32)")
    clients.add_argument("--attacked", action="store_true",
                         help="while another user connects to the pipe's sockets in a loop (Linux, root)")
    cases.add_parser("failures", help="the clients' failure lines")
    options = parser.parse_args()

    programs = Programs(options)
    try:
        if options.case == "clients":
            clients_case(programs, options.clients, options.attacked)
        else:
            failures_case(programs)
    except Skip as skip:
        print(f"{sys.argv[0]}: {options.case}: skipped: {skip}")
        return 77
    except Failure as failure:
        print(f"{sys.argv[0]}: {options.case}: {failure}", file=sys.stderr)
        return 1
    finally:
        programs.kill_all()
        programs.remove_records()
    return 0


if __name__ == "__main__":
    sys.exit(main())
