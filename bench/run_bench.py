#!/usr/bin/env python3
"""Runs the program's benchmarks and writes their figures as Markdown.

  run_bench.py --build DIR [--wine-program ARCH=EXE ...] [--wine-read-bench EXE]
               [--results FILE] [--plot FILE] [--quick]

DIR holds the Linux programs: pipeserv, floor, minimal_asio and read_bench
(in DIR or DIR/bench). Every figure is a ratio of two sides measured in one
run, the sides alternated over several rounds; the medians are reported.

  start    wall time from starting pipeserv to its sixth handler line on
           standard output, against bench/floor.cpp doing the same work
  waiting  CPU time (utime + stime, clock ticks) pipeserv uses in the
           5 seconds after its sixth line, native and under Wine
  reading  messages per second read through the pipe layer against a plain
           blocking read (read_bench), native and under Wine
  memory   pipeserv's peak resident size (VmHWM) after its sixth line,
           against bench/minimal_asio.cpp
  sizes    reading throughput over message sizes and piece sizes

When it runs as root it moves itself into a network namespace of its own,
so that a pipeserv started by something else on the machine (the pipe's
name lives in the namespace) cannot take the pipe from the benchmark. A
figure that cannot be measured says why; nothing here fails on a missed
target.
"""

import argparse
import ctypes
import datetime
import json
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
import time

ROOT = os.path.dirname(os.path.dirname(os.path.abspath(__file__)))
WINE_RUN = os.path.join(ROOT, "scripts", "wine-run.sh")
WAIT_SECONDS = 5.0
CLK_TCK = os.sysconf("SC_CLK_TCK")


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
        self.ended = False

    def read_until(self, done, deadline):
        """Reads standard output until done(text); the time it took, or None."""
        end = time.monotonic() + deadline
        while not done(self.text):
            left = end - time.monotonic()
            if left <= 0 or not select.select([self.out], [], [], left)[0]:
                return None
            chunk = os.read(self.out, 65536)
            if not chunk:
                self.ended = True
                return None
            self.text += chunk
        return time.perf_counter() - self.started

    def proc(self, name):
        with open(f"/proc/{self.pid}/{name}") as f:
            return f.read()

    def cpu_ticks(self):
        fields = self.proc("stat").rsplit(")", 1)[1].split()
        return int(fields[11]) + int(fields[12])

    def cpu_ns(self):
        """Time on a CPU of each thread alive now, from the scheduler, in ns."""
        times = {}
        for tid in os.listdir(f"/proc/{self.pid}/task"):
            try:
                with open(f"/proc/{self.pid}/task/{tid}/schedstat") as f:
                    times[tid] = int(f.read().split()[0])
            except (OSError, ValueError, IndexError):
                pass
        return times

    def peak_kib(self):
        for line in self.proc("status").splitlines():
            if line.startswith("VmHWM:"):
                return int(line.split()[1])
        raise Unmeasured("no VmHWM in /proc/PID/status")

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


def private_network_namespace():
    """Moves this process into a network namespace of its own; False if it
    may not (not root)."""
    if os.geteuid() != 0:
        return False
    libc = ctypes.CDLL(None, use_errno=True)
    return libc.unshare(0x40000000) == 0  # CLONE_NEWNET


# ------------------------------------------------------------------ figures

def alternate(rounds, first, second):
    """Runs first() and second() side by side for rounds, swapping the order
    every round: the lists of their results."""
    a, b = [], []
    for r in range(rounds):
        if r % 2 == 0:
            a.append(first())
            b.append(second())
        else:
            b.append(second())
            a.append(first())
    return a, b


def figure_start(bins, rounds):
    def timed(command):
        run, took = start_to_sixth_line(command)
        run.stop()
        return took * 1e3

    # A first run of each loads them into the page cache.
    timed([bins["pipeserv"]])
    timed([bins["floor"]])
    program, floor = alternate(rounds, lambda: timed([bins["pipeserv"]]), lambda: timed([bins["floor"]]))
    ratios = [p / f for p, f in zip(program, floor)]
    return {"program": statistics.median(program), "floor": statistics.median(floor),
            "ratio": statistics.median(ratios), "rounds": rounds}


def figure_memory(bins, rounds):
    def program():
        run, _ = start_to_sixth_line([bins["pipeserv"]])
        try:
            return run.peak_kib()
        finally:
            run.stop()

    def minimal():
        run = Started([bins["minimal_asio"]])
        try:
            if run.read_until(lambda t: b"waiting\n" in t, 30.0) is None:
                raise Unmeasured("minimal_asio did not start: " + run.errors())
            return run.peak_kib()
        finally:
            run.stop()

    prog, base = alternate(rounds, program, minimal)
    ratios = [p / b for p, b in zip(prog, base)]
    return {"program": statistics.median(prog), "minimal": statistics.median(base),
            "ratio": statistics.median(ratios), "rounds": rounds}


