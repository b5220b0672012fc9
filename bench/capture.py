#!/usr/bin/python3
"""Whole-process figures of a BL capture, side by side in one run, against the device simulator.

Clients, run in rotating order so that the machine's load falls on all of them alike:
  nivra     the built program
  lean      bench/lean_client.c: a single-threaded C client doing the same dialogue with the
            same two flushes (the list file and its folder)
  pyserial  bench/pyserial_dialogue.py
Lists: the simulator's default list, and 1 MiB and 8 MiB lists. Each run, its standard output and
error files, goes through exit_peak, which reads the peak resident memory from VmHWM as the
process exits. Times are taken from the
simulator's event lines: "command" is from the command reaching the device to the end of the
process, "end" from the device's last byte of the list to the end of the process.

Also: `cat` through a pseudo-terminal for the same lists (the cost of moving the bytes alone),
and the utility runs (`nivra`, `nivra INI`) against a static C program that does nothing.

Usage: capture.py BUILD_DIR [--rounds N] [--folder DIR] [--out FILE]
"""
import argparse
import os
import pty
import re
import select
import shutil
import statistics
import subprocess
import sys
import tempfile
import termios
import time
import tty

HERE = os.path.dirname(os.path.abspath(__file__))


def make_list(path, size):
    """A list in the simulator's format whose whole reply (the echoed command, the header line
    and the list) stays just within `size` bytes, so that 8 MiB is a list at the capture limit.
    Returns the size of the list file it makes."""
    header = b"KD-7300 block list\r\n"
    size -= 64
    body = bytearray(b"Clear\r\n")
    i = 0
    while len(body) < size - 5:
        body += b"B%07d=0123456789,0123456789\r\n" % i
        i += 1
    del body[size - 5:]
    body += b"End\r\n"
    with open(path, "wb") as f:
        f.write(header + body)
    return len(body)


def read_figures(path):
    with open(path) as f:
        return {k: float(v) for k, v in (p.split("=") for p in f.read().split())}


class Simulator:
    def __init__(self, build, folder, list_file):
        args = [os.path.join(build, "nivra-sim"), "--link", os.path.join(folder, "ttyKD"),
                "--timestamps", "--quiet", "--time-limit", "120"]
        if list_file:
            args += ["--bl-file", list_file]
        self.proc = subprocess.Popen(args, cwd=folder, stdout=subprocess.PIPE, text=True)
        self.lines = []
        while True:
            line = self.proc.stdout.readline()
            if not line:
                raise RuntimeError("simulator ended before it was ready")
            self.lines.append(line)
            if line.startswith("ready ") or " ready " in line or line.rstrip().endswith("ready"):
                break
            if "ready" in line:
                break

    def events(self):
        self.proc.terminate()
        out, _ = self.proc.communicate(timeout=30)
        return "".join(self.lines) + out

    @staticmethod
    def time_of(events, what):
        for line in events.splitlines():
            if what in line:
                m = re.search(r"\[([0-9.]+)\]", line)
                if m:
                    return float(m.group(1))
        raise RuntimeError("no event %r in %s" % (what, events))


def client_command(name, build, folder):
    if name == "nivra":
        return [os.path.join(folder, "nivra"), "1", "0000", "BL"]
    if name == "lean":
        return [os.path.join(build, "bench_lean_client"), os.path.join(folder, "ttyKD"), "0000"]
    return ["/usr/bin/python3", os.path.join(HERE, "pyserial_dialogue.py"),
            os.path.join(folder, "ttyKD"), "0000", "BL", "0", "1"]


def one_run(name, build, base, list_size, wrapper=(), keep=None):
    """One BL run of client `name`, run under `wrapper` (a command prefix: a tracer, a profiler)
    when one is given; `keep(folder)` is called before the run's folder is removed."""
    folder = tempfile.mkdtemp(dir=base)
    try:
        shutil.copy(os.path.join(build, "nivra"), os.path.join(folder, "nivra"))
        with open(os.path.join(folder, "nivra.Ini"), "wb") as f:
            f.write(b"[SYSTEM]\r\nloop=0\r\nwait=1\r\nerrlog=0\r\nprint=0\r\n[RS232C]\r\n"
                    b"bps=9600\r\n[PORTS]\r\nCOM1=" + os.path.join(folder, "ttyKD").encode() +
                    b"\r\n")
        list_file = None
        expected = None
        if list_size:
            list_file = os.path.join(folder, "list")
            expected = make_list(list_file, list_size)
        sim = Simulator(build, folder, list_file)
        figures_file = os.path.join(folder, "figures.txt")
        # Standard output and error files, as a scheduled task's run has them.
        with open(os.path.join(folder, "console.out"), "wb") as out, \
                open(os.path.join(folder, "console.err"), "wb") as err:
            subprocess.run([os.path.join(build, "bench_exit_peak"), figures_file] +
                           list(wrapper) + client_command(name, build, folder), cwd=folder,
                           stdout=out, stderr=err, timeout=120)
        events = sim.events()
        fig = read_figures(figures_file)
        written = os.path.getsize(os.path.join(folder, "blist.txt")) \
            if os.path.exists(os.path.join(folder, "blist.txt")) else -1
        if fig["status"] != 0 or (expected is not None and written != expected):
            raise RuntimeError("%s: status %d, list of %d bytes (expected %s)"
                               % (name, fig["status"], written, expected))
        fig["command_ms"] = (fig["ended"] - Simulator.time_of(events, 'command "BL"')) * 1e3
        fig["end_ms"] = (fig["ended"] - Simulator.time_of(events, "list-sent BL")) * 1e3
        if keep:
            keep(folder)
        return fig
    finally:
        shutil.rmtree(folder, ignore_errors=True)


