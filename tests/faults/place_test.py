#!/usr/bin/env python3
"""Another user's objects where the layer looks for a user's pipe directory,
and what the program does then.

  place_test.py planted PROGRAM [--runs N] [--deadline S]
  place_test.py swap    PROGRAM [--runs N] [--deadline S]
  place_test.py swap-not-sticky PROGRAM [--runs N] [--deadline S]
  place_test.py umask   PROGRAM [--deadline S]
  place_test.py home-passed-over PROGRAM [--deadline S]

The program runs as a user made up for the test (a uid of its own, run
through setpriv), one with a home directory and one without, in the
namespaces of pipeserv_test, where the copy of /etc/passwd gives the first
a home of the test's own and the second none. The other user is nobody
(65534), a child process that drops to that user and makes its objects as
any local user can, in the machine's own /tmp.

planted: before the program starts, the other user has made
/tmp/winpipe-UID, the place of a user's pipes that has no home of its own,
as each kind of object in turn: a directory of mode 0700, 0755 and 1777, a
regular file, a symbolic link to a file of root's and to a directory of its
own, a fifo. The user with a home starts normally every time (--runs starts
a kind), and never looks there. The user without one fails with its one
line naming /tmp/winpipe-UID and what is wrong with it, status 1. Either
way the object is unchanged afterwards, nothing was made in it, and what a
link points to is unchanged.

swap: while the program of the user without a home starts, --runs times,
the other user swaps /tmp/winpipe-UID over and over between nothing, a
directory of its own and links to a file of root's and a directory of its
own. Each start either runs normally, in a directory of the user's own that
it made, or fails with the line naming the directory; nothing is ever made
in the other user's directory or changed through a link, and no start is
redirected into the other user's objects.

swap-not-sticky: the same, with root as the user without a home, and
/tmp a world-writable directory that is not sticky, as some machines have
it, where the other user may also rename or remove the user's own
directory: so that a /tmp of that kind may be mounted in the namespace, the
program is run through a descriptor opened before, from wherever the
checkout is. Each start runs normally or fails with its line, and nothing
is ever made in the other user's directories, or changed through its links
(root's own file keeps its mode).

umask: the user with a home starts the program with umask 0777; it runs
normally; killed and started again, also with umask 0777, it takes its name
over: the pipe's record and the directory have the modes that let the user
in whatever the umask.

home-passed-over: the user with a home, whose home is writable by its
group and then by others, starts while the other user holds
/tmp/winpipe-UID: the line names that directory and says why the home was
passed over and how to mend it (chmod go-w); mended, the user starts.

Every copy this script starts is stopped by its process id before it
returns. A test that cannot run here exits with status 77 after saying why.
"""

import atexit
import ctypes
import errno
import os
import re
import shutil
import signal
import stat
import sys
import time

import pipeserv_test as shared
from pipeserv_test import PIPE_NAME, Failure, Skip

ERROR_LINE = re.compile(r"pipeserv: creating the server end of " + re.escape(PIPE_NAME)
                        + r" failed: The pipe directory (?P<path>\S+) (?P<fault>.*) \(error (?P<code>\d+)\)\n")

# The made-up users: a uid of this test process's own, so that tests run
# side by side never share one.
FIRST_USER = 0x60000000


def users():
    with_home = FIRST_USER + 2 * os.getpid()
    return with_home, with_home + 1


def prepare(args):
    """The namespaces, with the made-up users, and the command that runs the
    program as one of them."""
    if os.geteuid() != 0:
        raise Skip("running the program as other users needs root")
    setpriv = shutil.which("setpriv")
    if not setpriv:
        raise Skip("setpriv (util-linux) is not installed, so the program cannot run as another user")
    with_home, without_home = users()
    shared.private_namespaces({with_home: True, without_home: False, shared.OTHER_USER: True})
    for user in (with_home, without_home):
        probe = os.spawnv(os.P_WAIT, setpriv, [setpriv, f"--reuid={user}", f"--regid={user}", "--clear-groups",
                                               "/bin/sh", "-c", f'test -x "{args.program}"'])
        if probe != 0:
            raise Skip(f"another user cannot run {args.program}: a directory above it is closed to other users")
    return lambda user, umask=0o022: [setpriv, f"--reuid={user}", f"--regid={user}", "--clear-groups",
                                      "/bin/sh", "-c", f'umask {umask:o}; exec "$0"']