def waiting_ticks(command, deadline):
    """CPU ticks of a started program in the WAIT_SECONDS after its sixth
    line, and the scheduler's nanoseconds over the same time: the ticks are
    a cumulative count rounded down, so a few microseconds can show as one."""
    run, _ = start_to_sixth_line(command, deadline=deadline)
    try:
        ticks, ns = run.cpu_ticks(), run.cpu_ns()
        time.sleep(WAIT_SECONDS)
        if not os.path.exists(f"/proc/{run.pid}"):
            raise Unmeasured("the program ended while waiting")
        after = run.cpu_ns()
        used = sum(t - ns.get(tid, 0) for tid, t in after.items())
        return {"ticks": run.cpu_ticks() - ticks, "us": used / 1e3}
    finally:
        run.stop()


def figure_waiting(bins, wine_programs):
    """Native and each Wine build; the native one runs beside the first Wine
    one, the Wine ones one after another (they share one pipe name)."""
    import threading

    results = {"native": None}
    results.update(("wine " + arch, None) for arch, _ in wine_programs)

    def measure(label, command, deadline):
        try:
            results[label] = waiting_ticks(command, deadline)
        except Unmeasured as e:
            results[label] = str(e)
        except Exception as e:
            results[label] = f"failed: {type(e).__name__}: {e}"

    jobs = [("native", [bins["pipeserv"]], 30.0)]
    for arch, exe in wine_programs:
        if not os.path.exists(exe):
            results["wine " + arch] = "not built"
        elif not shutil.which("wine"):
            results["wine " + arch] = "no Wine"
        else:
            jobs.append(("wine " + arch, [WINE_RUN, exe], 180.0))
    while jobs:
        batch = [jobs.pop(0)]
        if batch[0][0] == "native" and jobs:
            batch.append(jobs.pop(0))
        threads = [threading.Thread(target=measure, args=job) for job in batch]
        for t in threads:
            t.start()
        for t in threads:
            t.join()
    return results


NAME = re.compile(r"read/(floor|layer)/message:(\d+)/piece:(\d+)/round:(\d+)")


def run_read_bench(command, timeout):
    """Runs read_bench; {(message, piece): {"floor": [...], "layer": [...], "ratio": [...]}}."""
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
    rates = {}
    errors = []
    for b in data.get("benchmarks", []):
        m = NAME.match(b["name"])
        if not m:
            continue
        side, message, piece, round_ = m.group(1), int(m.group(2)), int(m.group(3)), int(m.group(4))
        if b.get("error_occurred"):
            errors.append(f"{b['name']}: {b.get('error_message')}")
            continue
        rates.setdefault((message, piece), {}).setdefault(side, {})[round_] = b["items_per_second"]
    shapes = {}
    for shape, sides in rates.items():
        floor, layer = sides.get("floor", {}), sides.get("layer", {})
        paired = sorted(set(floor) & set(layer))
        if not paired:
            continue
        shapes[shape] = {
            "floor": statistics.median(floor[r] for r in paired),
            "layer": statistics.median(layer[r] for r in paired),
            "ratio": statistics.median(layer[r] / floor[r] for r in paired),
            "rounds": len(paired),
        }
    if not shapes:
        raise Unmeasured("read_bench measured nothing" + (f": {errors[0]}" if errors else ""))
    return shapes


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
        dirty = subprocess.run(["git", "-C", ROOT, "status", "--porcelain", "--", "winpipe", "src"],
                               capture_output=True, text=True).stdout.strip()
        tree = (head or "unknown") + (" with uncommitted changes in winpipe/ or src/" if dirty else "")
    except OSError:
        tree = "unknown"
    return {"date": datetime.datetime.now().astimezone().strftime("%Y-%m-%d %H:%M %Z"),
            "nproc": os.cpu_count(), "cpu": model, "kernel": platform.release(), "tree": tree}


def verdict(ok):
    return "met" if ok else "**missed**"


def fmt_rate(r):
    return f"{r / 1e3:,.0f} k/s" if r >= 1e4 else f"{r:,.0f} /s"


