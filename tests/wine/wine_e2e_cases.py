"""The cases of wine_e2e.py: each one run of the program, with the simulator's options, the
settings, the arguments, the files put into the folder first, the status both builds must end
with, and the bytes in which the two builds differ for a reason."""

import re

CONNECT = b"KD-7300 Connect\r\n"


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
