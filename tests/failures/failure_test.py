#!/usr/bin/env python3
"""Makes the program fail in the ways it can fail from outside, and checks
that every failure ends it with its one line on standard error and status 1,
saying what to do where the cause is outside; without standard error it
runs normally.

  failure_test.py TEST PROGRAM [--runner CMD] [--digits N] [--crlf] [--deadline S]
                  [--sanitizer address|thread] [--allocation-library LIB]

The line: "pipeserv: STEP \\\\.\\pipe\\MyPipeServ failed: MESSAGE (error CODE)".

A test is a function of this file, named after it without its prefix
(case_stdout_closed is stdout_closed); tests/failures/CMakeLists.txt makes a
ctest of each function it finds here.

Cases of one run each (case_): the descriptor limit that leaves the event
loop's reactor short; the filesystem of the user's pipe directory full and
read-only; standard output closed at start (a line), standard error closed
(a normal run), both (status 1, with nowhere to say why); standard output on /dev/full; standard output a pipe whose
reader is gone, with SIGPIPE ignored (a line) and at its default (the
signal ends the program, as any Unix tool; under Wine there is no SIGPIPE
and the write fails).

Sweeps, many runs each (sweep_): every descriptor limit from the one above
up to the first that lets the program run; address-space limits from the
least that loads the program up to the first that lets it run, finely just
above the least, where the heap cannot grow; every single allocation of a
normal run made to fail in turn (a preloaded library, --allocation-library,
in a dynamically linked build of the program, --allocation-program, since
nothing can be preloaded into the static one);
a regular file as standard output that cannot grow past N bytes, for every N
short of the whole output, so that each line fails in turn, on either
thread. A run of a sweep either fails with the line or runs normally.

Native runs go into network and mount namespaces of their own when this
runs as root, so that a copy of the program running on the machine does not
make the pipe busy. Limits of a Linux process, the preloaded library and the
file-size limit do not apply to the Windows program under Wine; a sanitized
build's shadow memory needs more address space than the limits leave, and it
brings its own allocator; UndefinedBehaviorSanitizer (with AddressSanitizer
here) needs descriptors of its own to check an object's type. Those cases
exit with 77 after saying why.
"""

import ctypes
import os
import re
import resource
import signal
import subprocess
import sys
import tempfile
import time

import pipeserv_test as scenario
from pipeserv_test import SKIP, Failure, Skip
LINE = re.compile(r"pipeserv: (?P<step>[a-z][a-z ]*[a-z]) " + re.escape(scenario.PIPE_NAME)
                  + r" failed: (?P<message>\S.*) \(error (?P<code>-?\d+)\)")

EVENT_LOOP = "creating the event loop for"
OUTPUT = "writing to standard output for"
MEMORY = "allocating memory for"
WRITER_THREAD = "starting the writer thread for"
LOOP_THREAD = "starting the event loop thread for"
# The steps after the event loop's creation that take descriptors.
PIPE_STEPS = {"creating the server end of", "registering the server end of", "opening the client end of",
              "reading from", "writing the message to", "running the event loop for"}

# The C runtime's errno values, as the program gives them for output and
# memory: the same numbers on Linux and in Windows' C runtime.
EBADF, ENOMEM, EINVAL, EFBIG, ENOSPC, EPIPE, EMFILE = 9, 12, 22, 27, 28, 32, 24

STACK_BYTES = 8 << 20   # each thread's stack, which the address-space sweep runs into
SETTLE_SECONDS = 0.5    # after a run's last line, for what the program does right after it


# Measured: started with descriptor 1 closed, Wine has opened its working
# directory there before the program runs (so a write fails, and the case
# holds); with 1 and 2 closed, 2 is the socket to its server.
WINE_FILLS_CLOSED_DESCRIPTORS = ("Wine puts descriptors of its own in the place of closed ones before the "
                                 "program starts, with standard error closed its server's socket")


def start(args, program=None, **popen):
    """A copy of the program; keywords as for pipeserv_test.Run."""
    return scenario.Run(args.runner + [program or args.program], **popen)


def limits(**values):
    """A child's set-up that sets resource limits: nofile, as, stack, fsize."""
    def set_limits():
        for name, value in values.items():
            resource.setrlimit(getattr(resource, "RLIMIT_" + name.upper()), (value, value))
        if "fsize" in values:
            signal.signal(signal.SIGXFSZ, signal.SIG_IGN)  # a write past the limit fails instead
    return set_limits


