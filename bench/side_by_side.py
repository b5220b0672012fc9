#!/usr/bin/python3
"""nivra and the lean C client (bench/lean_client.c) side by side, in one table: the same BL
dialogue on a pseudo-terminal against the device simulator, a small list (the simulator's
default) and a 1 MiB one.

  instructions    valgrind --tool=callgrind, every thread of the process, the loader included;
                  they repeat whatever the machine's load
  syscalls        strace -f: all of a run, and per received chunk: the difference between the
                  1 MiB run and the small one divided by the difference in reads from the port
  threads         the threads a run starts (strace -f: clone calls) and the main one
  CPU, peak RSS   runs without a tracer, through bench/exit_peak.c, clients alternating; medians
                  of CPU and of the peak, and the highest peak
  ser2net         CPU of 1 MiB BL runs through ser2net's raw TCP port on 127.0.0.1 (when
                  ser2net is installed; the lean client then speaks TCP, paced as nivra is;
                  bench/network_side_by_side.py has the network figures in full)

Needs valgrind and strace (Debian: apt-get install valgrind strace) and an optimised build with
the benchmarks (NIVRA_BENCH=ON builds bench_lean_client and bench_exit_peak).

Usage: side_by_side.py BUILD_DIR [--rounds N] [--top N] [--folder DIR]
  --top N   also the N functions of nivra's 1 MiB run with the most instructions (inclusive)
"""
import argparse
import collections
import os
import re
import shutil
import statistics
import subprocess
import socket
import sys
import tempfile
import time

sys.path.insert(0, os.path.dirname(os.path.abspath(__file__)))
import capture  # noqa: E402

CLIENTS = ("nivra", "lean")
SIZES = (("small BL", 0), ("1 MiB BL", 1 << 20))


def need(tool):
    if not shutil.which(tool):
        sys.exit("side_by_side.py needs %s (Debian: apt-get install %s)" % (tool, tool))


def instructions(build, base, client, size, top):
    """Instructions of one run; with `top`, also callgrind_annotate's heaviest functions."""
    result = {}

    def keep(folder):
        out = os.path.join(folder, "callgrind.out")
        with open(out) as f:
            for line in f:
                if line.startswith("totals:") or line.startswith("summary:"):
                    result["ir"] = int(line.split()[1])
        if top:
            annotated = subprocess.run(["callgrind_annotate", "--inclusive=yes", out],
                                       capture_output=True, text=True).stdout
            rows = [l for l in annotated.splitlines() if re.match(r"^\s*[0-9,]+ \(", l)]
            result["top"] = rows[:top]

    capture.one_run(client, build, base, size, keep=keep, wrapper=[
        "valgrind", "--tool=callgrind", "--callgrind-out-file=callgrind.out", "--quiet"])
    return result


CALL = re.compile(r"^(?:\d+\s+)?(\w+)\((.*)")
RESUMED = re.compile(r"^(\d+)\s+<\.\.\. \w+ resumed>(.*)")


def syscalls(build, base, client, size):
    """The calls of one run by name (ioctls by request), the port's reads and bytes, threads."""
    result = {}

    def keep(folder):
        calls = collections.Counter()
        port_fd = None
        port_reads = port_bytes = 0
        pending = {}  # a call another thread's call cut in two, by thread: its name and start
        with open(os.path.join(folder, "strace.log")) as f:
            for line in f:
                r = RESUMED.match(line)
                if r and r.group(1) in pending:
                    name, rest = pending.pop(r.group(1))
                    rest = rest.replace("<unfinished ...>", "") + r.group(2)
                else:
                    m = CALL.match(line)
                    if not m:
                        continue  # a signal, an exit
                    name, rest = m.groups()
                    if name == "ioctl":
                        request = rest.split(",")[1].strip() if "," in rest else "?"
                        name = "ioctl " + request
                    calls[name] += 1
                    if rest.rstrip().endswith("<unfinished ...>"):
                        pending[line.split()[0]] = (name, rest)
                        continue
                if name in ("openat", "open") and "ttyKD" in rest:
                    r = re.search(r"= (\d+)$", rest.strip())
                    if r:
                        port_fd = r.group(1)
                elif name == "read" and port_fd is not None and rest.startswith(port_fd + ","):
                    port_reads += 1
                    r = re.search(r"= (\d+)$", rest.strip())
                    if r:
                        port_bytes += int(r.group(1))
        result.update(calls=calls, port_reads=port_reads, port_bytes=port_bytes,
                      threads=1 + calls["clone"] + calls["clone3"])

    capture.one_run(client, build, base, size, keep=keep, wrapper=[
        "strace", "-f", "-qq", "-o", "strace.log"])
    return result


