#!/usr/bin/env python3
"""The dialogue end to end on Windows: nivra.exe under Wine against the device simulator, compared
byte for byte with the native build.

usage: tests/wine/wine_e2e.py NATIVE_BUILD_DIR CROSS_BUILD_DIR [--jobs N] [--keep] [CASE...]

Every case runs twice, each time in a fresh folder of its own with a fresh simulator started with
the same options: once with NATIVE_BUILD_DIR/nivra, whose settings file maps the COM port to the
simulator's pseudo-terminal in [PORTS], and once with CROSS_BUILD_DIR/nivra.exe under Wine, where
the prefix's dosdevices link for the same COM port points at the simulator's pseudo-terminal. Both
runs get the same arguments and the same settings. The case passes when both runs
  - end with the same exit status, and the one the case expects;
  - write the same bytes to standard output and to standard error;
  - leave the same files in their folder, with the same bytes (list files, error.log);
  - and their devices received the same bytes.
error.log's entries start with the time of the run: only the digits of that stamp are replaced
before the logs are compared; its separators, which come from the locale, are compared as they
are. Where the two builds differ for a reason (a system error's number or words, the encoding of
a message on standard error), the case names the bytes on each side and the reason: each named
difference must show exactly as named, and only then are those bytes taken as equal.

Wine refuses the modem-status requests on a pseudo-terminal and then cancels every event wait on
the port; the modem-lines library (libnivra_modem_lines_preload.so, built with the native tests)
is preloaded into the Wine processes so that the pseudo-terminal answers them as a port with CTS,
DSR and DCD up. Wine's serial code runs in the process of the Windows program itself, so the
preload has to reach that process: LD_PRELOAD in the environment of `wine` does.

Ctrl+C: Wine turns a SIGINT sent to the process that runs a console program into CTRL_C_EVENT
for the program's console control handlers, as the console would on Windows; the Ctrl+C case
sends SIGINT to the process started for nivra.exe (the wine launcher execs the program's
process, which keeps the process id) once the simulator reports that the device has seen the
first password, so the program is waiting for the connect reply with its handler in place.

Environment: WINEPREFIX (default /tmp/nivra-wine), shared by the cases; the COM ports 4 to 4+N-1
of that prefix are taken over for the run. Exits non-zero when a case fails.

The cases are in wine_e2e_cases.py, the comparison of their runs in wine_e2e_compare.py.
"""
import argparse
import concurrent.futures
import os
import pty
import queue
import re
import select
import shutil
import signal
import subprocess
import sys
import tempfile
import threading
import time

from wine_e2e_cases import CASES
from wine_e2e_compare import compare, normalised_file, on_console

RUN_LIMIT = 150  # seconds; longer than the program's own watchdog
SIM_LIMIT = 170
START_LIMIT = 20
FIRST_PORT = 4
SERVER_LINGER = 10  # seconds the Wine server waits for the next run
SLOW_READER = os.path.join(os.path.dirname(os.path.dirname(os.path.abspath(__file__))), "peers",
                           "slow_reader.py")


class Simulator:
    """The device simulator on a pseudo-terminal of its own, reached through folder/ttyKD."""

    def __init__(self, exe, folder, options, reader=None):
        self.lines = []
        self.cond = threading.Condition()
        self.link = os.path.join(folder, "ttyKD")
        ends = ["--link", self.link, "--record", os.path.join(folder, "received"),
                "--time-limit", str(SIM_LIMIT)]
        if reader is None:
            command = [exe] + options + ends + ["--sent", os.path.join(folder, "sent")]
        else:
            command = [sys.executable, SLOW_READER] + reader + ends
        self.process = subprocess.Popen(command, cwd=folder, stdin=subprocess.DEVNULL,
                                        stdout=subprocess.PIPE, stderr=subprocess.STDOUT)
        self.reader = threading.Thread(target=self._read, daemon=True)
        self.reader.start()

    def _read(self):
        for line in self.process.stdout:
            with self.cond:
                self.lines.append(line.decode(errors="replace"))
                self.cond.notify_all()
        with self.cond:
            self.lines.append(None)
            self.cond.notify_all()

    def wait_for(self, text, limit):
        """Waits until a line of the simulator's holds text; False when it ends or time is up."""
        deadline = time.monotonic() + limit
        with self.cond:
            while True:
                if any(line is not None and text in line for line in self.lines):
                    return True
                if None in self.lines:
                    return False
                left = deadline - time.monotonic()
                if left <= 0:
                    return False
                self.cond.wait(left)

    def output(self):
        with self.cond:
            return "".join(line for line in self.lines if line is not None)

    def finish(self, port_opened):
        """The simulator ends once the program has closed the port; stopped when it does not,
        and at once when the program never opened it."""
        try:
            self.process.wait(timeout=20 if port_opened else 0)
        except subprocess.TimeoutExpired:
            self.process.terminate()
            self.process.wait()
        self.reader.join()