def other_user_process(action):
    """Starts action() in a child process of the other user (nobody); its
    process id. It ends with status 0 once action returns."""
    pid = os.fork()
    if pid == 0:
        status = 1
        try:
            os.setgroups([])
            os.setgid(shared.OTHER_USER)
            os.setuid(shared.OTHER_USER)
            action()
            status = 0
        except BaseException as e:
            print(f"as user {shared.OTHER_USER}: {e}", file=sys.stderr)
        os._exit(status)
    return pid


def as_other_user(action):
    """Runs action() as the other user; raises Failure if it fails."""
    _, status = os.waitpid(other_user_process(action), 0)
    if status != 0:
        raise Failure(f"the other user's step failed with status {status:#x}")


def snapshot(path):
    """What is at path, and for a directory what is in it, to compare."""
    try:
        st = os.lstat(path)
    except FileNotFoundError:
        return None
    inside = sorted(os.listdir(path)) if stat.S_ISDIR(st.st_mode) else None
    return st.st_ino, st.st_mode, st.st_uid, inside


class Bait:
    """What the other user's links point to: a file of root's, and a
    directory of the other user's own, both outside /tmp/winpipe-UID."""

    def __init__(self, sandbox):
        self.file = os.path.join(sandbox, "root-file")
        with open(self.file, "w") as f:
            f.write("root's\n")
        os.chmod(self.file, 0o644)
        self.directory = os.path.join(sandbox, "bait")
        os.mkdir(self.directory)
        os.chown(self.directory, shared.OTHER_USER, shared.OTHER_USER)
        os.chmod(self.directory, 0o777)

    def state(self):
        return snapshot(self.file), snapshot(self.directory)


def sandbox_of():
    return os.path.dirname(shared.home_directory(shared.OTHER_USER))


def planted_kinds(bait):
    def directory(mode):
        def make(path):
            os.mkdir(path)
            os.chmod(path, mode)
        return make

    def regular_file(path):
        with open(path, "w") as f:
            f.write("not a directory\n")

    return {
        "a directory of mode 0700": (directory(0o700), "belongs to user 65534"),
        "a directory of mode 0755": (directory(0o755), "belongs to user 65534"),
        "a directory of mode 1777": (directory(0o1777), "belongs to user 65534"),
        "a regular file": (regular_file, "is a regular file of user 65534"),
        "a link to a file of root's": (lambda path: os.symlink(bait.file, path), "is a symbolic link of user 65534"),
        "a link to a directory of its own": (lambda path: os.symlink(bait.directory, path),
                                             "is a symbolic link of user 65534"),
        "a fifo": (lambda path: os.mkfifo(path, 0o666), "is a fifo of user 65534"),
    }


def remove_planted(path):
    """Removes what the other user left at path (as root)."""
    st = os.lstat(path)
    if stat.S_ISDIR(st.st_mode):
        shutil.rmtree(path)
    else:
        os.unlink(path)


def expect_refused(run, path, said, what):
    """The run ended with the line that names path and says what is wrong."""
    try:
        run.process.wait(timeout=60)
    except Exception:
        raise Failure(f"{what}: still running, although {path} is not the user's own") from None
    run.stop()
    out, err = run.output()
    match = ERROR_LINE.fullmatch(err)
    if run.process.returncode != 1 or not match:
        raise Failure(f"{what}: expected status 1 and the line naming {path}, got status "
                      f"{run.process.returncode}, stderr {err!r}")
    if match["path"] != path or said not in match["fault"]:
        raise Failure(f"{what}: the line does not name {path} with {said!r}: {err!r}")
    if "give this user a home directory of its own" not in err:
        raise Failure(f"{what}: the line does not say what else would mend it: {err!r}")
    return match


