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
"""
import argparse
import concurrent.futures
import json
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

RUN_LIMIT = 150  # seconds; longer than the program's own watchdog
SIM_LIMIT = 170
START_LIMIT = 20
FIRST_PORT = 4
SERVER_LINGER = 10  # seconds the Wine server waits for the next run

CONNECT = b"KD-7300 Connect\r\n"
SLOW_READER = os.path.join(os.path.dirname(os.path.dirname(os.path.abspath(__file__))), "peers",
                           "slow_reader.py")


class Case:
    """One run of the program: the simulator's options, the settings, the arguments after the
    port, files to put into the folder first, the status both builds must end with."""

    def __init__(self, name, status, device=(), args=("0000", "BL"), loop=2, wait=1,
                 errlog=True, print_=False, files=None, interrupt=False, expect_out=None,
                 wine_locale="C", differences=(), no_device=False, watchdog=False,
                 system="", console=(), reader=None, stdin=None, settings_encoding="utf-8",
                 expect_exists=()):
        self.name = name
        self.status = status
        self.device = list(device)
        self.args = list(args)
        self.loop = loop
        self.wait = wait
        self.errlog = errlog
        self.print_ = print_
        self.files = dict(files or {})
        self.interrupt = interrupt
        self.expect_out = expect_out
        self.wine_locale = wine_locale
        self.differences = list(differences)
        self.no_device = no_device  # the port names a device that is not there
        self.watchdog = watchdog  # only the watchdog ends the run
        self.system = system  # further [SYSTEM] lines of the settings file
        # Windows only: nivra.exe on a terminal, where Wine gives it a console; these patterns
        # must show there (no comparison with the native run, whose terminal shows other bytes).
        self.console = [re.compile(p) for p in console]
        # Options of the slow reader (tests/peers/slow_reader.py), the device in the simulator's
        # place: a device that takes the program's bytes slower than the line could carry them.
        self.reader = reader
        self.stdin = stdin  # a file of `files` that becomes standard input; else the null device
        # How the settings file is saved: "utf-8" (no mark), "utf-8-sig" (with its mark) or
        # "utf-16" (little endian with its mark), as Notepad saves them.
        self.settings_encoding = settings_encoding
        self.expect_exists = list(expect_exists)  # files the run must leave, relative to its folder


class Difference:
    """Bytes in which the Windows run differs from the native one for a reason."""

    def __init__(self, key, native, windows, reason):
        self.key = key
        self.native = native
        self.windows = windows
        self.reason = reason


# The message of a read or write that failed, as the two builds write it to a file: the Linux
# build in the C locale passes its UTF-8 through; Windows writes a file or a pipe in the ANSI code
# page, which on an English system (1252) holds none of the message's characters: each becomes
# the default character "?". On a Japanese system (932) the message survives, in Shift_JIS.
def in_code_page(text, code_page):
    return Difference("stderr", text.encode(), text.encode(code_page, errors="replace"),
                      "a file gets the message in the ANSI code page, " + code_page)


IO_ERROR = "入出力エラー"
IO_ERROR_ENGLISH = in_code_page(IO_ERROR, "cp1252")
IO_ERROR_JAPANESE = in_code_page(IO_ERROR, "cp932")
# A device that hangs up: the Linux build reports the line's hang-up as ERROR_GEN_FAILURE (31),
# what Windows reports for a USB adapter pulled out; Wine ends the event wait on a terminal that
# hung up as cancelled, ERROR_OPERATION_ABORTED (995).
HANG_UP_ERROR = Difference("stderr", b"SystemError = 31\r\n", b"SystemError = 995\r\n",
                           "the system error of a hang-up: 31 on Linux, 995 under Wine")

LIST = b"head\r\nClear\r\nB1\r\nCMD ERROR\r\nEnd\r\n"

CASES = [
    # The outcome table: a list, CMD ERROR, Connect Error, an incomplete list.
    Case("bl", 0, expect_out=CONNECT + b"file output <blist.txt>\r\n"),
    Case("sl", 0, device=["--lines", "12"], args=["0000", "SL"],
         expect_out=CONNECT + b"file output <slist.txt>\r\n"),
    Case("lower-case-bl", 0, args=["0000", "bl"]),
    Case("acknowledged-command", 0, device=["--password", "Pw", "--accept", "ST"],
         args=["Pw", "st"], expect_out=CONNECT),
    Case("cmd-error", 4, args=["0000", "xx"], expect_out=CONNECT + b"CMD ERROR\r\n"),
    Case("cmd-error-during-the-list", 4, device=["--bl-file", "{dir}/list"], files={"list": LIST}),
    Case("connect-error-silent-device", 3, device=["--silent"], loop=1, wait=0,
         expect_out=b"Connect Error\r\n"),
    # One password and a wait long enough to read the device's answer: both builds name it in
    # their reason, whatever the load.
    Case("connect-error-wrong-password", 3, device=["--wrong-password"], loop=0, wait=1,
         errlog=False),
    Case("hang-up-in-the-list", 5, device=["--hangup-after", "120", "--lines", "50"],
         files={"blist.txt": b"the earlier list\r\n"},
         differences=[IO_ERROR_ENGLISH, HANG_UP_ERROR]),
    Case("hang-up-in-the-list-japanese", 5, device=["--hangup-after", "120", "--lines", "50"],
         files={"blist.txt": b"the earlier list\r\n"}, wine_locale="ja_JP.UTF-8",
         differences=[IO_ERROR_JAPANESE, HANG_UP_ERROR]),
    Case("list-never-ends", 5, device=["--bl-file", "{dir}/list"],
         files={"list": b"h\r\nClear\r\nB1\r\nB2\r\n"}),
    # The list archive: the copy beside the list, the older copy beyond keep=1 removed, the
    # other files left.
    Case("archive-keeps-the-list", 0, system="archive=.\r\nkeep=1\r\n",
         files={"blist-20000101-000000.txt": b"the oldest copy\r\n", "notes.txt": b"stays"}),
    # What the line does to the replies.
    Case("print-echoes-the-replies", 0, device=["--chunk", "16", "--gap", "2"], print_=True),
    Case("zero-bytes", 0, device=["--zero-bytes", "--lines", "40"]),
    Case("split-markers", 0, device=["--split-markers"]),
    Case("every-byte-alone", 0, device=["--chunk", "1"]),
    Case("garbage-before-every-reply", 0, device=["--garbage", "3000"]),
    Case("bytes-above-127-and-zero-bytes", 0, device=["--bl-file", "{dir}/list"],
         files={"list": b"h\r\nClear\r\n\x80\xff\x00\xe9\r\nEnd\r\n"}),
    # The run log and the metrics file: the same record on both sides, but for the times and the
    # device the port names (the pseudo-terminal's path here, COM<n> there).
    Case("run-log-and-metrics", 0, system="runlog=runs.jsonl\r\nmetrics=nivra.prom\r\n"),
    Case("run-log-cmd-error", 4, args=["0000", "xx"],
         system="runlog=runs.jsonl\r\nmetrics=nivra.prom\r\n"),
    # Scripts.
    Case("script", 0, device=["--accept", "ST"], args=["0000", "*job.txt"],
         files={"job.txt": b"ST\r\nSL\r\n\r\nxx"}, expect_out=CONNECT),
    Case("script-ends-at-a-zero-byte", 0, device=["--accept", "ST"], args=["0000", "*JOB"],
         files={"JOB": b"ST\r\n\x80\xff\x01\r\n\x00ST\r\n"}),
    # Notepad's "Unicode" and PowerShell 5's ">" (UTF-16 with its mark), a UTF-8 mark: the
    # device gets the lines as written, as from a script of plain bytes.
    Case("script-utf16", 0, device=["--accept", "ST"], args=["0000", "*job.txt"],
         files={"job.txt": b"\xff\xfe" + "ST\r\nST\r\n".encode("utf-16-le")},
         expect_out=CONNECT),
    Case("script-utf8-mark", 0, device=["--accept", "ST"], args=["0000", "*job.txt"],
         files={"job.txt": b"\xef\xbb\xbfST\r\nST\r\n"}, expect_out=CONNECT),
    # A script named outside the ANSI code page (1252 here): found by the wide command line.
    Case("script-japanese-name", 0, device=["--accept", "ST"], args=["0000", "*計測.txt"],
         files={"計測.txt": b"ST\r\nSL\r\n"}, expect_out=CONNECT, wine_locale="C.UTF-8"),
    # The write rule: a device that takes 8 KiB at a time with 1.5 s between (some 5 KiB/s,
    # slower than the line's 960 bytes/s at times, and a pause longer than the one second a write
    # attempt is given on top of its bytes' time) gets a script of 30 KB whole, once the
    # terminal's own buffer is full.
    Case("slow-device-takes-the-whole-script", 0, args=["0000", "*slow.txt"], loop=0, wait=1,
         reader=["--chunk", "8192", "--pause", "1.5"],
         files={"slow.txt": b"".join(b"LINE %05d\r\n" % i for i in range(2500))},
         expect_out=CONNECT),
    # Runs that the watchdog ends.
    Case("script-missing", 7, args=["0000", "*missing.txt"], expect_out=b"", watchdog=True,
         differences=[in_code_page("ﾌｧｲﾙ MISSING.TXT は開けません", "cp1252")]),
    # [PORTS] maps a port to a device on Linux only, and the message names that device; Windows
    # opens the port by its own name.
    Case("no-such-device", 2, no_device=True, expect_out=b"Com Open Error\r\n", watchdog=True,
         differences=[Difference("stderr", b"COM{port} ({dir}/no-such-device) ", b"COM{port} ",
                                 "the device behind the port, named on Linux only")]),
    # errorwait=0: the same failure ends at once, with the same lines and log entry.
    Case("no-such-device-errorwait-0", 2, no_device=True, expect_out=b"Com Open Error\r\n",
         system="errorwait=0\r\n",
         differences=[Difference("stderr", b"COM{port} ({dir}/no-such-device) ", b"COM{port} ",
                                 "the device behind the port, named on Linux only")]),
    # A list file that cannot be written: the Linux build finds a folder in its place before it
    # tries; Windows is refused the replacement and gives the system's words for it.
    Case("list-file-is-a-folder", 6, files={"blist.txt/": b""}, expect_out=CONNECT,
         differences=[Difference("stderr", b"not a regular file", b"Access denied",
                                 "the reason: our own words on Linux, the system's on Windows")]),
    # A list that takes a few seconds, on a console: the progress line shows there, and the
    # run's own lines after it.
    Case("progress-on-a-console", 0, device=["--lines", "400", "--bps", "19200"],
         console=[rb"blist\.txt: \d+ bytes, \d+ lines, \d+ s, watchdog \d+ s",
                  rb"file output <blist\.txt>"]),
    # A password of "-" from a file on standard input: the device gets what the argument "0000"
    # gives, whichever way the file was written (Notepad's UTF-8 with its mark, PowerShell 5's
    # UTF-16, cmd's `echo 0000 > pw.txt` with its blank before the line end).
    Case("password-file-utf8-with-mark", 0, args=["-", "BL"], stdin="pw.txt",
         files={"pw.txt": b"\xef\xbb\xbf0000\r\n"}),
    Case("password-file-utf16", 0, args=["-", "BL"], stdin="pw.txt",
         files={"pw.txt": "0000\r\n".encode("utf-16")}),
    Case("password-file-cmd-echo", 0, args=["-", "BL"], stdin="pw.txt",
         files={"pw.txt": b"0000 \r\n"}),
    # Settings files as today's Notepad saves them, with a trace in a folder outside ASCII: UTF-8
    # without a mark (which the profile functions would read in the ANSI code page, so that the
    # folder would not be found: only our own reading of the file finds it), UTF-8 with its mark
    # (whose first section the profile functions of Windows do not see), UTF-16. Wine maps the
    # folder's UTF-8 name on the disk to its letters in a UTF-8 locale only; the ANSI code page
    # stays 1252.
    Case("settings-utf8-trace-outside-ascii", 0, wine_locale="C.UTF-8",
         system="trace=NIVRA T\u00ebst/t.log\r\n", files={"NIVRA T\u00ebst/": b""},
         expect_exists=["NIVRA T\u00ebst/t.log"],
         expect_out=CONNECT + b"file output <blist.txt>\r\n"),
    Case("settings-utf8-mark-trace-outside-ascii", 0, wine_locale="C.UTF-8",
         settings_encoding="utf-8-sig",
         system="trace=NIVRA T\u00ebst/t.log\r\n", files={"NIVRA T\u00ebst/": b""},
         expect_exists=["NIVRA T\u00ebst/t.log"],
         expect_out=CONNECT + b"file output <blist.txt>\r\n"),
    Case("settings-utf16-trace-outside-ascii", 0, wine_locale="C.UTF-8",
         settings_encoding="utf-16",
         system="trace=NIVRA T\u00ebst/t.log\r\n", files={"NIVRA T\u00ebst/": b""},
         expect_exists=["NIVRA T\u00ebst/t.log"],
         expect_out=CONNECT + b"file output <blist.txt>\r\n"),
    # Ctrl+C while the program waits for the connect reply.
    Case("ctrl-c", 130, device=["--silent"], loop=100, wait=1, interrupt=True, expect_out=b""),
]

STAMP = re.compile(rb"(?m)^\d{4}(\D)\d\d(\D)\d\d \d\d(\D)\d\d(\D)\d\d")


def normalised_log(data):
    """error.log with the digits of each entry's time stamp replaced, its separators kept."""
    return STAMP.sub(rb"YYYY\1MM\2DD hh\3mm\4ss", data)