class Runner:
    def __init__(self, native_dir, cross_dir, work, wine, preload, wine_run):
        self.nivra = os.path.join(native_dir, "nivra")
        self.sim = os.path.join(native_dir, "nivra-sim")
        self.exe = os.path.join(cross_dir, "nivra.exe")
        self.work = work
        self.wine = wine
        self.preload = preload
        self.wine_run = wine_run
        self.prefix = os.environ.get("WINEPREFIX", "/tmp/nivra-wine")

    def wine_env(self):
        env = dict(os.environ)
        env["WINEPREFIX"] = self.prefix
        env.setdefault("WINEDEBUG", "-all")
        env["LD_PRELOAD"] = self.preload
        return env

    def prepare_prefix(self):
        server = shutil.which("wineserver")
        quiet = dict(env=self.wine_env(), stdin=subprocess.DEVNULL, stdout=subprocess.DEVNULL,
                     stderr=subprocess.DEVNULL)
        # The first run in a new prefix sets it up; dosdevices must exist before the links go in.
        if not os.path.isdir(os.path.join(self.prefix, "dosdevices")):
            subprocess.run(["sh", self.wine_run, self.wine, "wineboot"], timeout=RUN_LIMIT,
                           check=True, **quiet)
        if server is None:
            return
        # One server for all the runs, which stays up between them: started by a run, it would
        # write its own diagnostics to that run's standard error when it ends. A server that is
        # still up (wineboot's, an earlier stage's) is waited for (-w) first.
        for attempt in range(2):
            started = subprocess.run([server, "-p{}".format(SERVER_LINGER)], timeout=START_LIMIT,
                                     **quiet)
            if started.returncode == 0 or attempt > 0:
                return
            subprocess.run([server, "-w"], timeout=RUN_LIMIT, **quiet)

    def map_port(self, port, device):
        link = os.path.join(self.prefix, "dosdevices", "com{}".format(port))
        if os.path.lexists(link):
            os.unlink(link)
        os.symlink(device, link)

    def run_on_console(self, case, port):
        """nivra.exe alone, on a pseudo-terminal of its own, so that Wine gives it a console;
        returns its exit status and the bytes the terminal was shown."""
        folder = os.path.join(self.work, case.name, "console")
        os.makedirs(folder)
        sim = Simulator(self.sim, folder, case.device)
        try:
            if not sim.wait_for("ready ", START_LIMIT):
                raise RuntimeError("the simulator did not start: " + sim.output())
            write_settings(folder, case, port, sim.link)
            shutil.copy(self.exe, folder)
            self.map_port(port, sim.link)
            env = dict(self.wine_env(), LC_ALL=case.wine_locale)
            command = ["sh", self.wine_run, self.wine, os.path.join(folder, "nivra.exe"),
                       str(port)] + case.args
            pid, fd = pty.fork()
            if pid == 0:
                try:
                    os.chdir(folder)
                    os.execvpe(command[0], command, env)
                finally:
                    os._exit(127)
            shown = b""
            deadline = time.monotonic() + RUN_LIMIT
            try:
                while True:
                    left = deadline - time.monotonic()
                    if left <= 0:
                        os.kill(pid, signal.SIGKILL)
                        break
                    ready, _, _ = select.select([fd], [], [], left)
                    if not ready:
                        continue
                    try:
                        data = os.read(fd, 4096)
                    except OSError:  # the terminal's other side has gone
                        break
                    if not data:
                        break
                    shown += data
            finally:
                _, status = os.waitpid(pid, 0)
                os.close(fd)
            return os.waitstatus_to_exitcode(status), shown
        finally:
            sim.finish(True)

    def run(self, case, kind, port):
        """Runs one build through one case; returns what it did."""
        folder = os.path.join(self.work, case.name, kind)
        os.makedirs(folder)
        for name, data in case.files.items():
            if name.endswith("/"):
                os.mkdir(os.path.join(folder, name))
                continue
            with open(os.path.join(folder, name), "wb") as f:
                f.write(data)
        options = [o.replace("{dir}", folder) for o in case.device]
        sim = Simulator(self.sim, folder, options, case.reader)
        try:
            if not sim.wait_for("ready ", START_LIMIT):
                raise RuntimeError("the simulator did not start: " + sim.output())
            device = os.path.join(folder, "no-such-device") if case.no_device else sim.link
            write_settings(folder, case, port, device)
            args = [str(port)] + case.args
            if kind == "native":
                shutil.copy(self.nivra, folder)
                env = dict(os.environ, LC_ALL="C")
                command = [os.path.join(folder, "nivra")] + args
            else:
                shutil.copy(self.exe, folder)
                self.map_port(port, device)
                env = dict(self.wine_env(), LC_ALL=case.wine_locale)
                # wine-run.sh and the wine launcher exec the program's process: its id stays the
                # one started here, which is where a SIGINT has to go.
                command = ["sh", self.wine_run, self.wine, os.path.join(folder, "nivra.exe")] + args
            with open(os.path.join(self.work, case.name, kind + ".stdout"), "w+b") as out, \
                    open(os.path.join(self.work, case.name, kind + ".stderr"), "w+b") as err:
                started = time.monotonic()
                stdin = (open(os.path.join(folder, case.stdin), "rb") if case.stdin
                         else subprocess.DEVNULL)
                try:
                    process = subprocess.Popen(command, cwd=folder, env=env,
                                               stdin=stdin, stdout=out, stderr=err)
                finally:
                    if case.stdin:
                        stdin.close()
                try:
                    if case.interrupt:
                        if not sim.wait_for('received "' + case.args[0] + '"', RUN_LIMIT):
                            raise RuntimeError("the device never saw the password: "
                                               + sim.output())
                        process.send_signal(signal.SIGINT)
                    status = process.wait(timeout=RUN_LIMIT)
                except BaseException:
                    process.kill()
                    process.wait()
                    raise
                out.seek(0)
                err.seek(0)
                result = {"status": status, "stdout": out.read(), "stderr": err.read(),
                          "_folder": folder, "_port": port,
                          "_seconds": time.monotonic() - started}
        finally:
            sim.finish(not case.no_device)
        for name in case.expect_exists:
            result["exists " + name] = os.path.isfile(os.path.join(folder, name))
        records = {"received", "sent", "ttyKD", "nivra.Ini", "nivra", "nivra.exe"}
        # Every file in the folder but the program, its settings and the device's own: the list
        # files, error.log, the inputs as the run left them, any temporary file left behind.
        for name in sorted(set(os.listdir(folder)) - records):
            path = os.path.join(folder, name)
            # An archived list is named by the run's start, which differs between the runs.
            name = re.sub(r"^(blist|slist)-\d{8}-\d{6}(-\d+)?\.txt$", r"\1-<start>\2.txt", name)
            if os.path.isfile(path):
                with open(path, "rb") as f:
                    data = f.read()
                result["file " + name] = normalised_file(name, data)
            else:
                result["file " + name] = "(not a regular file)"
        for record in ("received", "sent"):
            path = os.path.join(folder, record)
            with open(path, "rb") if os.path.exists(path) else open(os.devnull, "rb") as f:
                result["device " + record] = f.read()
        return result


