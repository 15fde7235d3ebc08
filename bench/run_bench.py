#!/usr/bin/env python3
"""Runs the program's benchmarks and writes their figures as Markdown.

  run_bench.py --build DIR [--wine-program ARCH=EXE ...] [--wine-read-bench EXE]
               [--results FILE] [--plot FILE] [--quick]

DIR holds the Linux programs: pipeserv, and in DIR or DIR/bench floor_c,
floor, design_limit, minimal_asio, listeners and read_bench. Every figure is
a ratio of sides measured in one run, the sides taking turns over several
rounds; each row gives the median of the per-round ratios with their least
and greatest, and its target.

  start    wall time from starting pipeserv to its sixth handler line on
           standard output, against the same work in C (floor_c) and in C++
           (floor), and against the program's design with nothing else
           (design_limit); and the same start while another process holds
           10,000 listening local sockets (listeners), against it without
  reading  read_bench: messages per second read in pieces through the layer,
           against Boost.Asio's local stream socket, the layer's design with
           nothing else (the ideal) and a blocking recv of whole messages,
           over message and piece sizes; the layer natively against the
           same code on Wine's pipes
  memory   pipeserv's peak resident size (VmHWM) after its sixth line,
           against bench/minimal_asio.cpp, and what its virtual size is made of
  waiting  CPU ticks and wake-ups of pipeserv's threads in the 5 seconds
           after its sixth line, native and under Wine

When it runs as root it moves itself into network and mount namespaces of
its own with a /tmp and /run/user of their own, so that a pipeserv started
by something else on the machine cannot hold the pipe's name. A figure that
cannot be measured says why; nothing here fails on a missed target.
"""

import argparse
import ctypes
import datetime
import json
import math
import os
import platform
import re
import select
import shutil
import signal
import statistics
import subprocess
import sys
import tempfile
import threading
import time

import pipeserv_test  # tests/: bench.sh puts it on PYTHONPATH

ROOT = os.path.dirname(os.path.dirname(os.path.abspath(__file__)))
WINE_RUN = os.path.join(ROOT, "scripts", "wine-run.sh")
WAIT_SECONDS = 5.0
LISTENERS = 10000
CLK_TCK = os.sysconf("SC_CLK_TCK")
PROGRAM_SHAPE = (257, 128)


class Unmeasured(Exception):
    """A figure that could not be measured, with the reason."""


# ---------------------------------------------------------------- processes

class Started:
    """A program started with its standard output on a pipe."""

    def __init__(self, command):
        self.errfile = tempfile.TemporaryFile()
        r, w = os.pipe()
        null = os.open(os.devnull, os.O_RDONLY)
        actions = [(os.POSIX_SPAWN_DUP2, null, 0), (os.POSIX_SPAWN_DUP2, w, 1),
                   (os.POSIX_SPAWN_DUP2, self.errfile.fileno(), 2),
                   (os.POSIX_SPAWN_CLOSE, r), (os.POSIX_SPAWN_CLOSE, w), (os.POSIX_SPAWN_CLOSE, null)]
        self.started = time.perf_counter()
        self.pid = os.posix_spawn(command[0], command, os.environ, file_actions=actions, setsid=True)
        os.close(w)
        os.close(null)
        self.out = r
        self.text = b""

    def read_until(self, done, deadline):
        """Reads standard output until done(text); the time it took, or None."""
        end = time.monotonic() + deadline
        while not done(self.text):
            left = end - time.monotonic()
            if left <= 0 or not select.select([self.out], [], [], left)[0]:
                return None
            chunk = os.read(self.out, 65536)
            if not chunk:
                return None
            self.text += chunk
        return time.perf_counter() - self.started

    def proc(self, name):
        with open(f"/proc/{self.pid}/{name}") as f:
            return f.read()

    def cpu_ticks(self):
        fields = self.proc("stat").rsplit(")", 1)[1].split()
        return int(fields[11]) + int(fields[12])

    def threads(self):
        """For each thread alive now: (ns on a CPU, context switches)."""
        found = {}
        for tid in os.listdir(f"/proc/{self.pid}/task"):
            try:
                with open(f"/proc/{self.pid}/task/{tid}/schedstat") as f:
                    ns = int(f.read().split()[0])
                with open(f"/proc/{self.pid}/task/{tid}/status") as f:
                    switches = sum(int(line.split()[1]) for line in f
                                   if line.startswith(("voluntary_ctxt_switches:", "nonvoluntary_ctxt_switches:")))
                found[tid] = (ns, switches)
            except (OSError, ValueError, IndexError):
                pass
        return found

    def status_kib(self, field):
        for line in self.proc("status").splitlines():
            if line.startswith(field + ":"):
                return int(line.split()[1])
        raise Unmeasured(f"no {field} in /proc/PID/status")

    def errors(self):
        self.errfile.seek(0)
        return self.errfile.read().decode("utf-8", "replace").strip()

    def stop(self):
        try:
            os.killpg(self.pid, signal.SIGKILL)
        except ProcessLookupError:
            pass
        os.waitpid(self.pid, 0)
        os.close(self.out)
        self.errfile.close()