def outcome(run, args, stop=True):
    """Waits for the run to end or to print its whole normal output.

    Returns ("line", match) for a run that ended with status 1 and one line
    in the program's form on standard error, ("normal", None) for one that
    printed its normal output and still runs; anything else is a Failure.
    The run is stopped in every case, but for a normal one when stop is
    False."""
    end = time.monotonic() + args.deadline
    try:
        while run.process.poll() is None and time.monotonic() < end:
            if scenario.complete(run.output()[0], args):
                time.sleep(SETTLE_SECONDS)
                break
            time.sleep(0.01)
        running = run.process.poll() is None
        if running:
            if not scenario.complete(run.output()[0], args):
                raise Failure(f"still running after {args.deadline:g} s without its normal output: "
                              f"{run.output()!r}")
            scenario.check_normal_output(run, args)
    except BaseException:
        run.stop()
        raise
    if running:
        if stop:
            run.stop()
        return "normal", None
    run.stop()
    return "line", failure_line(run, args)


def failure_line(run, args):
    out, err = (scenario.normalize(text, args.crlf) for text in run.output())
    status = run.process.returncode
    if status != 1:
        raise Failure(f"ended with status {status}, not 1: stdout {out!r} stderr {err!r}")
    lines = err.split("\n")
    if len(lines) != 2 or lines[1]:
        raise Failure(f"expected one line on standard error, got {err!r}")
    match = LINE.fullmatch(lines[0])
    if not match:
        raise Failure(f"the line is not in the program's form (step, pipe, message, code): {lines[0]!r}")
    return match


# What the line says to do about a cause outside the program, by the errno
# of a step that gives one (standard output, memory, the event loop): a few
# words of each remedy.
REMEDIES = {EBADF: "standard output open", ENOMEM: "ulimit -v", EFBIG: "ulimit -f", ENOSPC: "make room",
            EPIPE: "keep the reader", EINVAL: "keep the reader", EMFILE: "ulimit -n"}


def check_remedy(match, code):
    if REMEDIES[code] not in match["message"]:
        raise Failure(f"the line does not say what to do ({REMEDIES[code]!r}): {match.group(0)!r}")


def expect_line(run, args, step, code):
    """The run ended with the line of this step and code, and its remedy."""
    kind, match = outcome(run, args)
    if kind != "line":
        raise Failure(f"ran normally; expected it to fail {step!r}")
    if match["step"] != step or int(match["code"]) != code:
        raise Failure(f"expected step {step!r} with error {code}, got {match.group(0)!r}")
    if step in (OUTPUT, MEMORY, EVENT_LOOP):
        check_remedy(match, code)
    return match


def ended(run, args):
    """The status of a run that must end by itself."""
    try:
        return run.process.wait(timeout=args.deadline)
    except subprocess.TimeoutExpired:
        raise Failure(f"still running after {args.deadline:g} s") from None
    finally:
        run.stop()


def native_only(args, why):
    if args.runner:
        raise Skip(why)


def unsanitized_native(args, what):
    native_only(args, f"{what} of a Linux process do not reach the Windows program under Wine")
    if args.sanitizer:
        raise Skip(f"{what}: a sanitized build reserves shadow memory and has its own allocator")


def descriptor_limits(args):
    native_only(args, "a descriptor limit of a Linux process does not reach the Windows program under Wine")
    if args.sanitizer == "address":
        raise Skip("UndefinedBehaviorSanitizer opens pipes to check an object's type, and without "
                   "descriptors reports false errors")


def windows(args):
    return bool(args.runner)


# Cases of one run each.

def case_loop_descriptors(args):
    """Four descriptors: the three standard ones and one more, so the
    reactor's first (its interrupter) is made and its epoll is not."""
    descriptor_limits(args)
    run = start(args, preexec_fn=limits(nofile=4))
    expect_line(run, args, EVENT_LOOP, EMFILE)


def case_stdout_closed(args):
    run = start(args, stdout=None, preexec_fn=lambda: os.close(1))
    expect_line(run, args, OUTPUT, EBADF)