def untraced(build, base, rounds):
    """CPU and peak memory of runs without a tracer, the clients alternating."""
    figures = {(c, s): [] for c in CLIENTS for _, s in SIZES}
    for i in range(rounds):
        for _, size in SIZES:
            for c in CLIENTS[i % 2:] + CLIENTS[:i % 2]:
                figures[(c, size)].append(capture.one_run(c, build, base, size))
    return figures


def through_ser2net(build, base, rounds):
    """CPU of 1 MiB BL runs through ser2net's raw TCP port, clients alternating; None without
    ser2net."""
    ser2net = shutil.which("ser2net") or ("/usr/sbin/ser2net"
                                          if os.access("/usr/sbin/ser2net", os.X_OK) else None)
    if not ser2net:
        return None
    folder = tempfile.mkdtemp(dir=base)
    procs = []
    try:
        expected = capture.make_list(os.path.join(folder, "list"), 1 << 20)
        sim = subprocess.Popen([os.path.join(build, "nivra-sim"), "--link",
                                os.path.join(folder, "tty"), "--sessions", "0", "--time-limit",
                                "3600", "--quiet", "--bl-file", os.path.join(folder, "list")],
                               stdout=subprocess.PIPE, stderr=subprocess.DEVNULL, text=True)
        procs.append(sim)
        sim.stdout.readline()  # its ready line
        with socket.socket() as s:
            s.bind(("127.0.0.1", 0))
            port = s.getsockname()[1]
        with open(os.path.join(folder, "ser2net.yaml"), "w") as f:
            f.write("connection: &raw\n  accepter: tcp,127.0.0.1,%d\n"
                    "  connector: serialdev,%s,9600n81,local\n" % (port, os.path.join(folder, "tty")))
        procs.append(subprocess.Popen([ser2net, "-n", "-c", os.path.join(folder, "ser2net.yaml"),
                                       "-P", os.path.join(folder, "s2n.pid")],
                                      stdout=subprocess.DEVNULL, stderr=subprocess.DEVNULL))
        for _ in range(200):
            try:
                socket.create_connection(("127.0.0.1", port), 1).close()
                break
            except OSError:
                time.sleep(0.05)
        url = "socket://127.0.0.1:%d" % port
        shutil.copy(os.path.join(build, "nivra"), os.path.join(folder, "nivra"))
        with open(os.path.join(folder, "nivra.Ini"), "wb") as f:
            f.write(b"[SYSTEM]\r\nloop=0\r\nwait=1\r\nerrlog=0\r\nprint=0\r\n[RS232C]\r\n"
                    b"bps=9600\r\n[PORTS]\r\nCOM1=" + url.encode() + b"\r\n")
        # The lean client keeps nivra's pace (its `wait` of 1 s): a command sent at once after
        # the connect reply gets the list in far fewer, larger receives (bench/network.md).
        commands = {"nivra": [os.path.join(folder, "nivra"), "1", "0000", "BL"],
                    "lean": [os.path.join(build, "bench_lean_client"), url, "0000", "1000"]}
        cpu = {c: [] for c in CLIENTS}
        for i in range(rounds):
            for c in CLIENTS[i % 2:] + CLIENTS[:i % 2]:
                # ser2net closes the device a moment after its client has gone; the simulator
                # tells sessions apart by the opening of its pseudo-terminal. Not measured.
                time.sleep(0.3)
                figures = os.path.join(folder, "figures.txt")
                list_file = os.path.join(folder, "blist.txt")
                if os.path.exists(list_file):
                    os.unlink(list_file)
                subprocess.run([os.path.join(build, "bench_exit_peak"), figures] + commands[c],
                               cwd=folder, stdout=subprocess.DEVNULL, stderr=subprocess.DEVNULL,
                               timeout=120)
                fig = capture.read_figures(figures)
                written = os.path.getsize(list_file) if os.path.exists(list_file) else -1
                if fig["status"] != 0 or written != expected:
                    raise RuntimeError("ser2net, %s: status %d, list of %d bytes (expected %d)"
                                       % (c, fig["status"], written, expected))
                cpu[c].append(fig["cpu_ms"])
        return cpu
    finally:
        for p in procs:
            p.terminate()
            p.wait(timeout=30)
        shutil.rmtree(folder, ignore_errors=True)