def test_planted(args):
    command = prepare(args)
    with_home, without_home = users()
    bait = Bait(sandbox_of())
    started = refused = 0
    for kind, (make, said) in planted_kinds(bait).items():
        for user in (with_home, without_home):
            path = f"/tmp/winpipe-{user}"
            as_other_user(lambda: make(path))
            before, bait_before = snapshot(path), bait.state()
            try:
                for number in range(1, args.runs + 1):
                    what = f"user {user} start {number} with {path} planted as {kind}"
                    if user == with_home:
                        run = shared.start_and_settle(args, runner=command(user))
                        run.stop()
                        started += 1
                    else:
                        expect_refused(shared.Run(command(user) + [args.program]), path, said, what)
                        refused += 1
                    if snapshot(path) != before or bait.state() != bait_before:
                        raise Failure(f"{what}: the planted object or what it links to changed: "
                                      f"{before} {bait_before} became {snapshot(path)} {bait.state()}")
            finally:
                remove_planted(path)
    return (f"{len(planted_kinds(bait))} kinds of object planted by user {shared.OTHER_USER}: {started} starts of a "
            f"user with a home all normal, {refused} of a user without one each refused with its line; nothing "
            f"changed in or through them")


def swapper(path, bait):
    """The other user's loop: /tmp/winpipe-UID swapped between nothing, a
    directory of its own and links, until it is killed."""
    kinds = [lambda: os.mkdir(path, 0o777), lambda: os.symlink(bait.file, path),
             lambda: os.symlink(bait.directory, path)]
    n = 0
    while True:
        try:
            kinds[n % len(kinds)]()
        except OSError:
            pass  # the user's own directory is there
        n += 1
        try:
            if n % len(kinds) == 1:
                os.chmod(path, 0o777)
                os.rmdir(path)
            else:
                os.unlink(path)
        except OSError:
            pass


def test_swap(args):
    command = prepare(args)
    _, user = users()
    path = f"/tmp/winpipe-{user}"
    bait = Bait(sandbox_of())
    bait_before = bait.state()
    pid = other_user_process(lambda: swapper(path, bait))
    outcomes = {}
    try:
        for number in range(1, args.runs + 1):
            what = f"start {number} of {args.runs} while user {shared.OTHER_USER} swaps {path}"
            run = shared.Run(command(user) + [args.program])
            shared_complete = lambda out: shared.complete(out, args)
            run.wait_for(shared_complete, args.deadline)
            if run.process.poll() is None:
                try:
                    shared.check_normal_output(run, args)
                    own = os.lstat(path)
                    if not stat.S_ISDIR(own.st_mode) or own.st_uid != user:
                        raise Failure(f"{what}: it runs, but {path} is not its own directory")
                    if not stat.S_ISREG(os.lstat(os.path.join(path, "mypipeserv.lock")).st_mode):
                        raise Failure(f"{what}: it runs, but its pipe's record is not in {path}")
                finally:
                    run.stop()
                outcomes["normal"] = outcomes.get("normal", 0) + 1
                shutil.rmtree(path)  # the other user cannot, in a sticky /tmp
            else:
                match = expect_refused(run, path, "", what)
                outcomes[match["fault"].split(",")[0]] = outcomes.get(match["fault"].split(",")[0], 0) + 1
            if bait.state() != bait_before:
                raise Failure(f"{what}: something was made in or changed through the other user's objects: "
                              f"{bait_before} became {bait.state()}")
    finally:
        os.kill(pid, signal.SIGKILL)
        os.waitpid(pid, 0)
        if os.path.lexists(path):
            remove_planted(path)
    if not outcomes.get("normal"):
        raise Failure(f"no start of {args.runs} got its own directory: {outcomes}")
    return f"{args.runs} starts while user {shared.OTHER_USER} swapped {path}: " + ", ".join(
        f"{what}: {count}" for what, count in sorted(outcomes.items()))


