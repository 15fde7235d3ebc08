#!/usr/bin/env python3
"""Runs the program's benchmarks and writes their figures as a Markdown table.

  run_bench.py --build DIR [--wine-program ARCH=EXE ...] [--wine-read-bench EXE]
               [--results FILE] [--plot FILE] [--readme FILE] [--quick] [--only FIGURES]

DIR holds pipeserv and, in DIR or DIR/bench, the programs of bench/. Each
row is the ratio of two sides measured in one run in turns: the median of
the per-round ratios, their least and greatest, and the target.
bench/README.md says what each row measures. As root it moves into
namespaces of its own, as the tests do, so that no other pipeserv holds the
pipe's name. A figure that cannot be measured says why; a missed target is
reported, never a failure.

Every side is started from a copy. Before measuring, every program it
starts (pipeserv, design_floor, floor_c, design_limit, minimal_asio,
read_bench, record_parts, and the Windows programs run under Wine) is
copied into one fresh directory in DIR, all on the same filesystem and all
the same way (shutil.copyfile, then fsync), and only the copies are
started; the directory goes when the run ends. A program started where the
linker wrote it starts slower than a copy of itself: here pipeserv took
7-9% (105-164 us) longer to its sixth line than its copy, design_floor 4-7%
(82-100 us), in turns, 200 and 300 rounds, so a ratio moved by some
0.03-0.04 with no change in the code, by which side's file was still cached
as the linker wrote it. The linker writes its output in small pieces, which
the kernel caches as single pages (508 of pipeserv's 644, read through
/proc/self/pagemap and /proc/kpageflags), where a copy written in one
stream is cached in large folios (2 single pages of 644), which a start
maps with less work. Copied alike, every side's file is cached alike. This
moves the memory figure too: a copy's large folios are mapped whole, so
more of each program's file is resident (after the sixth line, the
program's 1,776 KiB, the minimal Asio program's 1,504 KiB).

Instructions are counted with callgrind (valgrind --tool=callgrind), in
user space alone: what the kernel does in the system calls is not in a
count. perf cannot count them on this machine (`perf stat -e instructions
true` says <not supported>: a virtual machine without the hardware
counters). Beside each time row of the reading, instructions per message,
the writer's and the reader's together: read_bench --messages=N reads
exactly N messages of one side and size, and again 2N; the difference over
N is the cost of a message, without the run's fixed cost (the process's
start, Google Benchmark's, the pipe's set-up and end). The sides take
turns, INSTRUCTION_ROUNDS rounds of INSTRUCTION_MESSAGES messages (3 of
10,000 and 20,000, at every size; --quick: 1 of 2,000 and 4,000, at 16 B,
257 B and 64 KiB and the program's pieces); a row is the median ratio of
the rounds with the least and greatest. Under valgrind the threads run one
at a time, switched when one blocks (the writer when the socket is full)
or after a slice of its work, so a count moves by a few percent from round
to round with how many reads find their message waiting; it does not move
with the machine's load, as the time rows do. The start's row counts the
program from its exec until every thread waits after the sixth line (it is
then stopped with SIGINT, on which callgrind writes its count), its three
threads together, against design_floor counted the same way: callgrind runs
a static binary and its threads as any other, and the count stays within
1% from run to run. The kernel's part of a start (exec, page faults, the
threads' creation, the system calls), most of its time, is not in it.

read_bench is linked statically, as the program and the other programs
are: Google Benchmark is built from Debian's source package for it, and the
build checks every such program once linked (cmake/check-static.cmake).
"""

import argparse
import atexit
import datetime
import json
import os
import platform
import select
import shutil
import signal
import subprocess
import sys
import tempfile
import time
from statistics import median

import pipeserv_test  # tests/: bench.sh puts it on PYTHONPATH

ROOT = os.path.dirname(os.path.dirname(os.path.abspath(__file__)))
WINE_RUN = os.path.join(ROOT, "scripts", "wine-run.sh")
WAIT_SECONDS = 5.0
CLK_TCK = os.sysconf("SC_CLK_TCK")
WHOLE = 65536  # the buffer whole messages are read into
PROGRAM = (257, 128)  # the program's message and piece
FIGURES = ("start", "reading", "wine_reading", "memory", "waiting")
NOTES = []  # what the figures add below the table
BINARIES = ("pipeserv", "design_floor", "floor_c", "design_limit", "minimal_asio", "read_bench", "record_parts")
# Whole messages whose instructions per message have a target against
# Asio's socket; the other sizes' are reported.
INSTRUCTION_TARGET_SIZES = (16, 257, 65536)
INSTRUCTION_TARGET = 1.15
INSTRUCTION_ROUNDS = 3  # rounds of counts, and N, the messages of a count (and 2N)
INSTRUCTION_MESSAGES = 10000


class Unmeasured(Exception):
    """A figure that could not be measured, with the reason."""