RUN_TIMES = ("start", "end", "end_unix", "duration_ms", "device")
METRIC_TIMES = re.compile(rb"(?m)^(nivra_run_(?:end_timestamp|last_success_timestamp|duration)"
                          rb"_seconds\{[^}]*\}) [0-9.]+$")
# The device label of the metrics: the pseudo-terminal's path here, COM<n> there.
METRIC_DEVICE = re.compile(rb',device="(?:[^"\\]|\\.)*"')


def normalised_run_log(data):
    """The run log with the times and the device of each record put aside; a line that is no
    whole JSON record stays as it is, and so shows as a difference."""
    lines = []
    for line in data.split(b"\n"):
        try:
            record = json.loads(line.decode("utf-8"))
            lines.append(json.dumps({k: v if k not in RUN_TIMES else "-" for k, v in record.items()},
                                    sort_keys=True).encode())
        except ValueError:
            lines.append(line)
    return b"\n".join(lines)


def normalised_file(name, data):
    if name == "error.log":
        return normalised_log(data)
    if name == "runs.jsonl":
        return normalised_run_log(data)
    if name == "nivra.prom":
        return METRIC_TIMES.sub(rb"\1 -", METRIC_DEVICE.sub(b',device="-"', data))
    return data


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


def on_console(case, status, shown_bytes):
    """What is wrong with a run on a console, as lines."""
    problems = []
    if status != case.status:
        problems.append("status: {} expected, {}".format(case.status, status))
    for pattern in case.console:
        if not pattern.search(shown_bytes):
            problems.append("the console does not show {}: {}".format(
                pattern.pattern, shown(shown_bytes, 2000)))
    return problems