ANY_LINE = re.compile(r"pipeserv: (?P<step>[a-z][a-z ]*[a-z]) " + re.escape(PIPE_NAME)
                      + r" failed: (?P<message>.*) \(error (?P<code>\d+)\)\n")


def unsticky_swapper(path, bait, evidence):
    """The other user's loop in a /tmp that is not sticky: the user's own
    directory renamed away, and the place swapped between nothing, a
    directory of its own and links. A directory of its own that is not empty
    when it would be removed (something was made in it) is kept as evidence."""
    n = 0
    while True:
        n += 1
        try:
            st = os.lstat(path)
            if stat.S_ISDIR(st.st_mode) and st.st_uid != shared.OTHER_USER:
                os.rename(path, f"{path}.taken-{n}")
        except OSError:
            pass
        step = n % 3
        try:
            if step == 0:
                os.mkdir(path, 0o777)
                os.chmod(path, 0o777)
            else:
                os.symlink(bait.file if step == 1 else bait.directory, path)
        except OSError:
            continue
        try:
            if step == 0:
                try:
                    os.rmdir(path)
                except OSError as e:
                    if e.errno == errno.ENOTEMPTY:
                        os.rename(path, os.path.join(evidence, f"found-{n}"))
            else:
                os.unlink(path)
        except OSError:
            pass


def test_swap_not_sticky(args):
    if os.geteuid() != 0:
        raise Skip("a /tmp of the test's own and another user need root")
    program = os.open(args.program, os.O_RDONLY)
    shared.private_namespaces({0: False, shared.OTHER_USER: True})
    sandbox = sandbox_of()
    bait = Bait(sandbox)
    evidence = os.path.join(sandbox, "evidence")
    os.mkdir(evidence, 0o777)
    os.chmod(evidence, 0o777)
    # The new /tmp holds the test's own directory (with the homes) as it is.
    libc = ctypes.CDLL(None, use_errno=True)
    held = os.open(sandbox, os.O_PATH)
    if libc.mount(b"tmpfs", b"/tmp", b"tmpfs", shared.MS_NOSUID | shared.MS_NODEV, b"mode=0777") != 0:
        number = ctypes.get_errno()
        raise Skip(f"cannot mount a /tmp that is not sticky: {os.strerror(number)} [errno {number}]")
    os.makedirs(sandbox)
    if libc.mount(f"/proc/self/fd/{held}".encode(), sandbox.encode(), None, shared.MS_BIND, None) != 0:
        number = ctypes.get_errno()
        raise Failure(f"cannot keep {sandbox} in the new /tmp: {os.strerror(number)} [errno {number}]")
    atexit.register(lambda: libc.umount2(b"/tmp", shared.MNT_DETACH))  # before the sandbox goes
    path = "/tmp/winpipe-0"
    bait_before = bait.state()
    pid = other_user_process(lambda: unsticky_swapper(path, bait, evidence))
    outcomes = {}
    try:
        for number in range(1, args.runs + 1):
            what = f"start {number} of {args.runs} while user {shared.OTHER_USER} swaps {path} in a /tmp not sticky"
            run = shared.Run([f"/proc/self/fd/{program}"], pass_fds=(program,))
            run.wait_for(lambda out: shared.complete(out, args), args.deadline)
            if run.process.poll() is None:
                try:
                    shared.check_normal_output(run, args)
                finally:
                    run.stop()
                outcome = "normal"
            else:
                run.stop()
                out, err = run.output()
                match = ANY_LINE.fullmatch(err)
                if run.process.returncode != 1 or not match:
                    raise Failure(f"{what}: neither ran normally nor failed with its line: status "
                                  f"{run.process.returncode}, stdout {out!r}, stderr {err!r}")
                # What failed is the directory, and the line says what of it.
                if f"pipe directory {path} " not in match["message"]:
                    raise Failure(f"{what}: the line does not name the pipe directory {path}: {err!r}")
                outcome = f"{match['step']}: {match['message'].split(':')[0]}"
            outcomes[outcome] = outcomes.get(outcome, 0) + 1
            if bait.state() != bait_before or os.listdir(evidence):
                raise Failure(f"{what}: something was made in or changed through the other user's objects: "
                              f"{bait_before} became {bait.state()}, evidence {os.listdir(evidence)}")
            for name in os.listdir("/tmp"):
                if name.startswith("winpipe-0.taken-"):
                    shutil.rmtree(os.path.join("/tmp", name))
            try:
                st = os.lstat(path)
                if stat.S_ISDIR(st.st_mode) and st.st_uid == 0:
                    shutil.rmtree(path, ignore_errors=True)
            except FileNotFoundError:
                pass
    finally:
        os.kill(pid, signal.SIGKILL)
        os.waitpid(pid, 0)
    if not outcomes.get("normal"):
        raise Failure(f"no start of {args.runs} ran: {outcomes}")
    return f"{args.runs} starts of root while user {shared.OTHER_USER} swapped {path} in a /tmp not sticky: " + \
        ", ".join(f"{what}: {count}" for what, count in sorted(outcomes.items()))