def sixth_handler_line(text):
    """True once the third "data" line is out. "hello" and its newline are
    written apart and may fall anywhere, so a "hello" already seen is taken
    to have its newline out too before the handler's last line counts."""
    text = text.replace(b"\r", b"")
    if text.count(b"data") < 3:
        return False
    return text.count(b"\n") >= 2 + 6 + (1 if b"hello" in text else 0)


def start_to_sixth_line(command, deadline=30.0, attempts=5):
    """Starts command and waits for its sixth handler line: (Started, seconds).
    A run whose pipe is busy (another copy holds the name) is tried again."""
    errors = ""
    for attempt in range(attempts):
        run = Started(command)
        took = run.read_until(sixth_handler_line, deadline)
        if took is not None:
            return run, took
        errors = run.errors()
        run.stop()
        if "busy" not in errors:
            break
        time.sleep(0.2 * (attempt + 1))
    raise Unmeasured(f"{os.path.basename(command[-1])} gave no sixth line"
                     + (f" ({errors.splitlines()[-1]})" if errors else ""))


def private_namespaces():
    """As root, moves this process into network and mount namespaces of its
    own, with a new /tmp and /run/user, where the layer keeps its pipes, as
    the tests do; False if it may not."""
    if os.geteuid() != 0:
        return False
    try:
        pipeserv_test.private_namespaces()
    except pipeserv_test.Skip:
        return False
    return True


# -------------------------------------------------------------- statistics

def spread(values):
    """(median, least, greatest) of a list of numbers."""
    return statistics.median(values), min(values), max(values)


def ratio_cell(values, digits=2):
    m, lo, hi = spread(values)
    return f"{m:.{digits}f}× ({lo:.{digits}f}–{hi:.{digits}f})"


def take_turns(rounds, sides):
    """Runs every side once a round, the order rotated each round: the list
    of each side's results, by name. sides: [(name, fn)]."""
    results = {name: [] for name, _ in sides}
    for r in range(rounds):
        for turn in range(len(sides)):
            name, fn = sides[(r + turn) % len(sides)]
            results[name].append(fn())
    return results


# ------------------------------------------------------------------ figures

def timed_start(command):
    run, took = start_to_sixth_line(command)
    run.stop()
    return took * 1e3


def figure_start(bins, rounds):
    names = ["pipeserv", "floor_c", "design_limit", "floor"]
    for name in names:
        if name not in bins:
            raise Unmeasured(f"{name} not built")
        timed_start([bins[name]])  # once, into the page cache
    times = take_turns(rounds, [(n, lambda n=n: timed_start([bins[n]])) for n in names])
    fig = {"rounds": rounds, "ms": {n: statistics.median(t) for n, t in times.items()}}
    fig["ratio"] = {n: [p / o for p, o in zip(times["pipeserv"], times[n])] for n in names[1:]}
    return fig


class Listeners:
    """count listening local sockets, held by a process of their own in a
    network namespace of its own."""

    def __init__(self, program, count):
        unshare = shutil.which("unshare")
        if not unshare:
            raise Unmeasured("no unshare (util-linux)")
        self.run = Started([unshare, "--net", "--", program, str(count)])
        if self.run.read_until(lambda t: b"listening" in t, 60.0) is None:
            problem = self.run.errors() or "no word from it"
            self.run.stop()
            raise Unmeasured(f"listeners did not start: {problem}")
        self.namespace = os.open(f"/proc/{self.run.pid}/ns/net", os.O_RDONLY)

    def stop(self):
        os.close(self.namespace)
        self.run.stop()


def start_in(namespace, command):
    """The start of command in the network namespace held by the descriptor
    namespace: this process moves there to start it, and back."""
    libc = ctypes.CDLL(None, use_errno=True)
    own = os.open("/proc/self/ns/net", os.O_RDONLY)
    try:
        if libc.setns(namespace, 0x40000000) != 0:  # CLONE_NEWNET
            raise Unmeasured("setns failed: " + os.strerror(ctypes.get_errno()))
        try:
            return timed_start(command)
        finally:
            libc.setns(own, 0x40000000)
    finally:
        os.close(own)


def figure_busy(bins, rounds, isolated):
    """The start in a network namespace where another process holds
    LISTENERS listening local sockets, against the start in one where it
    holds none, in turns. Both namespaces stay as they are for the whole
    figure, so that no start pays for sockets being made or freed."""
    if "listeners" not in bins or "pipeserv" not in bins:
        raise Unmeasured("listeners or pipeserv not built")
    if not isolated:
        raise Unmeasured("needs root, for network namespaces of its own")
    busy = Listeners(bins["listeners"], LISTENERS)
    try:
        quiet = Listeners(bins["listeners"], 0)
        try:
            command = [bins["pipeserv"]]
            start_in(quiet.namespace, command)
            start_in(busy.namespace, command)
            times = take_turns(rounds, [("quiet", lambda: start_in(quiet.namespace, command)),
                                        ("busy", lambda: start_in(busy.namespace, command))])
        finally:
            quiet.stop()
    finally:
        busy.stop()
    return {"rounds": rounds, "busy": statistics.median(times["busy"]), "quiet": statistics.median(times["quiet"]),
            "ratio": [b / q for b, q in zip(times["busy"], times["quiet"])]}


