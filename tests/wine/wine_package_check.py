#!/usr/bin/env python3
"""The Windows archive as a Windows user meets it, under Wine.

usage: tests/wine/wine_package_check.py NATIVE_BUILD_DIR CROSS_BUILD_DIR

Follows the README step by step. Packs the cross build with `cpack -G ZIP` into a folder of its
own, unpacks the archive into a folder with blanks, parentheses and a letter beyond ASCII in its
name on the Wine prefix's drive C: (as the README says: its files straight in that folder), and
there, in a German locale (a Western ANSI code page, 1252, that holds no Japanese)
  - runs nivra.exe without arguments: status 0, and the banner and usage lines are the ones the
    README shows;
  - runs nivra.exe INI from another working folder: the settings file lands beside nivra.exe;
  - runs nightly-bl.cmd with Wine's cmd before bl.pw is written (the scheduled run tried by
    hand): status 7 reaches the caller, and bl.log says that the password file does not exist;
  - runs it against the device simulator (NATIVE_BUILD_DIR's nivra-sim) on a COM port above 9
    that the prefix maps to the simulator's pseudo-terminal, with a password that batch parsing
    would take apart: status 0, blist.txt in the lists folder, and bl.log with a dated line
    before and after the run;
  - runs it against a device that hangs up in the middle of the list: status 5, blist.txt still
    the list before, and bl.log holds the component's Japanese line (in the ANSI code page: Wine's
    cmd has no console, so chcp 65001 fails) right before its English line, readable there;
  - runs it again with no device behind the port (errorwait=0): status 2 reaches the caller of
    the batch file, and bl.log says so;
  - runs it with a bl.pw that cannot be read (a folder in its place: the checks run as root,
    who may read every file): status 7, and bl.log says that the account cannot read it.
Environment: WINEPREFIX (default /tmp/nivra-wine). Exits non-zero on the first failure.
"""
import os
import re
import shutil
import subprocess
import sys
import tempfile
import threading
import time
import zipfile

RUN_LIMIT = 150  # seconds; longer than the program's own watchdog
START_LIMIT = 20
PORT = 11
PASSWORD = "pa&ss^%x|y"
LOCALE = "de_DE.UTF-8"
# What the batch file's log holds: nivra's lines and cmd's echo in the ANSI code page (1252 in
# this locale) where chcp 65001 fails, as it does without a console.
LOG_CODE_PAGE = "cp1252"


def fail(message):
    print("wine_package_check: FAILED: " + message, file=sys.stderr)
    sys.exit(1)


class Simulator:
    """nivra-sim on a pseudo-terminal, reached through folder/ttyKD."""

    def __init__(self, exe, folder, options):
        self.link = os.path.join(folder, "ttyKD")
        self.received = os.path.join(folder, "received")
        self.lines = []
        self.ready = threading.Event()
        self.process = subprocess.Popen(
            [exe, "--link", self.link, "--record", self.received, "--time-limit",
             str(RUN_LIMIT + 20)] + options, cwd=folder, stdin=subprocess.DEVNULL,
            stdout=subprocess.PIPE, stderr=subprocess.STDOUT)
        self.reader = threading.Thread(target=self._read, daemon=True)
        self.reader.start()

    def _read(self):
        for line in self.process.stdout:
            self.lines.append(line.decode(errors="replace"))
            if line.startswith(b"ready "):
                self.ready.set()
        self.ready.set()

    def finish(self):
        try:
            self.process.wait(timeout=20)
        except subprocess.TimeoutExpired:
            self.process.terminate()
            self.process.wait()
        self.reader.join()