def case_stderr_closed(args):
    """Only failure lines would be lost: the program runs normally, with
    /dev/null on standard error's descriptor, which the loop or the pipe
    would otherwise be given."""
    native_only(args, WINE_FILLS_CLOSED_DESCRIPTORS)
    run = start(args, stderr=None, preexec_fn=lambda: os.close(2))
    kind, _ = outcome(run, args, stop=False)
    try:
        if kind != "normal":
            raise Failure("ended with its failure line")
        descriptor = os.readlink(f"/proc/{run.process.pid}/fd/2")
        if descriptor != "/dev/null":
            raise Failure(f"standard error's descriptor is {descriptor!r}, not /dev/null")
    finally:
        run.stop()


def case_both_closed(args):
    native_only(args, WINE_FILLS_CLOSED_DESCRIPTORS)
    run = start(args, stdout=None, stderr=None, preexec_fn=lambda: (os.close(1), os.close(2)))
    status = ended(run, args)
    if status != 1:
        raise Failure(f"ended with status {status}, not 1")


def case_stdout_full(args):
    with open("/dev/full", "wb") as full:
        run = start(args, stdout=full)
    expect_line(run, args, OUTPUT, ENOSPC)


def reader_gone(args, **popen):
    """A copy whose standard output is a pipe whose reader is gone."""
    read_end, write_end = os.pipe()
    os.close(read_end)
    try:
        return start(args, stdout=write_end, **popen)
    finally:
        os.close(write_end)


def case_reader_gone_sigpipe_ignored(args):
    run = reader_gone(args, preexec_fn=lambda: signal.signal(signal.SIGPIPE, signal.SIG_IGN))
    # Windows' C runtime gives EINVAL for the pipe being closed.
    expect_line(run, args, OUTPUT, EINVAL if windows(args) else EPIPE)


def case_reader_gone_sigpipe_default(args):
    run = reader_gone(args)
    if windows(args):
        expect_line(run, args, OUTPUT, EINVAL)
        return
    status = ended(run, args)
    _, err = run.output()
    if status != -signal.SIGPIPE or err:
        raise Failure(f"expected the end by SIGPIPE and nothing on standard error, got status {status}, {err!r}")


# The filesystem of the user's pipe directory cannot take it: full (a
# tmpfs with no inode left over the user's home) or mounted read-only. The
# line names the directory and what to do, with a code of the layer's own
# (bit 29 set).
PIPE_DIRECTORY_FULL = "is full: free space or inodes on it"
PIPE_DIRECTORY_READ_ONLY = "is mounted read-only: mount it read-write"


def pipe_directory_filesystem(args, options, said):
    native_only(args, "the filesystem under a Linux user's pipe directory does not reach Wine's pipes")
    home = scenario.home_directory(os.geteuid())
    if scenario.pipe_directory(os.geteuid()) != os.path.join(home or "", ".winpipe"):
        raise Skip("the user's pipes are not kept in its home here, which the test would mount over")
    libc = ctypes.CDLL(None, use_errno=True)
    flags, data = options
    if libc.mount(b"tmpfs", home.encode(), b"tmpfs", flags, data) != 0:
        number = ctypes.get_errno()
        raise Skip(f"cannot mount a tmpfs on the home {home}: {os.strerror(number)} [errno {number}]")
    try:
        kind, match = outcome(start(args), args)
    finally:
        libc.umount2(home.encode(), 2)
    wanted = f"The filesystem of the pipe directory {os.path.join(home, '.winpipe')} {said}"
    if (kind != "line" or match["step"] != "creating the server end of" or wanted not in match["message"]
            or int(match["code"]) & 0xF0000000 != 0x20000000):
        raise Failure(f"expected the server end's creation to fail saying {wanted!r} with a code of the layer's "
                      f"own, got {match.group(0) if match else kind!r}")


def case_pipe_directory_full(args):
    pipe_directory_filesystem(args, (0, b"nr_inodes=1,mode=0700"), PIPE_DIRECTORY_FULL)


def case_pipe_directory_read_only(args):
    pipe_directory_filesystem(args, (1, b"mode=0700"), PIPE_DIRECTORY_READ_ONLY)  # MS_RDONLY