def main_table(fig):
    rows = ["| Figure | Program | Against | Ratio (median) | Target | |",
            "|---|---|---|---|---|---|"]

    def row(name, *cells):
        rows.append("| " + " | ".join([name, *cells]) + " |")

    s = fig["start"]
    if isinstance(s, str):
        row("Start to sixth line", s, "", "", "≤ 1.3× floor", "")
    else:
        row("Start to sixth line", f"{s['program']:.2f} ms", f"{s['floor']:.2f} ms (floor)",
            f"{s['ratio']:.2f}×", "≤ 1.3× floor", verdict(s["ratio"] <= 1.3))

    tick_us = 1e6 / CLK_TCK
    for label, w in fig["waiting"].items():
        name = f"Waiting 5 s, {label}"
        if not isinstance(w, dict):
            row(name, str(w), "", "", "0 ticks", "")
            continue
        cells = f"{w['ticks']} ticks ({w['us']:,.0f} µs on CPU)"
        if w["ticks"] == 0:
            row(name, cells, "", "", "0 ticks", verdict(True))
        elif w["us"] < tick_us:
            row(name, cells, "", "", "0 ticks", "met: under one tick of CPU; the count crossed a tick")
        else:
            row(name, cells, "", "", "0 ticks", verdict(False))

    for label, shapes in fig["reading"].items():
        name = f"Reading 257 B in 128 B, {label}"
        # The target is the layer's; under Wine the same code runs on
        # Boost.Asio's own stream over Wine's pipes, and is only reported.
        native = label == "native"
        target = "≥ 0.7× floor" if native else "reported"
        if isinstance(shapes, str):
            row(name, shapes, "", "", target, "")
        elif (257, 128) not in shapes:
            row(name, "not measured", "", "", target, "")
        else:
            r = shapes[(257, 128)]
            row(name, fmt_rate(r["layer"]), fmt_rate(r["floor"]) + " (floor)", f"{r['ratio']:.2f}×",
                target, verdict(r["ratio"] >= 0.7) if native else "")

    m = fig["memory"]
    if isinstance(m, str):
        row("Peak resident size", m, "", "", "≤ 1.2× minimal Asio", "")
    else:
        row("Peak resident size", f"{m['program']:,} KiB", f"{m['minimal']:,} KiB (minimal Asio)",
            f"{m['ratio']:.2f}×", "≤ 1.2× minimal Asio", verdict(m["ratio"] <= 1.2))
    return rows


def sweep_tables(label, shapes):
    rows = []
    for title, key, pick in (("message size, 128-byte pieces", "Message", lambda m, p: p == 128),
                             ("piece size, 4096-byte messages", "Piece", lambda m, p: m == 4096)):
        chosen = sorted((s for s in shapes if pick(*s)), key=lambda s: s[0] if key == "Message" else s[1])
        if not chosen:
            continue
        rows += ["", f"Reading by {title}, {label}:", "",
                 f"| {key} | Layer | Floor | Layer MB/s | Ratio |", "|---:|---:|---:|---:|---:|"]
        for m, p in chosen:
            r = shapes[(m, p)]
            rows.append(f"| {m if key == 'Message' else p} B | {fmt_rate(r['layer'])} | {fmt_rate(r['floor'])} "
                        f"| {r['layer'] * m / 1e6:,.1f} | {r['ratio']:.2f}× |")
    return rows


def plot(reading, path):
    """A PNG of messages per second by message size and by piece size."""
    gnuplot = shutil.which("gnuplot")
    if not gnuplot:
        return "no gnuplot: install gnuplot-nox for the plot"
    series = {label: shapes for label, shapes in reading.items() if not isinstance(shapes, str)}
    if not series:
        return "nothing to plot"
    work = tempfile.mkdtemp()
    try:
        panels = []
        for title, xlabel, pick, x in (
                ("By message size, 128-byte pieces", "message size (bytes)", lambda m, p: p == 128, 0),
                ("By piece size, 4096-byte messages", "piece size (bytes)", lambda m, p: m == 4096, 1)):
            lines = []
            for n, (label, shapes) in enumerate(series.items()):
                chosen = sorted((s for s in shapes if pick(*s)), key=lambda s: s[x])
                data = os.path.join(work, f"{x}-{n}.dat")
                with open(data, "w") as f:
                    for s in chosen:
                        f.write(f"{s[x]} {shapes[s]['layer']} {shapes[s]['floor']}\n")
                dash = 1 if n == 0 else 2
                lines.append(f"'{data}' using 1:2 with linespoints lw 2 dt {dash} lc 1 title 'layer, {label}'")
                lines.append(f"'{data}' using 1:3 with linespoints lw 2 dt {dash} lc 2 title 'floor, {label}'")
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
    "- *Start to sixth line*: wall time from starting `pipeserv` to the end of its sixth handler line"
    " on standard output (read through a pipe), against `bench/floor.cpp`: a socketpair(AF_UNIX,"
    " SOCK_SEQPACKET), one 257-byte send, the message received whole and handed out in 128-byte"
    " pieces, the same lines, no library and no threads.",
    "- *Waiting*: utime + stime of the program's process, in clock ticks"
    f" ({CLK_TCK} a second), over the {WAIT_SECONDS:.0f} s after its sixth line.",
    "- *Reading*: `bench/read_bench.cpp`, messages per second. Layer: a writer thread's WriteFile on the"
    " client end, the server end read with async_read and transfer_at_least(1) into the piece-sized"
    " buffer on an io_context, re-armed from the handler, as the program reads. Floor: the same"
    " messages taken whole by a blocking loop, recv on a socketpair(AF_UNIX, SOCK_SEQPACKET) natively,"
    " ReadFile on a synchronous pipe under Wine. Under Wine the layer is Boost.Asio's"
    " windows::stream_handle on Wine's named pipes.",
    "- *Peak resident size*: VmHWM of `pipeserv` after its sixth line, against `bench/minimal_asio.cpp`"
    " (one thread, an io_context, one pending wait on a socketpair).",
]