def virtual_parts(pid):
    """What a process's virtual size is made of, from /proc/PID/maps:
    {part: KiB}."""
    maps = []
    with open(f"/proc/{pid}/maps") as f:
        for line in f:
            fields = line.split()
            lo, hi = (int(x, 16) for x in fields[0].split("-"))
            maps.append((lo, hi, fields[1], fields[5] if len(fields) > 5 else ""))
    parts = {}

    def add(part, size):
        parts[part] = parts.get(part, 0) + size // 1024

    i = 0
    while i < len(maps):
        lo, hi, perms, name = maps[i]
        after = maps[i + 1] if i + 1 < len(maps) else None
        if name == "[stack]":
            add("the main thread's stack", hi - lo)
        elif name == "[heap]":
            add("heap (brk)", hi - lo)
        elif name.startswith("["):
            add("the kernel's pages (vdso, vvar, vsyscall)", hi - lo)
        elif name:
            add("the program's file", hi - lo)
        elif i > 0 and maps[i - 1][3] and maps[i - 1][1] == lo:
            add("the program's zeroed data (bss)", hi - lo)
        elif perms.startswith("---") and after and not after[3] and after[0] == hi and after[2].startswith("rw"):
            # A guard page below a thread's stack.
            add("thread stacks, with their guard pages", hi - lo + after[1] - after[0])
            i += 1
        elif perms.startswith("rw") and after and not after[3] and after[0] == hi and after[2].startswith("---"):
            # What a malloc arena of another thread uses, and its reserve.
            add("malloc arenas of other threads", hi - lo + after[1] - after[0])
            i += 1
        else:
            add("other anonymous memory", hi - lo)
        i += 1
    return parts


def resident_parts(run):
    """What a started program has resident now: pages of its file, which
    the page cache holds for every process that maps it and which vary with
    what the cache holds, and its private memory."""
    return {"file": run.status_kib("RssFile"), "private": run.status_kib("RssAnon")}


def figure_memory(bins, rounds):
    detail = {}

    def program():
        run, _ = start_to_sixth_line([bins["pipeserv"]])
        try:
            if not detail:
                detail["vm"] = run.status_kib("VmSize")
                detail["parts"] = virtual_parts(run.pid)
                detail["resident"] = resident_parts(run)
            return run.status_kib("VmHWM")
        finally:
            run.stop()

    def minimal():
        run = Started([bins["minimal_asio"]])
        try:
            if run.read_until(lambda t: b"waiting\n" in t, 30.0) is None:
                raise Unmeasured("minimal_asio did not start: " + run.errors())
            detail.setdefault("minimal_vm", run.status_kib("VmSize"))
            detail.setdefault("minimal_resident", resident_parts(run))
            return run.status_kib("VmHWM")
        finally:
            run.stop()

    peaks = take_turns(rounds, [("program", program), ("minimal", minimal)])
    return {"rounds": rounds, "program": statistics.median(peaks["program"]),
            "minimal": statistics.median(peaks["minimal"]),
            "ratio": [p / m for p, m in zip(peaks["program"], peaks["minimal"])], **detail}


def waiting(command, deadline):
    """CPU ticks of a started program in the WAIT_SECONDS after its sixth
    line, the scheduler's nanoseconds over the same time (the ticks are a
    cumulative count rounded down, so a few microseconds can show as one),
    and the context switches of its threads: each wake-up is one."""
    run, _ = start_to_sixth_line(command, deadline=deadline)
    try:
        # The event thread's last switch, into its wait, may come just after
        # the sixth line is out.
        time.sleep(0.05)
        ticks, before = run.cpu_ticks(), run.threads()
        time.sleep(WAIT_SECONDS)
        if not os.path.exists(f"/proc/{run.pid}"):
            raise Unmeasured("the program ended while waiting")
        after = run.threads()
        used = sum(ns - before.get(tid, (0, 0))[0] for tid, (ns, _) in after.items())
        woken = sum(sw - before.get(tid, (0, 0))[1] for tid, (_, sw) in after.items())
        return {"ticks": run.cpu_ticks() - ticks, "us": used / 1e3, "wakeups": woken, "threads": len(after)}
    finally:
        run.stop()


