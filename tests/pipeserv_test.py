"""What the Python test programs share: running the program, reading its
lines, its CPU ticks, and namespaces of the test's own.

A test program imports this module (the tests set PYTHONPATH to this
directory), adds its own options to common_arguments() and hands its tests
to run_tests(), which runs the one asked for. It moves a native run into
network and mount namespaces of its own first (see private_namespaces), so
that the program's pipe name, \\\\.\\pipe\\MyPipeServ, is the test's alone
even while another copy of the program runs on the machine.

A test raises Failure to fail (status 1, the reason on standard error) and
Skip when it cannot run here (status 77, the reason on standard output).
"""

import argparse
import atexit
import ctypes
import os
import re
import signal
import stat
import subprocess
import sys
import tempfile
import threading
import time

PIPE_NAME = r"\\.\pipe\MyPipeServ"
SKIP = 77

HANDLER_UNITS = ["read received", "\n", "data", "\n"] * 3
EXPECTED_LENGTH = len("hello\n") + sum(len(u) for u in HANDLER_UNITS)
WATCH_SECONDS = 2.0
SETTLE_SECONDS = 0.5


class Failure(Exception):
    pass


class Skip(Exception):
    pass


# ------------------------------------------------------------------- a run

class Run:
    """One started copy of the program, with its output collected: standard
    input is empty and standard output and error are pipes unless given (a
    file, or None to inherit), and further keywords go to Popen."""

    def __init__(self, command, stdin=subprocess.DEVNULL, stdout=subprocess.PIPE, stderr=subprocess.PIPE, **popen):
        self.command = command
        self.process = subprocess.Popen(command, stdin=stdin, stdout=stdout, stderr=stderr,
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

    def wait_for(self, done, deadline, poll=0.05):
        """Waits until done(stdout) holds, the process ends, or the deadline passes."""
        end = time.monotonic() + deadline
        while time.monotonic() < end:
            out, _ = self.output()
            if done(out) or self.process.poll() is not None:
                return
            time.sleep(poll)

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


# ------------------------------------------------------------ its output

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
    """True once the normal output is all there (not yet whether it is right)."""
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


def start_and_settle(args, extra=(), runner=None, **popen):
    """A copy of the program that has printed its normal output and still
    runs, run by runner (a command line the program's path ends) in place of
    args.runner if given. Further keywords go to Popen (umask=0, say)."""
    run = Run((args.runner if runner is None else runner) + [args.program] + list(extra), **popen)
    try:
        run.wait_for(lambda out: complete(out, args), args.deadline)
        if run.process.poll() is not None:
            run.stop()  # collects the rest of what it printed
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


# ------------------------------------------------------------ namespaces

CLONE_NEWNS = 0x00020000
CLONE_NEWUSER = 0x10000000
CLONE_NEWNET = 0x40000000
MS_NOSUID = 0x2
MS_NODEV = 0x4
MS_BIND = 0x1000
MS_REC = 0x4000
MS_PRIVATE = 0x40000
MNT_DETACH = 0x2

# The other user that tests run clients and attacks as (nobody).
OTHER_USER = 65534


def pipe_file_name(name=PIPE_NAME):
    """The name of a pipe's files: the pipe's name after the prefix,
    lower-cased, every byte but letters, digits, '-' and '_' as %XX."""
    base = name[len("\\\\.\\pipe\\"):].lower()
    return "".join(c if re.fullmatch(r"[a-z0-9_-]", c) else f"%{ord(c):02X}" for c in base)


def socket_number(file, name=PIPE_NAME):
    """The number of the pipe's listening socket that a file of the pipe
    directory is, <name>.<number> with the number in hexadecimal; None for
    any other file."""
    prefix = pipe_file_name(name) + "."
    rest = file[len(prefix):]
    return int(rest, 16) if file.startswith(prefix) and re.fullmatch(r"[0-9a-f]+", rest) else None


def listening_socket(directory, name=PIPE_NAME):
    """The socket of the pipe's instance that began to listen first, in the
    directory; None while no instance listens."""
    try:
        numbers = [n for n in (socket_number(f, name) for f in os.listdir(directory)) if n is not None]
    except OSError:
        return None
    return os.path.join(directory, f"{pipe_file_name(name)}.{min(numbers):x}") if numbers else None


def pipe_directory(uid):
    """Where the layer keeps the pipes of user uid: the first of its places
    that is the user's own. The runtime directory's winpipe, where
    /run/user/UID is the user's with mode 0700; .winpipe in the home
    directory of the user's entry in /etc/passwd, where that is the user's
    and no other user may write in it; /tmp/winpipe-UID."""
    try:
        st = os.lstat(f"/run/user/{uid}")
        if stat.S_ISDIR(st.st_mode) and st.st_uid == uid and stat.S_IMODE(st.st_mode) == 0o700:
            return f"/run/user/{uid}/winpipe"
    except OSError:
        pass
    home = home_directory(uid)
    if home:
        try:
            st = os.stat(home)
            if stat.S_ISDIR(st.st_mode) and st.st_uid == uid and not st.st_mode & 0o022:
                return os.path.join(home, ".winpipe")
        except OSError:
            pass
    return f"/tmp/winpipe-{uid}"


def home_directory(uid):
    """The home directory of uid's entry in /etc/passwd, or None."""
    with open("/etc/passwd") as passwd:
        for line in passwd:
            fields = line.rstrip("\n").split(":")
            if len(fields) >= 7 and fields[2] == str(uid) and fields[5].startswith("/"):
                return fields[5]
    return None


def private_namespaces(homes=None):
    """Moves this process, and so every program it starts, into a network
    namespace and a mount namespace of its own, where the pipe directories
    of the users that the tests run as are the test's own and nothing else
    of the machine is hidden.

    homes maps each user to whether it has a home directory: by default our
    user, and as root also the other user, both with one. In the namespace
    /etc/passwd is a copy in which each of them has its home (if any) in a
    fresh directory of the test's own, so that the layer keeps their pipes
    there; a user's runtime directory, where the layer would use it instead,
    gets an empty tmpfs on its winpipe. A user without a home keeps its pipes
    in /tmp/winpipe-UID, which is not made private. Root does it directly;
    another user inside a user namespace that maps only its own user and
    group, so that it stays who it is. Raises Skip with the reason when the
    kernel refuses."""
    libc = ctypes.CDLL(None, use_errno=True)

    def call(what, result):
        if result != 0:
            number = ctypes.get_errno()
            raise Skip(f"the test cannot have namespaces of its own, so the program's pipe name would be shared "
                       f"with the rest of the machine: {what}: {os.strerror(number)} [errno {number}]")

    uid, gid = os.geteuid(), os.getegid()
    if homes is None:
        homes = {uid: True, OTHER_USER: True} if uid == 0 else {uid: True}
    if uid == 0:
        call("unshare(CLONE_NEWNET | CLONE_NEWNS)", libc.unshare(CLONE_NEWNET | CLONE_NEWNS))
    else:
        call("unshare(CLONE_NEWUSER | CLONE_NEWNET | CLONE_NEWNS)",
             libc.unshare(CLONE_NEWUSER | CLONE_NEWNET | CLONE_NEWNS))
        try:
            for name, text in (("setgroups", "deny"), ("uid_map", f"{uid} {uid} 1"), ("gid_map", f"{gid} {gid} 1")):
                with open(f"/proc/self/{name}", "w") as f:
                    f.write(text)
        except OSError as e:
            raise Skip(f"the test cannot have namespaces of its own, so the program's pipe name would be shared "
                       f"with the rest of the machine: writing /proc/self/{name}: {e.strerror} [errno {e.errno}]")
    # Nothing mounted here reaches the rest of the machine.
    call("making / private", libc.mount(b"none", b"/", None, MS_REC | MS_PRIVATE, None))

    # The homes, in a tmpfs on a directory made for it, which goes when the
    # test ends.
    sandbox = tempfile.mkdtemp(prefix="winpipe-test-")
    def remove_sandbox():
        libc.umount2(sandbox.encode(), MNT_DETACH)
        try:
            os.rmdir(sandbox)
        except OSError as e:
            print(f"the test's directory {sandbox} stays: {e.strerror}", file=sys.stderr)
    atexit.register(remove_sandbox)
    call(f"mounting a tmpfs on {sandbox}",
         libc.mount(b"tmpfs", sandbox.encode(), b"tmpfs", MS_NOSUID | MS_NODEV, b"mode=0711"))
    with open("/etc/passwd") as passwd:
        entries = [line.rstrip("\n").split(":") for line in passwd if line.count(":") >= 6]
    for user, has_home in homes.items():
        home = os.path.join(sandbox, f"home-{user}") if has_home else "/nonexistent"
        if has_home:
            os.mkdir(home, 0o700)
            if uid == 0:
                os.chown(home, user, user)
        entry = next((e for e in entries if e[2] == str(user)), None)
        if entry is None:
            entry = [f"user{user}", "x", str(user), str(user), "", "", "/bin/sh"]
            entries.append(entry)
        entry[5] = home
    copy = os.path.join(sandbox, "passwd")
    with open(copy, "w") as f:
        f.write("".join(":".join(e) + "\n" for e in entries))
    os.chmod(copy, 0o644)
    call("putting a copy of /etc/passwd in its place",
         libc.mount(copy.encode(), b"/etc/passwd", None, MS_BIND, None))

    for user in homes:
        directory = pipe_directory(user)
        if not directory.startswith("/run/user/"):
            continue
        if not os.path.isdir(directory):
            os.mkdir(directory, 0o700)
            if uid == 0:
                os.chown(directory, user, user)
        options = f"mode=0700,uid={user},gid={user}" if uid == 0 else "mode=0700"
        call(f"mounting a tmpfs on {directory}",
             libc.mount(b"tmpfs", directory.encode(), b"tmpfs", MS_NOSUID | MS_NODEV, options.encode()))


# ------------------------------------------------------------------ main

def common_arguments(description):
    """A parser with what every test program takes: the test, the program,
    how to run it and what its lines look like."""
    parser = argparse.ArgumentParser(description=description,
                                     formatter_class=argparse.RawDescriptionHelpFormatter)
    parser.add_argument("test")
    parser.add_argument("program")
    parser.add_argument("--runner", default="", help="command that runs the program, e.g. a Wine wrapper")
    parser.add_argument("--digits", type=int, default=16, help="hexadecimal digits of a handle line")
    parser.add_argument("--crlf", action="store_true", help="lines may end in CR LF")
    parser.add_argument("--deadline", type=float, default=60.0, help="seconds before a step counts as hung")
    # A sanitizer's own background thread may wake while the program waits.
    parser.add_argument("--cpu-ticks", type=int, default=int(os.environ.get("PIPESERV_ALLOWED_CPU_TICKS", "0")),
                        help="clock ticks allowed while the program waits")
    return parser


def run_tests(parser, tests, argv=None, isolate=True):
    """Parses the arguments (everything after "--" goes to the program, as
    args.args), runs tests[args.test](args) and gives the exit status.

    A native run goes into namespaces of its own first. Under a runner
    (Wine) it stays: the pipe's name then lives in the Wine prefix's server,
    which the runner gives each build tree of its own. Tests that make
    namespaces of their own are run with isolate=False."""
    argv = sys.argv[1:] if argv is None else argv
    program_args = argv[argv.index("--") + 1:] if "--" in argv else []
    args = parser.parse_args(argv[:argv.index("--")] if "--" in argv else argv)
    if args.test not in tests:
        parser.error(f"unknown test {args.test!r}; one of {', '.join(tests)}")
    args.args = program_args
    args.runner = args.runner.split() if args.runner else []
    command = " ".join(args.runner + [args.program] + args.args)
    try:
        if not args.runner and isolate:
            private_namespaces()
        said = tests[args.test](args)
    except Skip as reason:
        print(f"SKIP: {args.test}: {reason}")
        return SKIP
    except Failure as failure:
        print(f"FAIL: {args.test}: {failure}", file=sys.stderr)
        return 1
    print(f"ok: {args.test} {command}" + (f": {said}" if said else ""))
    return 0