def test_home_passed_over(args):
    """A home that others may write in is passed over for /tmp, where the
    other user's directory refuses the start: the line says why the home
    was passed over and how to mend it."""
    command = prepare(args)
    user, _ = users()
    home = shared.home_directory(user)
    path = f"/tmp/winpipe-{user}"
    as_other_user(lambda: os.mkdir(path, 0o700))
    try:
        for mode, writer in ((0o775, "its group"), (0o757, "others")):
            os.chmod(home, mode)
            what = f"user {user} with its home {home} of mode {mode:04o}"
            match = expect_refused(shared.Run(command(user) + [args.program]), path, "belongs to user 65534", what)
            wanted = f"the home directory was passed over because {home} is writable by {writer}: chmod go-w {home}"
            if wanted not in match["fault"]:
                raise Failure(f"{what}: the line does not say {wanted!r}: {match.group(0)!r}")
        os.chmod(home, 0o755)
        run = shared.start_and_settle(args, runner=command(user))
        run.stop()
    finally:
        remove_planted(path)
    return f"a home writable by its group or others is named in the line with chmod go-w; mended, the user starts"


def test_umask(args):
    command = prepare(args)
    user, _ = users()
    directory = os.path.join(shared.home_directory(user), ".winpipe")
    for number in (1, 2):
        run = shared.start_and_settle(args, runner=command(user, umask=0o777))
        try:
            # The pipe's record; its instance listens no more once it has
            # taken the program's own client.
            modes = {name: stat.S_IMODE(os.lstat(os.path.join(directory, name)).st_mode)
                     for name in (".", "mypipeserv.lock")}
        finally:
            run.stop()  # by SIGKILL: the record stays for the next start
        if modes != {".": 0o700, "mypipeserv.lock": 0o600}:
            raise Failure(f"start {number} with umask 0777: modes {({k: oct(v) for k, v in modes.items()})}")
    return "started twice with umask 0777, the second taking over what the first left: modes 0700, 0600"


def main():
    parser = shared.common_arguments(__doc__)
    parser.add_argument("--runs", type=int, default=5, help="starts for each kind, or swapped starts")
    # These tests make their own namespaces, with the users they need.
    return shared.run_tests(parser, {"planted": test_planted, "swap": test_swap,
                                     "swap-not-sticky": test_swap_not_sticky, "umask": test_umask,
                                     "home-passed-over": test_home_passed_over}, isolate=False)


if __name__ == "__main__":
    sys.exit(main())