def figure_waiting(bins, wine_programs):
    """Native and each Wine build; the native one runs beside the first Wine
    one, the Wine ones one after another (they share one pipe name)."""
    results = {"native": None}
    results.update(("Wine " + arch, None) for arch, _ in wine_programs)

    def measure_one(label, command, deadline):
        try:
            results[label] = waiting(command, deadline)
        except Unmeasured as e:
            results[label] = str(e)
        except Exception as e:
            results[label] = f"failed: {type(e).__name__}: {e}"

    jobs = [("native", [bins["pipeserv"]], 30.0)] if "pipeserv" in bins else []
    if "pipeserv" not in bins:
        results["native"] = "not built"
    for arch, exe in wine_programs:
        if not os.path.exists(exe):
            results["Wine " + arch] = f"not built ({os.path.relpath(exe, ROOT)})"
        elif not shutil.which("wine"):
            results["Wine " + arch] = "no Wine"
        else:
            jobs.append(("Wine " + arch, [WINE_RUN, exe], 180.0))
    while jobs:
        batch = [jobs.pop(0)]
        if batch[0][0] == "native" and jobs:
            batch.append(jobs.pop(0))
        threads = [threading.Thread(target=measure_one, args=job) for job in batch]
        for t in threads:
            t.start()
        for t in threads:
            t.join()
    return results


NAME = re.compile(r"read/(\w+)/message:(\d+)/piece:(\d+)/round:(\d+)")


def run_read_bench(command, timeout):
    """Runs read_bench: {(message, piece): {side: {round: messages per second}}}."""
    try:
        done = subprocess.run(command + ["--benchmark_format=json"], stdin=subprocess.DEVNULL,
                              capture_output=True, timeout=timeout)
    except subprocess.TimeoutExpired:
        raise Unmeasured(f"read_bench took more than {timeout:.0f} s")
    text = done.stdout.decode("utf-8", "replace")
    start = text.find("{")
    if start < 0:
        err = done.stderr.decode("utf-8", "replace").strip().splitlines()
        raise Unmeasured(f"read_bench failed (status {done.returncode})" + (f": {err[-1]}" if err else ""))
    data = json.loads(text[start:])
    rates, errors = {}, []
    for b in data.get("benchmarks", []):
        m = NAME.match(b["name"])
        if not m:
            continue
        if b.get("error_occurred"):
            errors.append(f"{b['name']}: {b.get('error_message')}")
            continue
        side, message, piece, round_ = m.group(1), int(m.group(2)), int(m.group(3)), int(m.group(4))
        rates.setdefault((message, piece), {}).setdefault(side, {})[round_] = b["items_per_second"]
    if not rates:
        raise Unmeasured("read_bench measured nothing" + (f": {errors[0]}" if errors else ""))
    return rates


def pieces(shape):
    return math.ceil(shape[0] / shape[1])


def summarise_reading(rates):
    """Per shape: the medians of each side, and the per-round ratios of the
    layer against each other side and per piece against the ideal."""
    shapes = {}
    for shape, sides in rates.items():
        layer = sides.get("layer", {})
        s = {"rate": {side: statistics.median(r.values()) for side, r in sides.items()}, "ratio": {}}
        for other, r in sides.items():
            paired = sorted(set(layer) & set(r))
            if other != "layer" and paired:
                s["ratio"][other] = [layer[k] / r[k] for k in paired]
        s["ns_per_piece"] = {side: 1e9 / (rate * pieces(shape)) for side, rate in s["rate"].items()}
        # The layer's cost per piece against the ideal's: the inverse of
        # the ratio of their rates.
        if "ideal" in s["ratio"]:
            s["piece_vs_ideal"] = [1 / x for x in s["ratio"]["ideal"]]
        shapes[shape] = s
    return shapes


def figure_reading(bins, read_rounds, sweep_rounds, min_time):
    if "read_bench" not in bins:
        raise Unmeasured("read_bench not built")
    command = [bins["read_bench"], f"--rounds={read_rounds}", f"--sweep-rounds={sweep_rounds}",
               f"--min-time={min_time}"]
    return summarise_reading(run_read_bench(command, 600))


def figure_wine_reading(bins, wine_read_bench, rounds, min_time):
    """The layer natively against the same read on Wine's pipes, both at the
    program's shape, in turns; Wine's blocking ReadFile floor beside."""
    if "read_bench" not in bins:
        raise Unmeasured("read_bench not built")
    if not wine_read_bench or not os.path.exists(wine_read_bench):
        raise Unmeasured("read_bench.exe not built")
    if not shutil.which("wine"):
        raise Unmeasured("no Wine")
    shape = f"message:{PROGRAM_SHAPE[0]}/piece:{PROGRAM_SHAPE[1]}/"
    once = ["--rounds=1", "--sweep-rounds=0", f"--min-time={min_time}"]

    def native():
        r = run_read_bench([bins["read_bench"], *once, f"--benchmark_filter=read/layer/{shape}"], 120)
        return r[PROGRAM_SHAPE]["layer"][0]

    def wine():
        r = run_read_bench([WINE_RUN, wine_read_bench, *once, f"--benchmark_filter={shape}"], 300)
        return r[PROGRAM_SHAPE]["layer"][0], r[PROGRAM_SHAPE]["floor"][0]

    wine()  # the prefix and its wineserver up first
    got = take_turns(rounds, [("native", native), ("wine", wine)])
    wine_layer = [w[0] for w in got["wine"]]
    return {"rounds": rounds, "native": statistics.median(got["native"]), "wine": statistics.median(wine_layer),
            "wine_floor": statistics.median(w[1] for w in got["wine"]),
            "ratio": [n / w for n, w in zip(got["native"], wine_layer)]}