def write_settings(folder, case, port, device):
    settings = ("[SYSTEM]\r\nloop={}\r\nwait={}\r\nerrlog={}\r\nprint={}\r\n{}"
                "[RS232C]\r\nbps=9600\r\n[PORTS]\r\nCOM{}={}\r\n").format(
                    case.loop, case.wait, int(case.errlog), int(case.print_), case.system, port,
                    device)
    if case.settings_encoding == "utf-16":
        data = b"\xff\xfe" + settings.encode("utf-16-le")
    else:
        data = settings.encode(case.settings_encoding)
    with open(os.path.join(folder, "nivra.Ini"), "wb") as f:
        f.write(data)


def main():
    parser = argparse.ArgumentParser(description="nivra.exe under Wine against nivra")
    parser.add_argument("native_dir")
    parser.add_argument("cross_dir")
    parser.add_argument("cases", nargs="*", help="names of the cases to run (default: all)")
    parser.add_argument("--jobs", type=int, default=3, help="cases run at the same time")
    parser.add_argument("--keep", action="store_true", help="keep the work folder")
    options = parser.parse_args()

    repo = os.path.dirname(os.path.dirname(os.path.dirname(os.path.abspath(__file__))))
    native_dir = os.path.abspath(options.native_dir)
    cross_dir = os.path.abspath(options.cross_dir)
    preload = os.path.join(native_dir, "libnivra_modem_lines_preload.so")
    wine = shutil.which("wine") or shutil.which("wine64")
    for path in (os.path.join(native_dir, "nivra"), os.path.join(native_dir, "nivra-sim"),
                 preload, os.path.join(cross_dir, "nivra.exe")):
        if not os.path.isfile(path):
            print("wine_e2e: missing {}".format(path), file=sys.stderr)
            return 2
    if wine is None:
        print("wine_e2e: wine is not installed", file=sys.stderr)
        return 2
    cases = [c for c in CASES if not options.cases or c.name in options.cases]
    unknown = set(options.cases) - {c.name for c in CASES}
    if unknown:
        print("wine_e2e: no case {}".format(", ".join(sorted(unknown))), file=sys.stderr)
        return 2

    started = time.monotonic()
    work = tempfile.mkdtemp(prefix="nivra-wine-e2e.")
    runner = Runner(native_dir, cross_dir, work, wine, preload,
                    os.path.join(repo, "cmake", "wine-run.sh"))
    runner.prepare_prefix()
    ports = queue.Queue()
    for i in range(max(1, options.jobs)):
        ports.put(FIRST_PORT + i)

    def run_case(case):
        port = ports.get()
        try:
            os.makedirs(os.path.join(work, case.name))
            if case.console:
                started = time.monotonic()
                status, on_terminal = runner.run_on_console(case, port)
                return on_console(case, status, on_terminal), "on a console, {:.0f} s".format(
                    time.monotonic() - started)
            # The two runs at the same time: a case that waits for the watchdog waits once.
            with concurrent.futures.ThreadPoolExecutor(max_workers=2) as both:
                native = both.submit(runner.run, case, "native", port)
                windows = both.submit(runner.run, case, "windows", port)
                native, windows = native.result(), windows.result()
                took = "native {:.0f} s, Windows {:.0f} s".format(native["_seconds"],
                                                                 windows["_seconds"])
                return compare(case, native, windows), took
        except Exception as error:  # reported as the case's failure
            return ["could not run: {}".format(error)], ""
        finally:
            link = os.path.join(runner.prefix, "dosdevices", "com{}".format(port))
            if os.path.islink(link):
                os.unlink(link)
            ports.put(port)

    failed = 0
    with concurrent.futures.ThreadPoolExecutor(max_workers=max(1, options.jobs)) as pool:
        # The runs that wait for the watchdog first, while the others go on beside them.
        cases.sort(key=lambda c: not c.watchdog)
        for case, (problems, took) in zip(cases, pool.map(run_case, cases)):
            if problems:
                failed += 1
                print("wine_e2e: {}: FAILED ({})".format(case.name, took), flush=True)
                for problem in problems:
                    print("    " + problem)
            elif case.console:
                print("wine_e2e: {}: shown on the console, status {} ({})".format(
                    case.name, case.status, took), flush=True)
            else:
                print("wine_e2e: {}: same output, files and status {} ({})".format(
                    case.name, case.status, took), flush=True)
    seconds = time.monotonic() - started
    if options.keep or failed:
        print("wine_e2e: the runs are in {}".format(work))
    else:
        shutil.rmtree(work)
    print("wine_e2e: {} of {} cases passed in {:.0f} s".format(len(cases) - failed, len(cases),
                                                              seconds))
    return 1 if failed else 0


if __name__ == "__main__":
    sys.exit(main())
