#!/usr/bin/python3
"""nivra and the lean C client (bench/lean_client.c) side by side on a network port: 1 MiB BL
runs through ser2net's raw TCP port on 127.0.0.1, against the device simulator on a
pseudo-terminal behind it; nivra also through ser2net's RFC 2217 port (the lean client speaks
raw TCP only).

The lean client runs twice: "lean paced" keeps nivra's pace (500 ms after the open, the `wait`
of 1 s after the password, then the command), "lean at once" sends the command as soon as the
connect reply is there. The pace decides how ser2net sends the list: a command right after the
reply leaves the connection in delayed-acknowledgement mode, ser2net's small writes wait for
their acknowledgement and go out in full-sized segments (some 23 receives for 1 MiB); after a
pause every write is acknowledged at once and goes out alone (some 1,000 receives of 1 KiB).
The receives, and with them the CPU, differ some fifteen-fold between the two lean runs; the
figure to hold nivra against is "lean paced", the same dialogue.

  CPU             user + system time of the client process (getrusage through
                  bench/exit_peak.c), clients alternating, `--rounds` runs each: median, lowest,
                  highest. A run on a busy machine costs more CPU (caches, migrations): compare
                  the two clients of one table, never figures of different tables.
  instructions    valgrind --tool=callgrind, every thread of the client, the loader included;
                  median of `--callgrind` runs. They do not depend on the machine's load, only
                  on how the bytes come in chunks (a slower client reads larger ones).
  syscalls        strace -f: the calls of one run, the received chunks (reads or receives on the
                  socket that brought bytes) and their mean size, the calls per chunk (all of
                  the run's calls divided by its chunks), and the threads the run started.

Every run's list file is checked against the list the simulator sent.

Needs ser2net, valgrind and strace, and an optimised build with the benchmarks
(NIVRA_BENCH=ON builds bench_lean_client and bench_exit_peak; the RFC 2217 row also needs
libnivra_modem_lines_preload.so of the tests).

Usage: network_side_by_side.py BUILD_DIR [--rounds N] [--callgrind N] [--folder DIR]
                               [--nivra PATH]
  --nivra PATH   run this nivra instead of BUILD_DIR's (another commit's, to compare with)
"""
import argparse
import collections
import os
import re
import shutil
import socket
import statistics
import subprocess
import sys
import tempfile
import time

sys.path.insert(0, os.path.dirname(os.path.abspath(__file__)))
import capture  # noqa: E402

LIST_SIZE = 1 << 20
CLIENTS = ("nivra", "lean paced", "lean at once", "nivra rfc2217")
BASE = "lean paced"


def need(tool, path=None):
    found = shutil.which(tool) or (path if path and os.access(path, os.X_OK) else None)
    if not found:
        sys.exit("network_side_by_side.py needs %s (Debian: apt-get install %s)" % (tool, tool))
    return found


def free_port():
    with socket.socket() as s:
        s.bind(("127.0.0.1", 0))
        return s.getsockname()[1]