# ------------------------------------------------------------------- output

def machine():
    model = "unknown"
    try:
        with open("/proc/cpuinfo") as f:
            for line in f:
                if line.startswith("model name"):
                    model = line.split(":", 1)[1].strip()
                    break
    except OSError:
        pass
    try:
        head = subprocess.run(["git", "-C", ROOT, "rev-parse", "--short", "HEAD"],
                              capture_output=True, text=True).stdout.strip()
        dirty = subprocess.run(["git", "-C", ROOT, "status", "--porcelain", "--", "winpipe", "src", "bench"],
                               capture_output=True, text=True).stdout.strip()
        tree = (head or "unknown") + (" with uncommitted changes in winpipe/, src/ or bench/" if dirty else "")
    except OSError:
        tree = "unknown"
    return {"date": datetime.datetime.now().astimezone().strftime("%Y-%m-%d %H:%M %Z"),
            "nproc": os.cpu_count(), "cpu": model, "kernel": platform.release(), "tree": tree}


def verdict(ok):
    return "met" if ok else "**missed**"


def fmt_rate(r):
    return f"{r / 1e3:,.0f} k/s" if r >= 1e4 else f"{r:,.0f} /s"


def main_table(fig):
    rows = ["| Figure | Program | Against | Ratio: median (least–greatest) | Target | |",
            "|---|---|---|---|---|---|"]

    def row(*cells):
        rows.append("| " + " | ".join(cells) + " |")

    def unmeasured(name, what, target):
        row(name, what, "", "", target, "")

    s = fig["start"]
    anchors = [("floor_c", "the same work in C", "≤ 1.3×", 1.3), ("design_limit", "the design alone", "≤ 1.05×", 1.05),
               ("floor", "the same work in C++", "reported", None)]
    for side, label, target, limit in anchors:
        name = f"Start to sixth line, against {label}"
        if isinstance(s, str):
            unmeasured(name, s, target)
            continue
        m = statistics.median(s["ratio"][side])
        row(name, f"{s['ms']['pipeserv']:.2f} ms", f"{s['ms'][side]:.2f} ms", ratio_cell(s["ratio"][side]), target,
            verdict(m <= limit) if limit else "")

    b = fig["busy"]
    name = f"Start with {LISTENERS:,} listening local sockets of another process, against without"
    if isinstance(b, str):
        unmeasured(name, b, "≤ 1.1×")
    else:
        row(name, f"{b['busy']:.2f} ms", f"{b['quiet']:.2f} ms", ratio_cell(b["ratio"]), "≤ 1.1×",
            verdict(statistics.median(b["ratio"]) <= 1.1))

    r = fig["reading"]
    label = f"{PROGRAM_SHAPE[0]} B in {PROGRAM_SHAPE[1]} B"
    if isinstance(r, str) or PROGRAM_SHAPE not in r:
        unmeasured(f"Reading {label}", r if isinstance(r, str) else "not measured", "")
    else:
        p = r[PROGRAM_SHAPE]
        row(f"Reading {label}, against Asio's local stream socket", fmt_rate(p["rate"]["layer"]),
            fmt_rate(p["rate"]["asio"]), ratio_cell(p["ratio"]["asio"]), "≥ 1.0×",
            verdict(statistics.median(p["ratio"]["asio"]) >= 1.0))
        row(f"Reading {label}, cost per piece against the ideal", f"{p['ns_per_piece']['layer']:,.0f} ns",
            f"{p['ns_per_piece']['ideal']:,.0f} ns", ratio_cell(p["piece_vs_ideal"]), "≤ 2×",
            verdict(statistics.median(p["piece_vs_ideal"]) <= 2.0))
        row(f"Reading {label}, against a blocking recv of whole messages", fmt_rate(p["rate"]["layer"]),
            fmt_rate(p["rate"]["floor"]), ratio_cell(p["ratio"]["floor"]), "reported", "")
        asio = {shape: statistics.median(x["ratio"]["asio"]) for shape, x in r.items() if "asio" in x["ratio"]}
        ideal = {shape: statistics.median(x["piece_vs_ideal"]) for shape, x in r.items() if "piece_vs_ideal" in x}
        worst = min(asio, key=asio.get)
        missed = sorted(s for s, v in asio.items() if v < 1.0)
        row("Reading, every size of the sweep, against Asio's local stream socket",
            f"least at {worst[0]} B in {worst[1]} B", "", f"{asio[worst]:.2f}×", "≥ 1.0× at every size",
            verdict(not missed) + (f": {len(missed)} of {len(asio)} sizes below" if missed else ""))
        worst = max(ideal, key=ideal.get)
        row("Reading, every size of the sweep, cost per piece against the ideal",
            f"greatest at {worst[0]} B in {worst[1]} B", "", f"{ideal[worst]:.2f}×", "≤ 2× at every size",
            verdict(ideal[worst] <= 2.0))

    w = fig["wine_reading"]
    name = f"Reading {label}, natively against Wine's pipes (x64)"
    if isinstance(w, str):
        unmeasured(name, w, "≥ 20×")
    else:
        row(name, fmt_rate(w["native"]), fmt_rate(w["wine"]), ratio_cell(w["ratio"], 1), "≥ 20×",
            verdict(statistics.median(w["ratio"]) >= 20))

    m = fig["memory"]
    if isinstance(m, str):
        unmeasured("Peak resident size, against a minimal Asio program", m, "≤ 1.1×")
        unmeasured("Virtual size", m, "reported")
    else:
        row("Peak resident size, against a minimal Asio program", f"{m['program']:,} KiB", f"{m['minimal']:,} KiB",
            ratio_cell(m["ratio"]), "≤ 1.1×", verdict(statistics.median(m["ratio"]) <= 1.1))
        row("Virtual size, against a minimal Asio program", f"{m['vm']:,} KiB", f"{m['minimal_vm']:,} KiB",
            f"{m['vm'] / m['minimal_vm']:.1f}×", "reported", "")

    tick_us = 1e6 / CLK_TCK
    for label, x in fig["waiting"].items():
        name = f"Waiting {WAIT_SECONDS:.0f} s, {label}"
        target = "0 ticks, 0 wake-ups"
        if not isinstance(x, dict):
            unmeasured(name, str(x), target)
            continue
        cells = (f"{x['ticks']} ticks ({x['us']:,.0f} µs on a CPU), {x['wakeups']} wake-ups"
                 f" of {x['threads']} threads")
        if x["ticks"] == 0 and x["wakeups"] == 0:
            ok = verdict(True)
        elif x["wakeups"] == 0 and x["us"] < tick_us:
            ok = "met: under one tick of CPU; the count crossed a tick"
        else:
            ok = verdict(False)
        row(name, cells, "", "", target, ok)
    return rows