def case_no_proc(args):
    """Without /proc, through which the layer reaches the pipe directory it
    holds, the server end cannot be made: the line says so and how to mend
    it, with a code of the layer's own."""
    native_only(args, "Wine's pipes do not go through the Linux /proc")
    if args.sanitizer:
        raise Skip("a sanitizer's run-time library reads /proc, and writes its warnings on standard error")
    libc = ctypes.CDLL(None, use_errno=True)
    if libc.mount(b"tmpfs", b"/proc", b"tmpfs", 0, b"mode=0555") != 0:
        number = ctypes.get_errno()
        raise Skip(f"cannot mount a tmpfs over /proc: {os.strerror(number)} [errno {number}]")
    try:
        kind, match = outcome(start(args), args)
    finally:
        libc.umount2(b"/proc", 2)
    wanted = "is reached through /proc/self/fd, and /proc is not mounted: mount it (mount -t proc proc /proc)"
    if (kind != "line" or match["step"] != "creating the server end of" or wanted not in match["message"]
            or int(match["code"]) & 0xF0000000 != 0x20000000):
        raise Failure(f"expected the server end's creation to fail saying {wanted!r} with a code of the layer's "
                      f"own, got {match.group(0) if match else kind!r}")


# Sweeps.

def sweep_descriptors(args):
    """From five descriptors up: the loop is made, and a later step runs
    short, until one limit lets the program run."""
    descriptor_limits(args)
    failed = []
    for count in range(5, 65):
        kind, match = outcome(start(args, preexec_fn=limits(nofile=count)), args)
        if kind == "normal":
            break
        if match["step"] not in PIPE_STEPS:
            raise Failure(f"with {count} descriptors: {match.group(0)!r} is not a step that opens the pipe")
        failed.append(match["step"])
    else:
        raise Failure("the program did not run with up to 64 descriptors")
    if not failed:
        raise Failure("no step after the event loop's creation failed for want of descriptors")
    print(f"descriptors {count}: runs; fewer failed at {sorted(set(failed))}")


def sweep_address_space(args):
    """Address-space limits up to the first at which the program runs: each
    thread's stack does not fit in turn, and just above the least limit that
    loads the program its heap cannot grow. A limit that leaves the dynamic
    loader short ends the run before any of the program's code runs."""
    unsanitized_native(args, "address-space limits")
    seen = set()
    loaded = []  # the limits at which some of the program's code ran

    def attempt(kib):
        run = start(args, preexec_fn=limits(**{"as": kib << 10, "stack": STACK_BYTES}))
        try:
            kind, match = outcome_or_loader(run, args, below_every_load=not loaded or kib < min(loaded))
        except Failure as failure:
            raise Failure(f"with {kib} KiB: {failure}") from None
        if kind != "loader":
            loaded.append(kib)
        if kind == "line":
            seen.add(match["step"])
        return kind

    coarse = 256
    kib, last_loader = 1024, 1024
    while (kind := attempt(kib)) != "normal":
        if kind == "loader":
            last_loader = kib
        kib += coarse
        if kib > 1 << 20:
            raise Failure("the program did not run with up to 1 GiB of address space")
    for fine in range(last_loader, last_loader + coarse, 4):
        attempt(fine)
    # Memory that runs out is made certain by the allocation sweep; here the
    # heap may always find room before a thread's stack does not.
    for step in (WRITER_THREAD, LOOP_THREAD):
        if step not in seen:
            raise Failure(f"no address-space limit made {step!r} fail; the failing steps were {sorted(seen)}")
    print(f"address space {kib} KiB: runs; less failed at {sorted(seen)}")


def outcome_or_loader(run, args, below_every_load):
    """outcome(), and ("loader", None) for a run that could not be loaded for
    want of address space, before any of the program's code runs: the
    dynamic loader's status 127 and its message, or, for the static program,
    the kernel's SIGSEGV when execve runs out of memory past its point of no
    return, silent, and only below every limit at which the program ran."""
    try:
        return outcome(run, args)
    except Failure:
        out, err = run.output()
        if run.process.returncode == 127 and not LINE.match(err):
            return "loader", None
        if run.process.returncode == -signal.SIGSEGV and not out and not err and below_every_load:
            return "loader", None
        raise


