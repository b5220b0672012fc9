"""How wine_e2e.py compares a case's two runs: the files with their times put aside, a run on a
console, and the native run against the Windows one."""

import json
import re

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