def sweep_table(shapes):
    rows = ["| Message | Piece | Layer | Asio stream | Ideal | Floor | Layer / Asio | Layer ns/piece | Ideal ns/piece"
            " | Per piece / ideal |", "|---:|---:|---:|---:|---:|---:|---:|---:|---:|---:|"]
    for shape in sorted(shapes, key=lambda s: (s[1] != 128, s[0] if s[1] == 128 else s[1])):
        s = shapes[shape]
        if not all(k in s["ratio"] for k in ("asio", "ideal", "floor")):
            continue
        asio = statistics.median(s["ratio"]["asio"])
        piece = statistics.median(s["piece_vs_ideal"])
        rows.append(f"| {shape[0]} B | {shape[1]} B | {fmt_rate(s['rate']['layer'])} | {fmt_rate(s['rate']['asio'])}"
                    f" | {fmt_rate(s['rate']['ideal'])} | {fmt_rate(s['rate']['floor'])}"
                    f" | {ratio_cell(s['ratio']['asio'])}{'' if asio >= 1.0 else ' **missed**'}"
                    f" | {s['ns_per_piece']['layer']:,.0f} | {s['ns_per_piece']['ideal']:,.0f}"
                    f" | {piece:.2f}×{'' if piece <= 2.0 else ' **missed**'} |")
    return rows


def plot(shapes, path):
    """A PNG of messages per second by message size (128-byte pieces) and by
    piece size (4096-byte messages): the layer, Asio's stream socket, the
    ideal and the floor."""
    gnuplot = shutil.which("gnuplot")
    if not gnuplot:
        return "no gnuplot: scripts/install-deps.sh installs gnuplot-nox"
    work = tempfile.mkdtemp()
    try:
        panels = []
        for title, xlabel, pick, x in (
                ("By message size, 128-byte pieces", "message size (bytes)", lambda m, p: p == 128, 0),
                ("By piece size, 4096-byte messages", "piece size (bytes)", lambda m, p: m == 4096, 1)):
            chosen = sorted((s for s in shapes if pick(*s)), key=lambda s: s[x])
            data = os.path.join(work, f"{x}.dat")
            with open(data, "w") as f:
                for s in chosen:
                    rate = shapes[s]["rate"]
                    f.write(f"{s[x]} {rate['layer']} {rate['asio']} {rate['ideal']} {rate['floor']}\n")
            lines = [f"'{data}' using 1:2 with linespoints lw 2 pt 7 lc rgb '#c0392b' title 'layer'",
                     f"'{data}' using 1:3 with linespoints lw 2 pt 5 lc rgb '#2471a3' title 'Asio local stream socket'",
                     f"'{data}' using 1:4 with linespoints lw 1 dt 2 pt 6 lc rgb '#7d3c98' title 'ideal (the design alone)'",
                     f"'{data}' using 1:5 with linespoints lw 1 dt 3 pt 4 lc rgb '#555555' title 'floor (blocking recv, whole)'"]
            panels.append(f"set title '{title}'\nset xlabel '{xlabel}'\nplot " + ", ".join(lines))
        script = "\n".join([
            "set terminal pngcairo size 1400,600 font 'sans,10'",
            f"set output '{path}'",
            "set multiplot layout 1,2",
            "set logscale x 2", "set logscale y 10", "set format x '%.0f'", "set format y '%.0s%c'",
            "set ylabel 'messages per second'", "set grid", "set key below horizontal maxrows 2", "set bmargin 7",
            panels[0], panels[1], "unset multiplot"])
        done = subprocess.run([gnuplot], input=script, text=True, capture_output=True)
        if done.returncode != 0:
            return "gnuplot failed: " + done.stderr.strip().splitlines()[-1]
        return None
    finally:
        shutil.rmtree(work, ignore_errors=True)