# --------------------------------------------------------------------- main

def find_bins(build):
    bins = {}
    for name in ("pipeserv", "floor", "minimal_asio", "read_bench"):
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
    ap.add_argument("--quick", action="store_true", help="fewer rounds, shorter runs")
    args = ap.parse_args()

    bins = find_bins(args.build)
    isolated = private_network_namespace()
    rounds, memory_rounds = (5, 3) if args.quick else (31, 9)
    read_rounds, sweep_rounds, min_time = (3, 1, 0.03) if args.quick else (7, 3, 0.1)
    bench_args = [f"--rounds={read_rounds}", f"--sweep-rounds={sweep_rounds}", f"--min-time={min_time}"]
    # Under Wine a completion takes a hundred times longer: fewer rounds of
    # the sizes keep the whole run within minutes.
    wine_sweep_rounds = min(sweep_rounds, 2)
    wine_args = [f"--rounds={read_rounds}", f"--sweep-rounds={wine_sweep_rounds}", f"--min-time={min_time}"]
    wine_programs = [tuple(w.split("=", 1)) for w in args.wine_program]

    fig = {}
    fig["start"] = measure("start to sixth line", figure_start, bins, rounds)
    fig["memory"] = measure("peak resident size", figure_memory, bins, memory_rounds)
    fig["waiting"] = measure("waiting", figure_waiting, bins, wine_programs)
    if isinstance(fig["waiting"], str):
        fig["waiting"] = {"native": fig["waiting"]}
    fig["reading"] = {}
    if "read_bench" in bins:
        fig["reading"]["native"] = measure("reading, native", run_read_bench, [bins["read_bench"]] + bench_args, 240)
    else:
        fig["reading"]["native"] = "not built"
    wine_label = "Wine x64"
    if not args.wine_read_bench or not os.path.exists(args.wine_read_bench):
        fig["reading"][wine_label] = "not built"
    elif not shutil.which("wine"):
        fig["reading"][wine_label] = "no Wine"
    else:
        fig["reading"][wine_label] = measure("reading, Wine", run_read_bench,
                                             [WINE_RUN, args.wine_read_bench] + wine_args, 300)

    info = machine()
    out = ["# Benchmark results", "",
           f"Measured {info['date']} by `scripts/bench.sh`{' (quick)' if args.quick else ''} on "
           f"{info['nproc']} cores of {info['cpu']}, Linux {info['kernel']}; tree {info['tree']}.",
           "Each ratio is the median of per-round ratios, the two sides run alternately"
           f" ({rounds} rounds for the start, {memory_rounds} for memory, {read_rounds} for reading"
           f" 257-byte messages, {sweep_rounds} ({wine_sweep_rounds} under Wine) for each size below)."
           + ("" if isolated else " Not run as root: the pipe name was shared with the rest of the machine."),
           ""]
    out += main_table(fig)
    out += ["", *DEFINITIONS]
    for label, shapes in fig["reading"].items():
        if not isinstance(shapes, str):
            out += sweep_tables(label, shapes)
    if args.plot:
        problem = plot(fig["reading"], os.path.abspath(args.plot))
        out += ["", f"Plot: `{os.path.relpath(args.plot, os.path.dirname(os.path.abspath(args.results or args.plot)))}`"
                if problem is None else f"Plot not drawn: {problem}."]
    text = "\n".join(out) + "\n"
    print(text)
    if args.results:
        with open(args.results, "w") as f:
            f.write(text)
    return 0


if __name__ == "__main__":
    sys.exit(main())