# ---------------------------------------------------------------- processes

class Started:
    """A program started by the tests' runner with its standard output on a
    pipe of ours, read here as it comes, to know when a line came."""

    def __init__(self, command):
        r, w = os.pipe()
        self.started = time.perf_counter()
        try:
            self.run = pipeserv_test.Run(command, stdout=w)
        finally:
            os.close(w)
        self.pid, self.out, self.text = self.run.process.pid, r, b""

    def read_until(self, done, deadline=30.0):
        """Reads standard output until done(text): the seconds since the
        start. Raises Unmeasured, with the program stopped, if it never
        comes."""
        end = time.monotonic() + deadline
        while not done(self.text):
            left = end - time.monotonic()
            chunk = os.read(self.out, 65536) if left > 0 and select.select([self.out], [], [], left)[0] else b""
            if not chunk:
                self.stop()
                errors = self.run.output()[1].strip().splitlines()
                raise Unmeasured(f"{os.path.basename(self.run.command[-1])} did not start"
                                 + (f": {errors[-1]}" if errors else ""))
            self.text += chunk
        return time.perf_counter() - self.started

    def status_kib(self, field):
        with open(f"/proc/{self.pid}/status") as f:
            return next(int(line.split()[1]) for line in f if line.startswith(field + ":"))

    def threads(self):
        """For each thread alive now: (ns on a CPU, context switches)."""
        found = {}
        for tid in os.listdir(f"/proc/{self.pid}/task"):
            try:
                with open(f"/proc/{self.pid}/task/{tid}/schedstat") as f:
                    ns = int(f.read().split()[0])
                with open(f"/proc/{self.pid}/task/{tid}/status") as f:
                    found[tid] = (ns, sum(int(line.split()[1]) for line in f if "ctxt_switches:" in line))
            except (OSError, ValueError, IndexError):
                pass  # a thread that ended meanwhile
        return found

    def stop(self):
        if self.out is not None:
            self.run.stop()
            os.close(self.out)
            self.out = None


def copy_programs(programs, parent):
    """Copies each program, {name: path}, into one fresh directory in parent,
    all the same way: {name: the copy's path}, and the directory. See the
    docstring for why no side is started where the linker wrote it."""
    directory = tempfile.mkdtemp(prefix="bench-programs-", dir=parent)
    copies = {}
    for name, path in programs.items():
        copy = os.path.join(directory, name)
        shutil.copyfile(path, copy)
        os.chmod(copy, 0o755)
        fd = os.open(copy, os.O_RDONLY)
        try:
            os.fsync(fd)  # written back now, not while a side runs
        finally:
            os.close(fd)
        copies[name] = copy
    return copies, directory


def callgrind_command(out):
    if not shutil.which("valgrind"):
        raise Unmeasured("no valgrind to count instructions with (scripts/install-deps.sh installs it)")
    return ["valgrind", "--tool=callgrind", "-q", f"--callgrind-out-file={out}", "--dump-line=no"]


def callgrind_total(out, what):
    """The instructions callgrind counted into file out."""
    try:
        with open(out) as f:
            for line in f:
                if line.startswith("summary:"):
                    return int(line.split()[1])
    except (OSError, ValueError, IndexError) as e:
        raise Unmeasured(f"callgrind wrote no count for {what}: {e}")
    raise Unmeasured(f"callgrind wrote no count for {what} into {out}")


def all_threads_wait(pid):
    """True when every thread of pid sleeps."""
    try:
        states = []
        for tid in os.listdir(f"/proc/{pid}/task"):
            with open(f"/proc/{pid}/task/{tid}/stat") as f:
                states.append(f.read().rsplit(")", 1)[1].split()[0])
    except OSError:
        return False
    return bool(states) and all(state == "S" for state in states)


def count_start(program, scratch):
    """Instructions the program executes from its exec until every thread
    waits after its sixth line, all threads together, under callgrind."""
    out = os.path.join(scratch, "callgrind.out")
    run = Started(callgrind_command(out) + [program])
    try:
        run.read_until(sixth_handler_line, 120.0)
        end = time.monotonic() + 30.0
        asleep = 0
        while asleep < 3:  # three looks 20 ms apart
            if time.monotonic() > end:
                raise Unmeasured(f"{os.path.basename(program)} kept running after its sixth line under callgrind")
            asleep = asleep + 1 if all_threads_wait(run.pid) else 0
            time.sleep(0.02)
        os.killpg(run.pid, signal.SIGINT)  # callgrind writes its counts on the way out
        run.run.process.wait(timeout=60)
    finally:
        run.stop()
    try:
        return callgrind_total(out, os.path.basename(program))
    finally:
        if os.path.exists(out):
            os.unlink(out)