DEFINITIONS = [
    "- *Start to sixth line*: wall time from starting the program to the end of its sixth handler line on"
    " standard output (read through a pipe). Against: `bench/floor.c`, the same work in C (a"
    " socketpair(AF_UNIX, SOCK_SEQPACKET), one 257-byte send, the message received whole and handed out in"
    " 128-byte pieces, the same lines, no threads, no C++ runtime); `bench/floor.cpp`, the same in C++;"
    " `bench/design_limit.cpp`, the program's design with nothing else (its two Boost.Thread threads, an"
    " io_context, a socketpair read by Asio's local stream socket, the same lines). All linked statically,"
    " as the program is.",
    f"- *Busy machine*: the same start in a network namespace where `bench/listeners.c` holds {LISTENERS:,}"
    " listening local sockets, against the start in one where it holds none, in turns; both held for the"
    " whole figure.",
    "- *Reading*: `bench/read_bench.cpp`, messages per second, a writer thread and the reader on an"
    " io_context, async_read with transfer_at_least(1) into a buffer of the piece size, re-armed from the"
    " handler. Layer: WriteFile on the client end, the server end as the program makes it. Asio stream:"
    " Boost.Asio's local::stream_protocol::socket on a socketpair, the writer's boost::asio::write (a"
    " stream: a read may take bytes of several messages). Ideal: the layer's design with nothing else,"
    " one recv per message on a SOCK_SEQPACKET socketpair, pieces from memory, completions through the"
    " io_context as the layer gives them. Floor: a blocking recv of whole messages. Cost per piece: wall"
    " time per message over the pieces of a message. Under Wine the layer is Boost.Asio's"
    " windows::stream_handle on Wine's named pipes, run in turns with the native one.",
    "- *Peak resident size*: VmHWM after the sixth line, against `bench/minimal_asio.cpp` (one thread, an"
    " io_context, one pending wait on a socketpair), linked the same way.",
    f"- *Waiting*: utime + stime of the process in clock ticks ({CLK_TCK} a second), and the context"
    f" switches of all its threads, over the {WAIT_SECONDS:.0f} s after its sixth line.",
]


# --------------------------------------------------------------------- main

README_BEGIN = "<!-- latest benchmark figures -->"
README_END = "<!-- end of the latest benchmark figures -->"


def update_readme(path, info, rows):
    """Puts the latest table between README_BEGIN and README_END in path."""
    with open(path) as f:
        text = f.read()
    begin, end = text.find(README_BEGIN), text.find(README_END)
    if begin < 0 or end < begin:
        return f"no {README_BEGIN} ... {README_END} in {path}"
    latest = [README_BEGIN,
              f"Latest figures ({info['date']} on {info['nproc']} cores of {info['cpu']}, Linux {info['kernel']};"
              f" tree {info['tree']}; every size of the sweep in `bench/RESULTS.md`):", "", *rows, ""]
    with open(path, "w") as f:
        f.write(text[:begin] + "\n".join(latest) + text[end:])
    return None


FIGURES = ("start", "busy", "memory", "waiting", "reading", "wine_reading")
BINARIES = ("pipeserv", "floor_c", "floor", "design_limit", "minimal_asio", "listeners", "read_bench")


def find_bins(build):
    bins = {}
    for name in BINARIES:
        for d in (build, os.path.join(build, "bench")):
            p = os.path.join(d, name)
            if os.access(p, os.X_OK) and os.path.isfile(p):
                bins[name] = os.path.abspath(p)
                break
    return bins


def measure(label, fn, *args):
    print(f"-- {label}", file=sys.stderr, flush=True)
    try:
        return fn(*args)
    except Unmeasured as e:
        return str(e)
    except KeyError as e:
        return f"not built ({e.args[0]})"
    except Exception as e:  # a benchmark never stops the others
        return f"failed: {type(e).__name__}: {e}"