def ratio(a, b):
    return "%.2f×" % (a / b) if b else "-"


def main():
    parser = argparse.ArgumentParser()
    parser.add_argument("build")
    parser.add_argument("--rounds", type=int, default=5)
    parser.add_argument("--top", type=int, default=0)
    parser.add_argument("--folder", default=None, help="where the runs take place")
    args = parser.parse_args()
    need("valgrind")
    need("strace")
    build = os.path.abspath(args.build)
    capture.BUILD = build
    base = tempfile.mkdtemp(dir=args.folder)
    try:
        ir = {(c, s): instructions(build, base, c, s, args.top if c == "nivra" and s else 0)
              for c in CLIENTS for _, s in SIZES}
        sc = {(c, s): syscalls(build, base, c, s) for c in CLIENTS for _, s in SIZES}
        run = untraced(build, base, args.rounds)
        s2n = through_ser2net(build, base, args.rounds)
    finally:
        shutil.rmtree(base, ignore_errors=True)

    rows = []
    for label, size in SIZES:
        n, l = ir[("nivra", size)]["ir"], ir[("lean", size)]["ir"]
        rows.append(("instructions, %s" % label, "%.2f M" % (n / 1e6), "%.2f M" % (l / 1e6),
                     ratio(n, l)))
    for label, size in SIZES:
        n = statistics.median(r["cpu_ms"] for r in run[("nivra", size)])
        l = statistics.median(r["cpu_ms"] for r in run[("lean", size)])
        rows.append(("CPU, %s (median)" % label, "%.1f ms" % n, "%.1f ms" % l, ratio(n, l)))
    if s2n:
        n, l = statistics.median(s2n["nivra"]), statistics.median(s2n["lean"])
        rows.append(("CPU, 1 MiB BL through ser2net (median)", "%.1f ms" % n, "%.1f ms" % l,
                     ratio(n, l)))
    per_chunk = {}
    for c in CLIENTS:
        small, big = sc[(c, 0)], sc[(c, 1 << 20)]
        chunks = big["port_reads"] - small["port_reads"]
        delta = {k: (big["calls"][k] - small["calls"][k]) / chunks
                 for k in big["calls"] if chunks and big["calls"][k] != small["calls"][k]}
        per_chunk[c] = (sum(delta.values()), delta, big["port_bytes"] / max(big["port_reads"], 1))
    rows.append(("syscalls per received chunk", "%.1f" % per_chunk["nivra"][0],
                 "%.1f" % per_chunk["lean"][0], ratio(per_chunk["nivra"][0], per_chunk["lean"][0])))
    n, l = (sum(sc[(c, 0)]["calls"].values()) for c in CLIENTS)
    rows.append(("syscalls per small run", str(n), str(l), ratio(n, l)))
    for label, size in SIZES:
        rows.append(("threads per run, %s" % label, str(sc[("nivra", size)]["threads"]),
                     str(sc[("lean", size)]["threads"]), ""))
    for label, size in SIZES:
        peaks = {c: [r["peak_kib"] / 1024 for r in run[(c, size)]] for c in CLIENTS}
        n, l = (statistics.median(peaks[c]) for c in CLIENTS)
        rows.append(("peak RSS, %s (median; highest)" % label,
                     "%.2f MiB; %.2f MiB" % (n, max(peaks["nivra"])),
                     "%.2f MiB; %.2f MiB" % (l, max(peaks["lean"])), ratio(n, l)))

    print("| figure | nivra | lean client | ratio |")
    print("|---|---|---|---|")
    for row in rows:
        print("| %s |" % " | ".join(row))
    for c in CLIENTS:
        total, delta, mean = per_chunk[c]
        parts = ", ".join("%s %.2f" % (k, v) for k, v in sorted(delta.items(), key=lambda kv: -kv[1])
                          if abs(v) >= 0.05)
        print("%s, per received chunk (%.0f bytes on average): %s" % (c, mean, parts))
    if args.top:
        print("nivra, 1 MiB BL, the heaviest functions (instructions, inclusive):")
        for line in ir[("nivra", 1 << 20)].get("top", []):
            print("  " + line.strip())


if __name__ == "__main__":
    main()