def sweep_allocations(args):
    """Every allocation of a normal run, up to its last line and a little
    after, made to fail in turn."""
    unsanitized_native(args, "failing allocations")
    if not args.allocation_library or not args.allocation_program:
        raise Failure("--allocation-library and --allocation-program are needed")
    with tempfile.NamedTemporaryFile(prefix="pipeserv-allocations-") as counter:
        counter.write(bytes(8))
        counter.flush()
        env = dict(os.environ, LD_PRELOAD=args.allocation_library, PIPESERV_ALLOCATION_COUNT=counter.name)
        kind, _ = outcome(start(args, args.allocation_program, env=env), args)
        if kind != "normal":
            raise Failure("the program did not run normally with the allocation counter preloaded")
        counter.seek(0)
        total = int.from_bytes(counter.read(8), sys.byteorder)
    if total == 0:
        raise Failure("the preloaded library counted no allocation")
    failed = 0
    for n in range(1, total + 1):
        env = dict(os.environ, LD_PRELOAD=args.allocation_library, PIPESERV_FAIL_ALLOCATION=str(n))
        try:
            kind, match = outcome(start(args, args.allocation_program, env=env), args)
        except Failure as failure:
            raise Failure(f"allocation {n} of {total} failing: {failure}") from None
        if kind == "line":
            failed += 1
            if match["step"] == MEMORY:
                if int(match["code"]) != ENOMEM:
                    raise Failure(f"allocation {n}: memory running out given as {match.group(0)!r}")
                check_remedy(match, ENOMEM)
    if failed == 0:
        raise Failure(f"none of {total} failing allocations ended the program")
    print(f"{total} allocations: {failed} ended the program with its line, the others were done without")


# The most bytes the layer writes into the record of a new pipe name with
# one instance.
RECORD_SIZE = 128


def sweep_output_file_size(args):
    """Standard output a regular file that cannot grow past N bytes, for
    every N short of the whole normal output: the write of whichever line
    crosses N fails, in the main thread or the loop's, and that ends the
    program with one line, also when both threads' lines fail together."""
    native_only(args, "a file-size limit of a Linux process would reach Wine's own files")
    for size in range(0, 4096):
        with tempfile.TemporaryFile() as out:
            run = start(args, stdout=out, preexec_fn=limits(fsize=size))

            def written():
                # pread: the program writes at the file's shared offset.
                return scenario.normalize(os.pread(out.fileno(), 1 << 16, 0).decode("ascii", "replace"), args.crlf)

            end = time.monotonic() + args.deadline
            try:
                while run.process.poll() is None and time.monotonic() < end:
                    if scenario.complete(written(), args):
                        time.sleep(SETTLE_SECONDS)
                        break
                    time.sleep(0.01)
                running = run.process.poll() is None
            finally:
                run.stop()
            text = written()
            if running:
                if not scenario.complete(text, args):
                    raise Failure(f"{size} bytes: still running after {args.deadline:g} s with {text!r} written")
                print(f"{size} bytes: runs; every smaller file failed with the line")
                return
            try:
                match = failure_line(run, args)
            except Failure as failure:
                raise Failure(f"{size} bytes: {failure}") from None
            # The limit holds for every file the program writes: below the
            # size of its pipe's record, the layer cannot make that.
            if (size < RECORD_SIZE and match["step"] == "creating the server end of"
                    and "File too large" in match["message"]):
                continue
            if match["step"] != OUTPUT or int(match["code"]) != EFBIG:
                raise Failure(f"{size} bytes: expected {OUTPUT!r} with error {EFBIG}, got {match.group(0)!r}")
            check_remedy(match, EFBIG)
            if len(text) != size:
                raise Failure(f"{size} bytes: {len(text)} written before the failure")
    raise Failure("the program's output did not fit in 4095 bytes")


# Every case_ and sweep_ function, by its name without the prefix.
TESTS = {name.split("_", 1)[1]: test for name, test in list(globals().items())
         if name.startswith(("case_", "sweep_")) and callable(test)}


def main():
    parser = scenario.common_arguments(__doc__)
    parser.add_argument("--sanitizer", choices=["address", "thread"], help="the sanitizer the program is built with")
    parser.add_argument("--allocation-library", help="the library that makes one allocation fail")
    parser.add_argument("--allocation-program",
                        help="the program built from the same source but linked dynamically, which the library "
                             "can be preloaded into")
    return scenario.run_tests(parser, TESTS)

if __name__ == "__main__":
    sys.exit(main())