def main():
    ap = argparse.ArgumentParser(description=__doc__, formatter_class=argparse.RawDescriptionHelpFormatter)
    ap.add_argument("--build", required=True, help="directory of the Linux programs")
    ap.add_argument("--wine-program", action="append", default=[], metavar="ARCH=EXE",
                    help="a Windows build of pipeserv to run under Wine")
    ap.add_argument("--wine-read-bench", metavar="EXE", help="read_bench built for Windows")
    ap.add_argument("--results", help="Markdown file to write")
    ap.add_argument("--plot", help="PNG file to write")
    ap.add_argument("--json", help="file to write every figure to, as JSON")
    ap.add_argument("--readme", help="file whose table between the lines " + README_BEGIN + " and " + README_END
                    + " becomes the latest one")
    ap.add_argument("--quick", action="store_true", help="few rounds, short runs: a smoke run")
    ap.add_argument("--only", metavar="FIGURES", help="comma-separated figures to measure: " + ", ".join(FIGURES))
    args = ap.parse_args()

    bins = find_bins(args.build)
    isolated = private_namespaces()
    if args.quick:
        rounds, busy_rounds, memory_rounds, wine_rounds = 5, 5, 3, 1
        read_rounds, sweep_rounds, min_time = 3, 1, 0.03
    else:
        rounds, busy_rounds, memory_rounds, wine_rounds = 301, 101, 9, 5
        read_rounds, sweep_rounds, min_time = 7, 3, 0.1
    wine_programs = [tuple(w.split("=", 1)) for w in args.wine_program]

    only = set(args.only.split(",")) if args.only else set(FIGURES)
    if only - set(FIGURES):
        ap.error("no such figure: " + ", ".join(sorted(only - set(FIGURES))))
    jobs = {
        "start": ("start to sixth line", figure_start, bins, rounds),
        "busy": ("start on a busy machine", figure_busy, bins, busy_rounds, isolated),
        "memory": ("memory", figure_memory, bins, memory_rounds),
        "waiting": ("waiting", figure_waiting, bins, wine_programs),
        "reading": ("reading", figure_reading, bins, read_rounds, sweep_rounds, min_time),
        "wine_reading": ("reading under Wine", figure_wine_reading, bins, args.wine_read_bench, wine_rounds,
                         min_time),
    }
    fig = {name: measure(*jobs[name]) if name in only else "not measured in this run" for name in FIGURES}
    if not isinstance(fig["waiting"], dict):
        fig["waiting"] = {"native": fig["waiting"]}

    info = machine()
    out = ["# Benchmark results", "",
           f"Measured {info['date']} by `scripts/bench.sh`{' --quick (a smoke run: few rounds)' if args.quick else ''}"
           f" on {info['nproc']} cores of {info['cpu']}, Linux {info['kernel']}; tree {info['tree']}.",
           "Each ratio is the median of per-round ratios of sides run in turns in one run, with the least and"
           f" greatest: {rounds} rounds for the start, {busy_rounds} on the busy machine, {memory_rounds} for"
           f" memory, {read_rounds} for reading {PROGRAM_SHAPE[0]}-byte messages in {PROGRAM_SHAPE[1]}-byte"
           f" pieces, {sweep_rounds} for every other size, {wine_rounds} for Wine's pipes."
           + ("" if isolated else " Not run as root: the pipe's name was shared with the rest of the machine."),
           ""]
    rows = main_table(fig)
    out += rows
    out += ["", *DEFINITIONS]
    m = fig["memory"]
    if isinstance(m, dict) and m.get("parts"):
        out += ["", f"Virtual size of the program, {m['vm']:,} KiB:", ""]
        out += [f"- {part}: {kib:,} KiB" for part, kib in sorted(m["parts"].items(), key=lambda p: -p[1])]
    if isinstance(m, dict) and m.get("resident") and m.get("minimal_resident"):
        r, mr = m["resident"], m["minimal_resident"]
        out += ["", f"Resident after the sixth line: the program's file {r['file']:,} KiB (pages of the page cache,"
                f" as many as the cache holds and maps in) and private memory {r['private']:,} KiB; the minimal"
                f" Asio program's file {mr['file']:,} KiB and private memory {mr['private']:,} KiB."]
    if isinstance(fig["wine_reading"], dict):
        w = fig["wine_reading"]
        out += ["", f"Under Wine the layer reads {fmt_rate(w['wine'])} and a blocking ReadFile of whole messages"
                f" {fmt_rate(w['wine_floor'])}."]
    if isinstance(fig["reading"], dict):
        out += ["", "Reading by message size in 128-byte pieces, and by piece size of 4096-byte messages (native):",
                ""] + sweep_table(fig["reading"])
        if args.plot:
            problem = plot(fig["reading"], os.path.abspath(args.plot))
            where = os.path.relpath(os.path.abspath(args.plot),
                                    os.path.dirname(os.path.abspath(args.results or args.plot)))
            out += ["", f"Plot: `{where}`" if problem is None else f"Plot not drawn: {problem}."]
    text = "\n".join(out) + "\n"
    print(text)
    if args.results:
        with open(args.results, "w") as f:
            f.write(text)
    if args.readme:
        problem = update_readme(args.readme, info, rows)
        if problem:
            print(f"README not updated: {problem}", file=sys.stderr)
    if args.json:
        def plain(x):
            if isinstance(x, dict):
                return {(f"{k[0]}/{k[1]}" if isinstance(k, tuple) else k): plain(v) for k, v in x.items()}
            return x
        with open(args.json, "w") as f:
            json.dump(plain(fig), f, indent=1)
    return 0


if __name__ == "__main__":
    sys.exit(main())