def shown(value, limit=600):
    text = repr(value)
    return text if len(text) <= limit else text[:limit] + "... ({} in all)".format(len(value))


def compare(case, native, windows):
    """The differences between the two runs and from what the case expects, as lines."""
    problems = []
    windows = dict(windows)
    # A difference with a reason must be there as named, on both sides: then the Windows bytes
    # are put back to the native ones and the rest is compared as it stands.
    # "{dir}" and "{port}" in them stand for the native run's folder and the port.
    def placed(text):
        return text.replace(b"{dir}", native["_folder"].encode()).replace(
            b"{port}", str(native["_port"]).encode())

    # Every reason line names the port; on Linux with the device behind it, which only Linux
    # has: "COM6 ({dir}/ttyKD): " there, "COM6: " on Windows.
    native = dict(native)
    if "stderr" in native:
        native["stderr"] = native["stderr"].replace(placed(b"COM{port} ({dir}/ttyKD): "),
                                                    placed(b"COM{port}: "))
    for difference in case.differences:
        key = difference.key
        native_bytes, windows_bytes = placed(difference.native), placed(difference.windows)
        if native_bytes not in native.get(key, b""):
            problems.append("{}: the native run does not hold {} ({})".format(
                key, shown(native_bytes), difference.reason))
        elif windows_bytes not in windows.get(key, b""):
            problems.append("{}: the Windows run does not hold {} ({})".format(
                key, shown(windows_bytes), difference.reason))
        else:
            windows[key] = windows[key].replace(windows_bytes, native_bytes)
    for key in sorted(k for k in set(native) | set(windows) if not k.startswith("_")):
        if key not in windows:
            problems.append("{}: only the native run has it: {}".format(key, shown(native[key])))
        elif key not in native:
            problems.append("{}: only the Windows run has it: {}".format(key, shown(windows[key])))
        elif native[key] != windows[key]:
            problems.append("{}: native {}\n    Windows {}".format(key, shown(native[key]),
                                                               shown(windows[key])))
    for name in case.expect_exists:
        for kind, run in (("native", native), ("Windows", windows)):
            if not run.get("exists " + name):
                problems.append("{}: {} was not written".format(kind, name))
    if native["status"] != case.status:
        problems.append("status: {} expected, native {}".format(case.status, native["status"]))
    # errorwait=0 ends the run at once: well before the watchdog's 60 s, on both sides (a
    # bound that holds on a loaded machine, Wine's start included).
    if "errorwait=0" in case.system:
        for kind, run in (("native", native), ("Windows", windows)):
            if run["_seconds"] >= 30:
                problems.append("{}: errorwait=0 and still {:.0f} s".format(kind, run["_seconds"]))
    if case.expect_out is not None and native["stdout"] != case.expect_out:
        problems.append("stdout: {} expected, native {}".format(shown(case.expect_out),
                                                               shown(native["stdout"])))
    return problems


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