def count_messages(read_bench, key, messages, scratch):
    """Instructions of one run of read_bench reading exactly messages
    messages of one side, key = (side, message, piece), under callgrind."""
    side, message, piece = key
    out = os.path.join(scratch, "callgrind.out")
    command = callgrind_command(out) + [read_bench, f"--messages={messages}", "--benchmark_format=json",
                                        f"--benchmark_filter=^{side}/message:{message}/piece:{piece}/"]
    what = f"{side} reading {messages} messages of {size(message)} in {size(piece)} pieces"
    try:
        done = subprocess.run(command, stdin=subprocess.DEVNULL, capture_output=True, timeout=600)
    except subprocess.TimeoutExpired:
        raise Unmeasured(f"{what} under callgrind took more than 600 s")
    try:
        text = done.stdout.decode("utf-8", "replace")
        runs = json.loads(text[text.find("{"):])["benchmarks"] if "{" in text else []
        if done.returncode != 0 or len(runs) != 1 or runs[0].get("error_occurred") \
                or runs[0]["iterations"] != messages:
            err = done.stderr.decode("utf-8", "replace").strip().splitlines()
            why = runs[0].get("error_message") if len(runs) == 1 and runs[0].get("error_occurred") else \
                (err[-1] if err else f"status {done.returncode}, {len(runs)} runs")
            raise Unmeasured(f"{what} under callgrind failed: {why}")
        return callgrind_total(out, what)
    finally:
        if os.path.exists(out):
            os.unlink(out)


def instructions_per_message(read_bench, keys, messages, rounds, scratch):
    """{key: [instructions per message, each round]}: each count of
    2 * messages less the count of messages, over messages; the keys
    take turns within each round."""
    def per_message(key):
        once = count_messages(read_bench, key, messages, scratch)
        return (count_messages(read_bench, key, 2 * messages, scratch) - once) / messages
    return take_turns(rounds, {key: lambda key=key: per_message(key) for key in keys})


def sixth_handler_line(text):
    """True once the third "data" line is out. "hello" and its newline are
    written apart and may fall anywhere, so a "hello" already seen is taken
    to have its newline out too before the handler's last line counts."""
    text = text.replace(b"\r", b"")
    return text.count(b"data") >= 3 and text.count(b"\n") >= 2 + 6 + (b"hello" in text)


def take_turns(rounds, sides):
    """Runs every side once a round, the order rotated each round: each
    side's results, by name. sides: {name: fn}."""
    names = list(sides)
    results = {name: [] for name in names}
    for r in range(rounds):
        for turn in range(len(names)):
            name = names[(r + turn) % len(names)]
            results[name].append(sides[name]())
    return results


# --------------------------------------------------------------------- rows

def at_least(x):
    return f"≥ {x:g}×", lambda m: m >= x


def at_most(x):
    return f"≤ {x:g}×", lambda m: m <= x


REPORTED = ("reported", None)


def row(name, program, against, ours, theirs, target, digits=2):
    """A row of the table: the sides' results paired by round, the median
    of their ratios with the least and greatest, and the target met or
    missed by the median."""
    values = [p / a for p, a in zip(ours, theirs)]
    m = median(values)
    text, met = target
    verdict = "" if met is None else "met" if met(m) else "**missed**"
    return (f"| {name} | {program} | {against} | {m:.{digits}f}× ({min(values):.{digits}f}–{max(values):.{digits}f})"
            f" | {text} | {verdict} |")


def rate(r):
    return f"{r / 1e3:,.0f} k/s" if r >= 1e4 else f"{r:,.0f} /s"


def size(n):
    return f"{n // 1024} KiB" if n >= 1024 else f"{n} B"


def count(n):
    return f"{n:,.0f}"


def unmeasured_row(label, why):
    return f"| {label} | {why} | | | | |"


# ------------------------------------------------------------------ figures

def figure_start(bins, rounds, instruction_rounds, scratch):
    # The design in C with its pipe named by a file binds in the directory
    # where the program keeps its pipes.
    directory = pipeserv_test.pipe_directory(os.geteuid())
    os.makedirs(directory, mode=0o700, exist_ok=True)
    commands = {"pipeserv": [bins["pipeserv"]], "design_floor": [bins["design_floor"]],
                "design_floor_named": [bins["design_floor"], "--named", directory],
                "design_limit": [bins["design_limit"]], "floor_c": [bins["floor_c"]]}

    def timed(name):
        run = Started(commands[name])
        try:
            return run.read_until(sixth_handler_line) * 1e3
        finally:
            run.stop()

    anchors = {"design_floor": ("the design in C (`design_floor.c`)", at_most(1.15)),
               "design_limit": ("the design alone in C++ (`design_limit.cpp`)", at_most(1.05)),
               "design_floor_named": ("the design in C with its pipe named by a file (`design_floor.c --named`)",
                                      REPORTED),
               "floor_c": ("the work in C on one thread (`floor.c`)", REPORTED)}
    names = list(commands)
    for name in names:
        timed(name)  # once, into the page cache
    ms = take_turns(rounds, {name: lambda name=name: timed(name) for name in names})
    rows = [row(f"Start to sixth line, against {label}", f"{median(ms['pipeserv']):.2f} ms",
                f"{median(ms[side]):.2f} ms", ms["pipeserv"], ms[side], target)
            for side, (label, target) in anchors.items()]
    # What naming the pipe by a file costs the design in C alone.
    rows.append(row("Start to sixth line, the design in C with its pipe named by a file, against the design in C",
                    f"{median(ms['design_floor_named']):.2f} ms", f"{median(ms['design_floor']):.2f} ms",
                    ms["design_floor_named"], ms["design_floor"], REPORTED))
    label = "Start to sixth line, instructions (callgrind), against the design in C (`design_floor.c`)"
    try:
        counted = take_turns(instruction_rounds, {name: lambda name=name: count_start(bins[name], scratch)
                                                  for name in ("pipeserv", "design_floor")})
        rows.insert(1, row(label, count(median(counted["pipeserv"])), count(median(counted["design_floor"])),
                           counted["pipeserv"], counted["design_floor"], REPORTED))
    except Unmeasured as e:
        rows.insert(1, unmeasured_row(label, e))
    return rows