def cat_through_pty(size):
    """Moves `size` bytes through a raw pseudo-terminal and `cat`: seconds, cat's figures."""
    data = b"x" * (size - 2) + b"\r\n"
    master, slave = pty.openpty()
    tty.setraw(slave)
    figures_file = tempfile.mktemp()
    proc = subprocess.Popen([os.path.join(BUILD, "bench_exit_peak"), figures_file, "cat"],
                            stdin=slave, stdout=subprocess.PIPE, stderr=subprocess.DEVNULL)
    os.close(slave)
    os.set_blocking(master, False)
    out = proc.stdout.fileno()
    start = time.monotonic()
    written = got = 0
    while got < len(data):
        want_write = [master] if written < len(data) else []
        r, w, _ = select.select([out], want_write, [], 5)
        if w:
            written += os.write(master, data[written:written + 65536])
        if r:
            chunk = os.read(out, 65536)
            if not chunk:
                break
            got += len(chunk)
    elapsed = time.monotonic() - start
    os.close(master)  # cat reads the end of its input and ends
    proc.wait(timeout=30)
    fig = read_figures(figures_file)
    os.unlink(figures_file)
    fig["command_ms"] = elapsed * 1e3
    return fig


def utility_runs(base, rounds):
    folder = tempfile.mkdtemp(dir=base)
    try:
        shutil.copy(os.path.join(BUILD, "nivra"), os.path.join(folder, "nivra"))
        noop = os.path.join(folder, "noop")
        src = os.path.join(folder, "noop.c")
        with open(src, "w") as f:
            f.write("int main(void) { return 0; }\n")
        subprocess.run(["cc", "-O2", "-static", "-o", noop, src], check=True)
        runs = {"nivra (usage)": [os.path.join(folder, "nivra")],
                "nivra INI": [os.path.join(folder, "nivra"), "INI"],
                "static no-op C": [noop]}
        results = {k: [] for k in runs}
        for i in range(rounds):
            for name in list(runs)[i % 3:] + list(runs)[:i % 3]:
                figures_file = os.path.join(folder, "figures.txt")
                subprocess.run([os.path.join(BUILD, "bench_exit_peak"), figures_file] + runs[name],
                               cwd=folder, stdout=subprocess.DEVNULL, stderr=subprocess.DEVNULL)
                results[name].append(read_figures(figures_file))
        return results
    finally:
        shutil.rmtree(folder, ignore_errors=True)


def med(values):
    return statistics.median(values) if values else float("nan")


def pct(values, p):
    values = sorted(values)
    return values[min(len(values) - 1, int(round(p / 100 * (len(values) - 1))))]


def summary(label, runs, mib):
    cmd = [r["command_ms"] for r in runs]
    line = "%-28s command->exit min %7.1f med %7.1f ms" % (label, min(cmd), med(cmd))
    if "end_ms" in runs[0]:
        end = [r["end_ms"] for r in runs]
        line += " | End->exit med %6.1f p95 %6.1f ms" % (med(end), pct(end, 95))
    line += " | cpu med %6.1f ms | peak %6.2f MiB" % (
        med([r["cpu_ms"] for r in runs]), max(r["peak_kib"] for r in runs) / 1024)
    if mib:
        line += " | per MiB: faults %6.0f, csw %5.0f (vol %5.0f)" % (
            med([(r["minflt"] + r["majflt"]) / mib for r in runs]),
            med([(r["nvcsw"] + r["nivcsw"]) / mib for r in runs]),
            med([r["nvcsw"] / mib for r in runs]))
    return line


def main():
    global BUILD
    parser = argparse.ArgumentParser()
    parser.add_argument("build")
    parser.add_argument("--rounds", type=int, default=7)
    parser.add_argument("--folder", default=None, help="where the runs take place")
    parser.add_argument("--sizes", default="0,1,8", help="list sizes in MiB; 0: the default list")
    parser.add_argument("--clients", default="nivra,lean,pyserial")
    args = parser.parse_args()
    BUILD = os.path.abspath(args.build)
    base = args.folder or tempfile.gettempdir()
    clients = args.clients.split(",")
    fs = subprocess.run(["stat", "-f", "-c", "%T", base], capture_output=True, text=True).stdout
    print("runs in %s (%s), %d rounds, clients alternating" % (base, fs.strip(), args.rounds))
    for mib in [int(s) for s in args.sizes.split(",")]:
        size = mib << 20
        results = {c: [] for c in clients}
        for i in range(args.rounds):
            order = clients[i % len(clients):] + clients[:i % len(clients)]
            for c in order:
                results[c].append(one_run(c, BUILD, base, size))
        title = "%d MiB list" % mib if mib else "default list"
        print("== %s" % title)
        for c in clients:
            print(summary(c, results[c], mib))
        if mib:
            print(summary("cat through a pty", [cat_through_pty(size)
                                                for _ in range(args.rounds)], mib))
        sys.stdout.flush()
    print("== utility runs")
    for name, runs in utility_runs(base, max(args.rounds, 15) * 3).items():
        print("%-28s whole process med %6.2f ms min %6.2f ms | peak %6.2f MiB" % (
            name, med([r["wall_ms"] for r in runs]), min(r["wall_ms"] for r in runs),
            max(r["peak_kib"] for r in runs) / 1024))


if __name__ == "__main__":
    main()