class Rig:
    """The simulator on a pseudo-terminal and ser2net in front of it, raw and RFC 2217."""

    def __init__(self, build, folder, nivra=None):
        self.build, self.folder, self.procs = build, folder, []
        self.expected = capture.make_list(os.path.join(folder, "list"), LIST_SIZE)
        sim = subprocess.Popen([os.path.join(build, "nivra-sim"), "--link",
                                os.path.join(folder, "tty"), "--sessions", "0", "--time-limit",
                                "3600", "--quiet", "--bl-file", os.path.join(folder, "list")],
                               stdout=subprocess.PIPE, stderr=subprocess.DEVNULL, text=True)
        self.procs.append(sim)
        sim.stdout.readline()  # its ready line
        raw, rfc = free_port(), free_port()
        tty = os.path.join(folder, "tty")
        with open(os.path.join(folder, "ser2net.yaml"), "w") as f:
            f.write("connection: &raw\n  accepter: tcp,127.0.0.1,%d\n"
                    "  connector: serialdev,%s,9600n81,local\n" % (raw, tty))
            f.write("connection: &rfc2217\n  accepter: telnet(rfc2217),tcp,127.0.0.1,%d\n"
                    "  connector: serialdev,%s,9600n81,local\n" % (rfc, tty))
        env = dict(os.environ)
        preload = os.path.join(build, "libnivra_modem_lines_preload.so")
        if os.path.exists(preload):
            env["LD_PRELOAD"] = preload  # ser2net's RFC 2217 side asks the pty's modem lines
        self.procs.append(subprocess.Popen(
            [need("ser2net", "/usr/sbin/ser2net"), "-n", "-c",
             os.path.join(folder, "ser2net.yaml"), "-P", os.path.join(folder, "s2n.pid")],
            stdout=subprocess.DEVNULL, stderr=subprocess.DEVNULL, env=env))
        for _ in range(200):
            try:
                socket.create_connection(("127.0.0.1", raw), 1).close()
                break
            except OSError:
                time.sleep(0.05)
        shutil.copy(nivra or os.path.join(build, "nivra"), os.path.join(folder, "nivra"))
        with open(os.path.join(folder, "nivra.Ini"), "wb") as f:
            f.write(b"[SYSTEM]\r\nloop=0\r\nwait=1\r\nerrlog=0\r\nprint=0\r\n[RS232C]\r\n"
                    b"bps=9600\r\n[PORTS]\r\nCOM1=socket://127.0.0.1:%d\r\n"
                    b"COM2=rfc2217://127.0.0.1:%d\r\n" % (raw, rfc))
        self.commands = {
            "nivra": [os.path.join(folder, "nivra"), "1", "0000", "BL"],
            "lean paced": [os.path.join(build, "bench_lean_client"),
                           "socket://127.0.0.1:%d" % raw, "0000", "1000"],
            "lean at once": [os.path.join(build, "bench_lean_client"),
                             "socket://127.0.0.1:%d" % raw, "0000"],
            "nivra rfc2217": [os.path.join(folder, "nivra"), "2", "0000", "BL"],
        }

    def run(self, client, wrapper=()):
        """One run of `client` under `wrapper`; its figures (exit_peak's) once the list is
        checked."""
        # ser2net closes the device a moment after its client has gone; the simulator tells
        # sessions apart by the opening of its pseudo-terminal. Not measured.
        time.sleep(0.3)
        figures = os.path.join(self.folder, "figures.txt")
        list_file = os.path.join(self.folder, "blist.txt")
        if os.path.exists(list_file):
            os.unlink(list_file)
        done = subprocess.run([os.path.join(self.build, "bench_exit_peak"), figures] +
                              list(wrapper) + self.commands[client], cwd=self.folder,
                              stdout=subprocess.DEVNULL, stderr=subprocess.PIPE, timeout=300)
        fig = capture.read_figures(figures)
        written = os.path.getsize(list_file) if os.path.exists(list_file) else -1
        if fig["status"] != 0 or written != self.expected:
            raise RuntimeError("%s: status %d, list of %d bytes (expected %d); standard error:\n%s"
                               % (client, fig["status"], written, self.expected,
                                  done.stderr.decode(errors="replace")[-3000:]))
        return fig

    def close(self):
        for p in self.procs:
            p.terminate()
            p.wait(timeout=30)


CALL = re.compile(r"^(\d+)\s+(\w+)\((.*)")
RESUMED = re.compile(r"^(\d+)\s+<\.\.\. (\w+) resumed>(.*)")