def run_read_bench(command, repetitions, min_time, timeout=900):
    """Runs read_bench: {(side, message, piece): [(messages/s, completions/s)
    of each repetition, by its index]}."""
    command = command + [f"--benchmark_repetitions={repetitions}", f"--benchmark_min_time={min_time}",
                         "--benchmark_enable_random_interleaving=true", "--benchmark_format=json"]
    try:
        done = subprocess.run(command, stdin=subprocess.DEVNULL, capture_output=True, timeout=timeout)
    except subprocess.TimeoutExpired:
        raise Unmeasured(f"read_bench took more than {timeout} s")
    text = done.stdout.decode("utf-8", "replace")
    if "{" not in text:
        err = done.stderr.decode("utf-8", "replace").strip().splitlines()
        raise Unmeasured(f"read_bench failed (status {done.returncode})" + (f": {err[-1]}" if err else ""))
    rates, errors = {}, []
    for b in json.loads(text[text.find("{"):])["benchmarks"]:
        if b.get("error_occurred"):
            errors.append(f"{b['name']}: {b.get('error_message')}")
        elif b["run_type"] == "iteration":
            key = (b["run_name"].split("/")[0], int(b["message"]), int(b["piece"]))
            rates.setdefault(key, {})[b["repetition_index"]] = (b["items_per_second"], b["completions"])
    if errors or not rates:
        raise Unmeasured("read_bench: " + (errors[0] if errors else "measured nothing"))
    return {key: [r[i] for i in sorted(r)] for key, r in rates.items()}


def figure_reading(bins, repetitions, min_time, plot_path, counting, scratch):
    # One run of read_bench for each message size, so that the sides'
    # repetitions paired by index come from the same stretch of time.
    listed = subprocess.run([bins["read_bench"], "--benchmark_list_tests=true"], capture_output=True, text=True)
    got = {}
    for message in dict.fromkeys(name.split("/")[1] for name in listed.stdout.split()):
        got.update(run_read_bench([bins["read_bench"], f"--benchmark_filter=/{message}/"], repetitions, min_time))

    def of(side, message, piece, which=0):  # 0: messages, 1: completions a second
        return [x[which] for x in got[(side, message, piece)]]

    sizes = sorted(m for side, m, p in got if side == "layer" and p == WHOLE)
    program = f"Reading {PROGRAM[0]} B in {PROGRAM[1]} B pieces"

    # Instructions per message, reader and writer together, of the sizes
    # counted (all in a full run), each beside its time row.
    counted_sizes = [m for m in sizes if counting["sizes"] is None or m in counting["sizes"]]
    keys = [(side, m, WHOLE) for m in counted_sizes for side in ("layer", "seqpacket")]
    keys += [("layer", *PROGRAM), ("ideal", *PROGRAM)]
    try:
        counts, uncounted = instructions_per_message(bins["read_bench"], keys, counting["messages"],
                                                     counting["rounds"], scratch), None
    except Unmeasured as e:
        counts, uncounted = {}, str(e)

    said = []  # why there are no counts, once

    def instruction_row(what, against, ours, theirs, target):
        label = f"{what}, instructions per message, reader and writer (callgrind), against {against}"
        if uncounted:
            said.append(uncounted)
            return [unmeasured_row(label, uncounted)] if len(said) == 1 else []
        if ours not in counts or theirs not in counts:
            return []
        return [row(label, count(median(counts[ours])), count(median(counts[theirs])), counts[ours], counts[theirs],
                    target)]

    rows = []
    for m in sizes:
        label = f"Reading whole {size(m)} messages, against Asio's seq_packet socket"
        rows.append(row(label, rate(median(of("layer", m, WHOLE))), rate(median(of("seqpacket", m, WHOLE))),
                        of("layer", m, WHOLE), of("seqpacket", m, WHOLE), at_least(0.98)))
        rows += instruction_row(f"Reading whole {size(m)} messages", "Asio's seq_packet socket",
                                ("layer", m, WHOLE), ("seqpacket", m, WHOLE),
                                at_most(INSTRUCTION_TARGET) if m in INSTRUCTION_TARGET_SIZES else REPORTED)
    for which, unit in ((0, "per message"), (1, "per completion")):
        ours, theirs = of("layer", *PROGRAM, which), of("seqpacket", PROGRAM[0], WHOLE, which)
        label = f"{program}, {unit}, against Asio's seq_packet socket reading it whole"
        rows.append(row(label, rate(median(ours)), rate(median(theirs)), ours, theirs, REPORTED))
        if which == 0:
            rows += instruction_row(program, "Asio's seq_packet socket reading it whole", ("layer", *PROGRAM),
                                    ("seqpacket", PROGRAM[0], WHOLE), REPORTED)
    # The cost of a piece is the inverse of the rate of completions.
    ours, ideal = of("layer", *PROGRAM, 1), of("ideal", *PROGRAM, 1)
    rows.append(row(f"{program}, cost per piece against the ideal", f"{1e9 / median(ours):,.0f} ns",
                    f"{1e9 / median(ideal):,.0f} ns", ideal, ours, at_most(1.2)))
    rows += instruction_row(program, "the ideal", ("layer", *PROGRAM), ("ideal", *PROGRAM), at_most(INSTRUCTION_TARGET))
    ours, stream = of("layer", *PROGRAM), of("stream", *PROGRAM)
    rows.append(row(f"{program}, against Asio's local stream socket", rate(median(ours)), rate(median(stream)),
                    ours, stream, REPORTED))
    rows += record_parts_rows(bins, counting)
    if plot_path:
        problem = plot({m: [median(of(side, m, WHOLE)) for side in ("layer", "seqpacket", "ideal")] for m in sizes},
                       plot_path)
        NOTES.append(f"Plot of whole messages by size: `{os.path.basename(plot_path)}`" if problem is None
                     else f"Plot not drawn: {problem}.")
    return rows