def main():
    if len(sys.argv) != 3:
        print(__doc__.strip().splitlines()[2], file=sys.stderr)
        return 2
    repo = os.path.dirname(os.path.dirname(os.path.dirname(os.path.abspath(__file__))))
    native_dir, cross_dir = (os.path.abspath(d) for d in sys.argv[1:3])
    sim_exe = os.path.join(native_dir, "nivra-sim")
    preload = os.path.join(native_dir, "libnivra_modem_lines_preload.so")
    wine = shutil.which("wine") or shutil.which("wine64")
    for path in (sim_exe, preload, os.path.join(cross_dir, "CPackConfig.cmake")):
        if not os.path.isfile(path):
            fail("missing " + path)
    if wine is None:
        fail("wine is not installed")
    prefix = os.environ.get("WINEPREFIX", "/tmp/nivra-wine")
    work = tempfile.mkdtemp(prefix="nivra-wine-package.")
    # The locale is compiled into a folder of its own: the machine needs only the locale sources
    # (Debian's locales package). Its UTF-8 carries the folder's name to Wine unchanged.
    locales = os.path.join(work, "locales")
    os.makedirs(locales)
    compiled = subprocess.run(["localedef", "-i", "de_DE", "-f", "UTF-8",
                               os.path.join(locales, LOCALE)], capture_output=True)
    if compiled.returncode not in (0, 1) or not os.path.isdir(os.path.join(locales, LOCALE)):
        fail("cannot compile the locale {} (Debian: the locales package): {!r}".format(
            LOCALE, compiled.stderr))
    env = dict(os.environ, WINEPREFIX=prefix, LD_PRELOAD=preload, LOCPATH=locales,
               LC_ALL=LOCALE, LANG=LOCALE)
    env.setdefault("WINEDEBUG", "-all")
    wine_run = os.path.join(repo, "cmake", "wine-run.sh")

    def run_windows(program, args, cwd):
        done = subprocess.run(["sh", wine_run, wine, program] + args, cwd=cwd, env=env,
                              stdin=subprocess.DEVNULL, capture_output=True, timeout=RUN_LIMIT)
        return done.returncode, done.stdout, done.stderr

    # Set up the prefix first (the first run in a new one does), so that drive_c is there.
    run_windows("cmd", ["/c", "exit 0"], work)
    name = "NIVRA Tëst {} (x86)".format(os.getpid())
    folder = os.path.join(prefix, "drive_c", name)
    windows_folder = "C:\\" + name
    com_link = os.path.join(prefix, "dosdevices", "com{}".format(PORT))
    try:
        # ---- the archive, unpacked as the README says
        packed = subprocess.run(["cpack", "-G", "ZIP", "-B", os.path.join(work, "package")],
                                cwd=cross_dir, capture_output=True, timeout=RUN_LIMIT)
        if packed.returncode != 0:
            fail("cpack -G ZIP: " + packed.stdout.decode(errors="replace"))
        archives = [f for f in os.listdir(os.path.join(work, "package")) if f.endswith(".zip")]
        if len(archives) != 1:
            fail("cpack made {}".format(archives))
        os.makedirs(folder)
        with zipfile.ZipFile(os.path.join(work, "package", archives[0])) as z:
            z.extractall(folder)
        for wanted in ("nivra.exe", "README.txt", "nightly-bl.cmd", "LICENSES.txt"):
            if not os.path.isfile(os.path.join(folder, wanted)):
                fail("{} is not in the folder the archive was unpacked into: {}".format(
                    wanted, sorted(os.listdir(folder))))
        exe = windows_folder + "\\nivra.exe"
        cmd = windows_folder + "\\nightly-bl.cmd"

        # ---- nivra.exe prints what the README shows
        status, out, err = run_windows(exe, [], folder)
        if status != 0:
            fail("nivra.exe without arguments: status {}, {!r}".format(status, err))
        with open(os.path.join(folder, "README.txt"), "rb") as f:
            readme = f.read().decode("utf-8").split("\r\n")
        start = next((i for i, line in enumerate(readme) if "prints the banner" in line), None)
        if start is None:
            fail("README.txt shows no output of nivra.exe")
        shown = []
        for line in readme[start + 1:]:
            if line and not line.startswith("  "):
                break
            shown.append(line[2:])
        printed = out.decode("ascii").split("\r\n")
        strip = lambda lines: "\n".join(lines).strip("\n")
        if strip(shown) != strip(printed):
            fail("README.txt shows\n{}\nnivra.exe prints\n{}".format(strip(shown), strip(printed)))
        print("wine_package_check: nivra.exe in '{}' prints what README.txt shows".format(
            windows_folder))

        # ---- nivra INI from another working folder writes the file beside nivra.exe
        status, out, err = run_windows(exe, ["INI"], work)
        if status != 0 or not os.path.isfile(os.path.join(folder, "nivra.Ini")):
            fail("nivra.exe INI: status {}, {!r}, folder {}".format(
                status, err, sorted(os.listdir(folder))))
        if os.path.exists(os.path.join(work, "nivra.Ini")):
            fail("nivra.exe INI wrote the settings file into the working folder")
        # Keys added by hand into the [SYSTEM] that INI wrote, as the README says: Windows reads
        # the first section of a name only.
        with open(os.path.join(folder, "nivra.Ini"), "rb") as f:
            settings = f.read()
        if settings.count(b"[SYSTEM]\r\n") != 1 or b"wait=3\r\n" not in settings:
            fail("nivra.exe INI wrote {!r}".format(settings))
        settings = settings.replace(b"wait=3\r\n", b"wait=1\r\n").replace(
            b"[SYSTEM]\r\n", b"[SYSTEM]\r\nerrorwait=0\r\n")
        with open(os.path.join(folder, "nivra.Ini"), "wb") as f:
            f.write(settings)

        password_file = os.path.join(folder, "bl.pw")
        log_path = os.path.join(folder, "lists", "bl.log")
        blist = os.path.join(folder, "lists", "blist.txt")
        stamp = r"\S*\d\S* +\S*\d\S*.* nivra COM{} BL: ".format(PORT)

        def nightly(what, device_options=None):
            """Runs nightly-bl.cmd, against the simulator when device_options is given: its
            status, the lines it added to bl.log between the dated ones (decoded from the ANSI
            code page) and the simulator."""
            before = os.path.getsize(log_path) if os.path.exists(log_path) else 0
            sim = None
            if os.path.lexists(com_link):
                os.unlink(com_link)
            if device_options is not None:
                sim_folder = os.path.join(work, "sim-" + what.replace(" ", "-"))
                os.makedirs(sim_folder)
                sim = Simulator(sim_exe, sim_folder, ["--password", PASSWORD] + device_options)
            try:
                if sim is not None:
                    if not sim.ready.wait(START_LIMIT) or not os.path.lexists(sim.link):
                        fail("the simulator did not start: " + "".join(sim.lines))
                    os.symlink(sim.link, com_link)
                status, out, err = run_windows(cmd, ["COM{}".format(PORT)], work)
            finally:
                if sim is not None:
                    sim.finish()
                if os.path.lexists(com_link):
                    os.unlink(com_link)
            with open(log_path, "rb") as f:
                f.seek(before)
                added = f.read()
            # UTF-8 where chcp 65001 succeeded, else the ANSI code page.
            try:
                added = added.decode("utf-8").split("\r\n")
            except UnicodeDecodeError:
                added = added.decode(LOG_CODE_PAGE, errors="replace").split("\r\n")
            if len(added) < 3 or not re.fullmatch(stamp + "start", added[0]) or \
                    added[-1] != "" or \
                    not re.fullmatch(stamp + "exit status {}".format(status), added[-2]):
                fail("nightly-bl.cmd {}: status {}, bl.log without its dated lines: {}; {!r}"
                     .format(what, status, added, err))
            return status, added[1:-2], sim

        # ---- the scheduled run tried by hand before bl.pw is written: bl.log says why
        status, lines, _ = nightly("without bl.pw")
        missing = stamp + r'the password file ".*\\bl\.pw" does not exist: write the password ' \
            r'as its first line \(README\.txt, "Scheduled runs"\)'
        if status != 7 or len(lines) != 1 or not re.fullmatch(missing, lines[0]):
            fail("nightly-bl.cmd without bl.pw: status {}, expected 7; bl.log {}".format(
                status, lines))
        print("wine_package_check: nightly-bl.cmd without bl.pw: status 7, bl.log says why")

        with open(password_file, "wb") as f:
            f.write(PASSWORD.encode() + b"\r\n")

        # ---- the scheduled-run example against the simulator
        status, lines, sim = nightly("with a device", [])
        if status != 0 or lines != ["KD-7300 Connect", "file output <blist.txt>"]:
            fail("nightly-bl.cmd: status {}, bl.log {}".format(status, lines))
        with open(blist, "rb") as f:
            listed = f.read()
        if not listed.startswith(b"Clear") or b"End" not in listed:
            fail("blist.txt holds {!r}".format(listed))
        with open(sim.received, "rb") as f:
            if not f.read().startswith(PASSWORD.encode()):
                fail("the device did not get the password as bl.pw holds it")
        print("wine_package_check: nightly-bl.cmd: status 0, blist.txt and a dated bl.log")

        # ---- a device that hangs up in the list: the component's Japanese line, then English
        status, lines, _ = nightly("with a hang-up", ["--hangup-after", "120", "--lines", "50"])
        port = "COM{}: ".format(PORT)
        # "入出力エラー" (input/output error): in 1252 a "?" for each of its characters, in UTF-8
        # as it stands.
        japanese = re.compile(re.escape(port) +
                              r"(\?{6}|入出力エラー) ErrorCode = \d+ SystemError = \d+")
        english = re.compile(re.escape(port) + r"the line to the device is gone \(hung up or "
                             r"unplugged\) after \d+ bytes received.*: nothing more can come")
        at = next((i for i, line in enumerate(lines) if japanese.fullmatch(line)), None)
        if status != 5 or at is None or at + 1 >= len(lines) or \
                not english.fullmatch(lines[at + 1]):
            fail("nightly-bl.cmd with a hang-up: status {}, expected 5 and the component's line "
                 "followed by the English one; bl.log {}".format(status, lines))
        with open(blist, "rb") as f:
            if f.read() != listed:
                fail("a list cut short by a hang-up replaced blist.txt")
        print("wine_package_check: nightly-bl.cmd with a hang-up: status 5, bl.log holds the "
              "Japanese line as {} gives it and the English line after it".format(LOG_CODE_PAGE))

        # ---- no device behind the port: the status reaches the caller
        os.remove(blist)
        status, lines, _ = nightly("without a device")
        if status != 2 or "Com Open Error" not in lines:
            fail("nightly-bl.cmd without a device: status {}, expected 2; bl.log {}".format(
                status, lines))
        if os.path.exists(blist):
            fail("a run without a device wrote blist.txt")
        print("wine_package_check: nightly-bl.cmd without a device: status 2 passed on")

        # ---- a bl.pw that the account may not read (a folder here: root reads every file)
        os.remove(password_file)
        os.makedirs(password_file)
        status, lines, _ = nightly("with bl.pw unreadable")
        unreadable = stamp + r'the password file ".*\\bl\.pw" cannot be read by the account ' \
            r'"[^"]*": let that account read it \(icacls, README\.txt "Scheduled runs"\)'
        if status != 7 or len(lines) != 1 or not re.fullmatch(unreadable, lines[0]):
            fail("nightly-bl.cmd with bl.pw unreadable: status {}, expected 7; bl.log {}".format(
                status, lines))
        print("wine_package_check: nightly-bl.cmd with bl.pw unreadable: status 7, bl.log says why")
    finally:
        if os.path.islink(com_link):
            os.unlink(com_link)
        shutil.rmtree(folder, ignore_errors=True)
        shutil.rmtree(work, ignore_errors=True)
    print("wine_package_check: passed")
    return 0


if __name__ == "__main__":
    sys.exit(main())