def syscalls(rig, client):
    """strace -f of one run: calls by name, received chunks and bytes, threads."""
    log = os.path.join(rig.folder, "strace.log")
    rig.run(client, ["strace", "-f", "-qq", "-o", log])
    calls = collections.Counter()
    sockets, chunks, received = set(), 0, 0
    unfinished = {}  # pid: the call's text so far
    with open(log) as f:
        for line in f:
            line = line.rstrip("\n")
            m = CALL.match(line)
            if m:
                pid, name, rest = m.groups()
                if rest.endswith("<unfinished ...>"):
                    unfinished[pid] = (name, rest[:-len("<unfinished ...>")])
                    continue
            else:
                m = RESUMED.match(line)
                if not m:
                    continue  # a signal, an exit
                pid, name, rest = m.groups()
                rest = unfinished.pop(pid, (name, ""))[1] + rest
            calls[name] += 1
            result = re.search(r"= (-?\d+)", rest.rsplit(")", 1)[-1])
            value = int(result.group(1)) if result else -1
            if name == "socket" and value >= 0:
                sockets.add(str(value))
            elif name in ("read", "recvfrom", "recv", "recvmsg") and \
                    rest.split(",")[0].strip() in sockets and value > 0:
                chunks += 1
                received += value
    os.unlink(log)
    return {"calls": calls, "chunks": chunks, "bytes": received,
            "threads": 1 + calls["clone"] + calls["clone3"]}


def instructions(rig, client):
    out = os.path.join(rig.folder, "callgrind.out")
    rig.run(client, ["valgrind", "--tool=callgrind", "--callgrind-out-file=" + out, "--quiet"])
    with open(out) as f:
        for line in f:
            if line.startswith("totals:") or line.startswith("summary:"):
                total = int(line.split()[1])
    os.unlink(out)
    return total


def main():
    parser = argparse.ArgumentParser()
    parser.add_argument("build")
    parser.add_argument("--rounds", type=int, default=15)
    parser.add_argument("--callgrind", type=int, default=3)
    parser.add_argument("--folder", default=None, help="where the runs take place")
    parser.add_argument("--nivra", default=None, help="the nivra to run instead of the build's")
    args = parser.parse_args()
    need("valgrind")
    need("strace")
    build = os.path.abspath(args.build)
    folder = tempfile.mkdtemp(dir=args.folder)
    rig = Rig(build, folder, args.nivra and os.path.abspath(args.nivra))
    try:
        cpu = {c: [] for c in CLIENTS}
        for i in range(args.rounds):
            for c in CLIENTS[i % len(CLIENTS):] + CLIENTS[:i % len(CLIENTS)]:
                cpu[c].append(rig.run(c)["cpu_ms"])
        ir = {c: statistics.median(instructions(rig, c) for _ in range(args.callgrind))
              for c in CLIENTS}
        sc = {c: syscalls(rig, c) for c in CLIENTS}
    finally:
        rig.close()
        shutil.rmtree(folder, ignore_errors=True)

    base_cpu = statistics.median(cpu[BASE])
    print("1 MiB BL through ser2net on 127.0.0.1, %d runs each (CPU), %d under callgrind"
          % (args.rounds, args.callgrind))
    print("| client | CPU median | CPU lowest–highest | vs %s | instructions | vs %s | "
          % (BASE, BASE) + "syscalls | chunks (mean bytes) | syscalls per chunk | threads |")
    print("|---|---|---|---|---|---|---|---|---|---|")
    for c in CLIENTS:
        med = statistics.median(cpu[c])
        s = sc[c]
        total = sum(s["calls"].values())
        print("| %s | %.1f ms | %.1f–%.1f ms | %.2f× | %.2f M | %.2f× | %d | %d (%.0f) | %.1f | %d |"
              % (c, med, min(cpu[c]), max(cpu[c]), med / base_cpu, ir[c] / 1e6,
                 ir[c] / ir[BASE], total, s["chunks"], s["bytes"] / max(s["chunks"], 1),
                 total / max(s["chunks"], 1), s["threads"]))
    for c in CLIENTS:
        top = ", ".join("%s %d" % kv for kv in sc[c]["calls"].most_common(8))
        print("%s, the most frequent calls: %s" % (c, top))


if __name__ == "__main__":
    main()