def record_parts_rows(bins, counting):
    """What the kernel charges for a record in the layer's parts (a send of
    the kind byte and the message, a receive into the kind byte, the
    buffer and the receive area) against one part each way, as Asio's
    socket sends and receives, on one thread: record_parts, the two in
    turns, at the sizes whose instructions have a target."""
    quick = counting["rounds"] == 1
    sizes = [str(m) for m in INSTRUCTION_TARGET_SIZES]
    label = "The kernel's part of a record, {}, in the layer's parts against one part (`record_parts.c`)"
    try:
        done = subprocess.run([bins["record_parts"], "3" if quick else "41", "2000" if quick else "20000", *sizes],
                              stdin=subprocess.DEVNULL, capture_output=True, text=True, timeout=300)
    except subprocess.TimeoutExpired:
        return [unmeasured_row(label.format("every size"), "record_parts took more than 300 s")]
    if done.returncode != 0:
        why = done.stderr.strip().splitlines()
        return [unmeasured_row(label.format("every size"), f"record_parts failed (status {done.returncode})"
                               + (f": {why[-1]}" if why else ""))]
    took = {}  # size: ([one part], [parts]) in ns a record
    for line in done.stdout.splitlines():
        m, one, parts = line.split()
        ones, partses = took.setdefault(int(m), ([], []))
        ones.append(float(one))
        partses.append(float(parts))
    return [row(label.format(size(m)), f"{median(parts):,.0f} ns", f"{median(one):,.0f} ns", parts, one, REPORTED)
            for m, (one, parts) in sorted(took.items())]


def figure_wine_reading(bins, wine_read_bench, rounds, min_time):
    """The layer's read of the program's pieces natively against the same
    read on Wine's pipes, in turns."""
    if not wine_read_bench or not os.path.exists(wine_read_bench) or not shutil.which("wine"):
        raise Unmeasured("read_bench.exe not built, or no Wine")
    only = f"--benchmark_filter=^layer/message:{PROGRAM[0]}/piece:{PROGRAM[1]}/"

    def messages(command):
        return run_read_bench(command + [only], 1, min_time)[("layer", *PROGRAM)][0][0]

    sides = {"native": lambda: messages([bins["read_bench"]]), "wine": lambda: messages([WINE_RUN, wine_read_bench])}
    sides["wine"]()  # the prefix and its wineserver up first
    got = take_turns(rounds, sides)
    return [row(f"Reading {PROGRAM[0]} B in {PROGRAM[1]} B pieces, natively against Wine's pipes (x64)",
                rate(median(got["native"])), rate(median(got["wine"])), got["native"], got["wine"], at_least(20), 1)]


def virtual_parts(pid):
    """What a process's virtual size is made of, from /proc/PID/maps:
    {part: KiB}."""
    with open(f"/proc/{pid}/maps") as f:
        maps = [(int(a, 16), int(b, 16), fields[1], fields[5] if len(fields) > 5 else "")
                for fields in (line.split() for line in f) for a, b in [fields[0].split("-")]]
    parts, i = {}, 0
    while i < len(maps):
        lo, hi, perms, name = maps[i]
        after = maps[i + 1] if i + 1 < len(maps) and not maps[i + 1][3] and maps[i + 1][0] == hi else None
        kib = (hi - lo) // 1024
        if name in ("[stack]", "[heap]"):
            part = {"[stack]": "the main thread's stack", "[heap]": "heap (brk)"}[name]
        elif name.startswith("["):
            part = "the kernel's pages (vdso, vvar, vsyscall)"
        elif name:
            part = "the program's file"
        elif i > 0 and maps[i - 1][3] and maps[i - 1][1] == lo:
            part = "the program's zeroed data (bss)"
        elif after and (perms.startswith("---") and after[2].startswith("rw")
                        or perms.startswith("rw") and after[2].startswith("---")):
            # A thread's stack below its guard page, or a malloc arena of
            # another thread and its reserve.
            part = "thread stacks, with their guard pages" if perms.startswith("---") else "malloc arenas"
            kib, i = kib + (after[1] - after[0]) // 1024, i + 1
        else:
            part = "other anonymous memory"
        parts[part] = parts.get(part, 0) + kib
        i += 1
    return parts


def figure_memory(bins, rounds):
    seen = {}

    def peak(command, done):
        run = Started(command)
        try:
            run.read_until(done)
            seen.setdefault(command[0], (run.status_kib("VmSize"), virtual_parts(run.pid),
                                         run.status_kib("RssFile"), run.status_kib("RssAnon")))
            return run.status_kib("VmHWM")
        finally:
            run.stop()

    program, minimal = [bins["pipeserv"]], [bins["minimal_asio"]]
    peaks = take_turns(rounds, {"program": lambda: peak(program, sixth_handler_line),
                                "minimal": lambda: peak(minimal, lambda t: b"waiting\n" in t)})
    (vm, parts, file, private), (minimal_vm, _, minimal_file, minimal_private) = seen[program[0]], seen[minimal[0]]
    NOTES.extend([f"Virtual size of the program, {vm:,} KiB: "
              + "; ".join(f"{part} {kib:,} KiB" for part, kib in sorted(parts.items(), key=lambda p: -p[1])) + ".",
              f"Resident after the sixth line: the program's file {file:,} KiB (pages of the page cache, as many as"
              f" the cache holds and maps in) and private memory {private:,} KiB; the minimal Asio program's file"
              f" {minimal_file:,} KiB and private memory {minimal_private:,} KiB."])
    return [row("Peak resident size, against a minimal Asio program", f"{median(peaks['program']):,} KiB",
                f"{median(peaks['minimal']):,} KiB", peaks["program"], peaks["minimal"], at_most(1.0)),
            row("Virtual size, against a minimal Asio program", f"{vm:,} KiB", f"{minimal_vm:,} KiB", [vm],
                [minimal_vm], REPORTED, 1)]


def waiting(label, command):
    """CPU ticks of a started program in the WAIT_SECONDS after its sixth
    line, the scheduler's nanoseconds over the same time (the ticks are a
    cumulative count rounded down, so a few microseconds can show as one),
    and the context switches of its threads: each wake-up is one."""
    run = Started(command)
    try:
        run.read_until(sixth_handler_line, 180.0)
        # The event thread's last switch, into its wait, may come just after
        # the sixth line is out.
        time.sleep(0.05)
        ticks, before = run.run.cpu_ticks(), run.threads()
        time.sleep(WAIT_SECONDS)
        if run.run.process.poll() is not None:
            raise Unmeasured("the program ended while waiting")
        ticks, after = run.run.cpu_ticks() - ticks, run.threads()
    finally:
        run.stop()
    us = sum(ns - before.get(t, (0, 0))[0] for t, (ns, _) in after.items()) / 1e3
    woken = sum(sw - before.get(t, (0, 0))[1] for t, (_, sw) in after.items())
    met = woken == 0 and (ticks == 0 or us < 1e6 / CLK_TCK)  # under one tick: the count crossed one
    return (f"| Waiting {WAIT_SECONDS:.0f} s, {label} | {ticks} ticks ({us:,.0f} µs on a CPU), {woken} wake-ups of"
            f" {len(after)} threads | | | 0 ticks, 0 wake-ups | {'met' if met else '**missed**'} |")


def figure_waiting(bins, wine_programs):
    rows = [measure("native", waiting, "native", [bins["pipeserv"]])]
    for arch, exe in wine_programs:
        label = "Wine " + arch
        if os.path.exists(exe) and shutil.which("wine"):
            rows.append(measure(label, waiting, label, [WINE_RUN, exe]))
        else:
            rows.append(f"| Waiting {WAIT_SECONDS:.0f} s, {label} | not built, or no Wine | | | | |")
    return rows


# ------------------------------------------------------------------- output

def plot(rates, path):
    """A PNG of messages per second by the size of whole messages: the
    layer, Asio's seq_packet socket and the ideal. None, or why not."""
    if not shutil.which("gnuplot"):
        return "no gnuplot: scripts/install-deps.sh installs gnuplot-nox"
    sides = (("layer", "lw 2 pt 7 lc rgb '#c0392b'"),
             ("Asio generic::seq\\_packet\\_protocol::socket", "lw 2 pt 5 lc rgb '#2471a3'"),
             ("ideal (the design alone)", "lw 1 dt 2 pt 6 lc rgb '#7d3c98'"))
    with tempfile.NamedTemporaryFile("w", suffix=".dat", dir=os.path.dirname(path)) as data:
        data.writelines(f"{m} {' '.join(map(str, r))}\n" for m, r in rates.items())
        data.flush()
        lines = ", ".join(f"'{data.name}' using 1:{i + 2} with linespoints {style} title '{title}'"
                          for i, (title, style) in enumerate(sides))
        done = subprocess.run(["gnuplot"], text=True, capture_output=True, input="\n".join([
            "set terminal pngcairo size 900,600 font 'sans,10'", f"set output '{path}'",
            "set title 'Whole messages read into a 64 KiB buffer, from a writer thread'",
            "set xlabel 'message size (bytes)'", "set ylabel 'messages per second'", "set logscale x 2",
            "set logscale y 10", "set format x '%.0f'", "set format y '%.0s%c'", "set grid", "set key below",
            f"plot {lines}"]))
    return None if done.returncode == 0 else "gnuplot failed: " + done.stderr.strip().splitlines()[-1]


def machine():
    with open("/proc/cpuinfo") as f:
        cpu = next((line.split(":", 1)[1].strip() for line in f if line.startswith("model name")), "unknown")

    def git(*args):
        return subprocess.run(["git", "-C", ROOT, *args], capture_output=True, text=True).stdout.strip()

    # What a run writes itself into bench/ is no change to the code measured.
    dirty = git("status", "--porcelain", "--", "winpipe", "src", "bench", ":!bench/RESULTS.md", ":!bench/read_sizes.png")
    tree = (git("rev-parse", "--short", "HEAD") or "unknown") + (
        " with uncommitted changes in winpipe/, src/ or bench/" if dirty else "")
    return (f"{datetime.datetime.now().astimezone():%Y-%m-%d %H:%M %Z} on {os.cpu_count()} cores of {cpu},"
            f" Linux {platform.release()}; tree {tree}")


README_BEGIN = "<!-- latest benchmark figures -->"
README_END = "<!-- end of the latest benchmark figures -->"


def update_readme(path, when, rows):
    """Puts the latest table between README_BEGIN and README_END in path."""
    with open(path) as f:
        text = f.read()
    begin, end = text.find(README_BEGIN), text.find(README_END)
    if begin < 0 or end < begin:
        return f"no {README_BEGIN} ... {README_END} in {path}"
    with open(path, "w") as f:
        f.write(text[:begin] + "\n".join([README_BEGIN, f"Latest figures ({when}):", "", *rows, ""]) + text[end:])
    return None


def measure(label, fn, *args):
    """The rows of a figure, or one row that says why it has none."""
    print(f"-- {label}", file=sys.stderr, flush=True)
    started = time.monotonic()
    try:
        rows = fn(*args)
        print(f"   {time.monotonic() - started:.1f} s", file=sys.stderr, flush=True)
        return rows
    except KeyError as e:
        why = f"not built ({e.args[0]})"
    except Exception as e:  # a benchmark never stops the others
        why = str(e) if isinstance(e, Unmeasured) else f"failed: {type(e).__name__}: {e}"
    return f"| {label} | {why} | | | | |"


def main():
    ap = argparse.ArgumentParser(description=__doc__, formatter_class=argparse.RawDescriptionHelpFormatter)
    ap.add_argument("--build", required=True, help="directory of the Linux programs")
    ap.add_argument("--wine-program", action="append", default=[], metavar="ARCH=EXE",
                    help="a Windows build of pipeserv to run under Wine")
    ap.add_argument("--wine-read-bench", metavar="EXE", help="read_bench built for Windows")
    ap.add_argument("--results", help="Markdown file to write")
    ap.add_argument("--plot", help="PNG file to write")
    ap.add_argument("--readme", help=f"file whose table between {README_BEGIN} and {README_END} becomes this one")
    ap.add_argument("--quick", action="store_true", help="few rounds, short runs: a smoke run")
    ap.add_argument("--only", metavar="FIGURES", help="comma-separated figures to measure: " + ", ".join(FIGURES))
    args = ap.parse_args()
    only = args.only.split(",") if args.only else FIGURES
    if set(only) - set(FIGURES):
        ap.error("no such figure: " + ", ".join(sorted(set(only) - set(FIGURES))))

    built = {}
    for name in BINARIES:
        for path in (os.path.join(args.build, name), os.path.join(args.build, "bench", name)):
            if os.path.isfile(path) and os.access(path, os.X_OK):
                built.setdefault(name, os.path.abspath(path))
    wine_programs = [tuple(w.split("=", 1)) for w in args.wine_program]
    for arch, exe in wine_programs:
        if os.path.isfile(exe):
            built[f"pipeserv-{arch}.exe"] = exe
    if args.wine_read_bench and os.path.isfile(args.wine_read_bench):
        built["read_bench.exe"] = args.wine_read_bench
    # Every side is started from its copy, made alike in one directory. The
    # Windows programs run in the prefix of the build tree they come from.
    if not os.environ.get("PIPESERV_WINEPREFIX"):
        for exe in [args.wine_read_bench or "", *(exe for _, exe in wine_programs)]:
            tree = os.path.dirname(os.path.abspath(exe))
            while tree != "/" and not os.path.isfile(os.path.join(tree, "CMakeCache.txt")):
                tree = os.path.dirname(tree)
            if exe and os.path.isfile(exe) and tree != "/":
                os.environ["PIPESERV_WINEPREFIX"] = os.path.join(tree, "wineprefix")
                break
    bins, scratch = copy_programs(built, args.build)
    atexit.register(shutil.rmtree, scratch, True)
    wine_programs = [(arch, bins.get(f"pipeserv-{arch}.exe", exe)) for arch, exe in wine_programs]
    wine_read_bench = bins.get("read_bench.exe", args.wine_read_bench)
    plot_path = os.path.abspath(args.plot) if args.plot else None
    try:
        pipeserv_test.private_namespaces()
        isolated = ""
    except pipeserv_test.Skip:
        isolated = " Not isolated: the pipe's name was shared with the rest of the machine."
    # Rounds of the start and of memory, repetitions of each reading and the
    # seconds each takes at least, rounds on Wine's pipes.
    rounds, memory_rounds, repetitions, min_time, wine_rounds = \
        (5, 3, 2, 0.02, 1) if args.quick else (401, 9, 25, 0.2, 5)
    # Instructions: rounds, the messages N of each count (and 2N), and the
    # whole messages' sizes counted (None: all).
    counting = {"rounds": 1, "messages": 2000, "sizes": INSTRUCTION_TARGET_SIZES} if args.quick else \
        {"rounds": INSTRUCTION_ROUNDS, "messages": INSTRUCTION_MESSAGES, "sizes": None}
    jobs = {"start": ("start to sixth line", figure_start, bins, rounds, counting["rounds"], scratch),
            "reading": ("reading", figure_reading, bins, repetitions, min_time, plot_path, counting, scratch),
            "wine_reading": ("reading under Wine", figure_wine_reading, bins, wine_read_bench, wine_rounds,
                             min_time),
            "memory": ("memory", figure_memory, bins, memory_rounds),
            "waiting": ("waiting", figure_waiting, bins, wine_programs)}
    when = machine()  # before the figures write their files into the tree
    rows = ["| Figure | Program | Against | Ratio: median (least–greatest) | Target | |", "|---|---|---|---|---|---|"]
    for name in only:
        got = measure(*jobs[name])
        rows += [got] if isinstance(got, str) else got

    text = "\n".join([
        "# Benchmark results", "",
        f"Measured by `scripts/bench.sh`{' --quick (a smoke run)' if args.quick else ''}, {when}. Each ratio is the"
        f" median of per-round ratios of two sides run in turns in one run, with the least and greatest:"
        f" {rounds} rounds of the start, {repetitions} repetitions of each reading of at least {min_time} s, randomly"
        f" interleaved, {wine_rounds} rounds on Wine's pipes, {memory_rounds} of memory. Instructions are counted"
        f" in user space by callgrind, {counting['rounds']} round{'s' if counting['rounds'] > 1 else ''}: per"
        f" message, of {counting['messages']:,} and"
        f" {2 * counting['messages']:,} messages, the difference over {counting['messages']:,}. Every side is"
        f" started from a copy made alike in one directory.{isolated}", "",
        *rows, "", "What each row measures: `bench/README.md`; how instructions are counted, and why every side is"
        " started from a copy: the docstring of bench/run_bench.py.", *(f"\n{n}" for n in NOTES)]) + "\n"
    print(text)
    if args.results:
        with open(args.results, "w") as f:
            f.write(text)
    problem = args.readme and update_readme(args.readme, when, rows)
    if problem:
        print(f"README not updated: {problem}", file=sys.stderr)
    return 0


if __name__ == "__main__":
    sys.exit(main())
