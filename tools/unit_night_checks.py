"""What a night of the template unit's instances must leave, for tools/unit-night-check.py: each
instance's exit status, blist.txt and error.log, its line in the run log, its archived list, its
metrics file, the README's query over the run log, and no password anywhere."""
import json
import math
import os
import re
import shlex
import shutil
import subprocess
import sys
import time

ROOT = os.path.dirname(os.path.dirname(os.path.abspath(__file__)))
GOOD_PASSWORD = "Night7300pw"
WRONG_PASSWORD = "Wrong9141x"
NIGHT_LIMIT = 60          # seconds for all instances of one night
TOOL_LIMIT = 20           # seconds for promtool, jq and a simulator's start
RUN_LOG = "/var/log/nivra/runs.jsonl"

# What a run of each kind leaves: status, outcome word, a piece of its reason, error.log's entry.
GOOD = {"status": 0, "outcome": "answered"}
OFF = {"status": 2, "outcome": "port", "reason": "connection refused", "log": " Com Open Error"}
UNPLUGGED = {"status": 2, "outcome": "port", "reason": "no such device", "log": " Com Open Error"}
WRONG = {"status": 3, "outcome": "connect", "reason": "Password Error", "log": " Connect Error"}


def fail(message):
    print(f"unit-night-check: FAILED: {message}", file=sys.stderr)
    sys.exit(1)


def note(message):
    print(f"unit-night-check: {message}")


def readme_lines():
    return open(os.path.join(ROOT, "README.md")).read().split("\n")


def readme_block(start, holding):
    """The lines of README.md's code block that begins with the line `start` and has a line
    beginning with `holding`."""
    lines = readme_lines()
    for i, line in enumerate(lines):
        if line == start and i > 0 and lines[i - 1].startswith("```"):
            block = []
            for following in lines[i:]:
                if following.startswith("```"):
                    break
                block.append(following)
            if any(b.startswith(holding) for b in block):
                return block
    fail(f"README.md has no code block beginning with {start!r} with a line {holding!r}")


def readme_line(start):
    for line in readme_lines():
        if line.startswith(start):
            return line
    fail(f"README.md has no line beginning with {start!r}")


def metric_values(text):
    """{series name: value} of a metrics text (ours has one series per name)."""
    values = {}
    for line in text.splitlines():
        match = re.match(r"^(\w+)\{[^}]*\} (\S+)$", line)
        if match:
            values[match.group(1)] = float(match.group(2))
    return values


def read(path):
    return open(path, "rb").read() if os.path.exists(path) else None


class Night:
    """Runs every instance of a night at once, then checks what each left.

    devices: {name: {"port", "nights": [what night 1 gives, night 2...], "workdir", "metrics",
    "archive", "keep"}}; instances: {name: (command, environment, credential source)}."""

    def __init__(self, devices, instances, run_log):
        self.devices, self.instances, self.run_log = devices, instances, run_log
        self.records = {name: [] for name in devices}
        self.last_success = {name: 0.0 for name in devices}
        self.durations = []
        self.log_lines = 0
        self.failures = []

    def run(self, number):
        before = {name: read(os.path.join(d["workdir"], "blist.txt"))
                  for name, d in self.devices.items()}
        # The device a record names, by the port as mapped and as the link resolves.
        self.by_device = {}
        for name, device in self.devices.items():
            self.by_device[device["port"]] = name
            self.by_device[os.path.realpath(device["port"])] = name
        since = math.floor(time.time())
        self.began = since
        started = time.monotonic()
        procs = {}
        for name, (command, env, source) in self.instances.items():
            # The service manager gives each start a fresh copy of the credential.
            credentials = env["CREDENTIALS_DIRECTORY"]
            shutil.rmtree(credentials, ignore_errors=True)
            os.makedirs(credentials)
            shutil.copy(source, f"{credentials}/nivra.password")
            procs[name] = subprocess.Popen(command, cwd=self.devices[name]["workdir"], env=env,
                                           stdin=subprocess.DEVNULL, stdout=subprocess.PIPE,
                                           stderr=subprocess.PIPE)
        results = {}
        for name, proc in procs.items():
            try:
                left = max(0.1, started + NIGHT_LIMIT - time.monotonic())
                out, err = proc.communicate(timeout=left)
            except subprocess.TimeoutExpired:
                for other in procs.values():
                    other.kill()
                fail(f"night {number + 1}: {name} did not end within {NIGHT_LIMIT} s")
            results[name] = (proc.returncode, out, err.decode(errors="replace").strip())
        self.durations.append(time.monotonic() - started)
        self.check_runs(number, results, before)
        self.check_run_log(number, results)
        self.check_metrics(number)
        self.check_query(number, since)
        if self.failures:
            fail(f"night {number + 1}:\n" + "\n".join(self.failures))
        outcomes = {}
        for name, (status, _, _) in results.items():
            outcomes.setdefault(status, []).append(name)
        note(f"night {number + 1}: {len(results)} instances in {self.durations[-1]:.1f} s; " +
             "; ".join(f"status {s}: {' '.join(n)}" for s, n in sorted(outcomes.items())))

    def check_runs(self, number, results, before):
        for name, (status, out, err) in results.items():
            device = self.devices[name]
            expected = device["nights"][number]
            summary = f"{name}: status {status} {err.splitlines()[-1] if err else ''}"
            if status != expected["status"]:
                self.failures.append(f"{summary}, expected {expected['status']}\n{out!r}\n{err}")
                continue
            for secret in (GOOD_PASSWORD, WRONG_PASSWORD):
                if secret.encode() in out or secret in err:
                    self.failures.append(f"{name} shows a password on its console: {out!r} {err}")
            log = read(os.path.join(device["workdir"], "error.log"))
            blist = read(os.path.join(device["workdir"], "blist.txt"))
            logged = [n["log"] for n in device["nights"][:number + 1] if n["status"] != 0]
            if not logged:
                if log is not None:
                    self.failures.append(f"{name} never failed but wrote {log!r}")
            else:
                entries = log.decode().split("\r\n") if log is not None else []
                if entries[:1] != ["#NIVRA log data"] or len(entries) != 2 + len(logged) or \
                        not all(e.endswith(x) for e, x in zip(entries[1:], logged)):
                    self.failures.append(f"{name}: error.log is {entries}, expected {logged}")
            if expected["status"] == 0:
                data = blist or b""
                if b"Clear" not in data.split(b"\r\n")[0] or not data.rstrip().endswith(b"End"):
                    self.failures.append(f"{name}: blist.txt is not a whole list: {data[:80]!r}")
                if b"file output <blist.txt>" not in out:
                    self.failures.append(f"{name} did not say file output <blist.txt>: {out!r}")
            else:
                if blist != before[name]:
                    self.failures.append(f"{name} failed but its blist.txt changed")
                if not err:
                    self.failures.append(f"{name} failed without a reason on standard error")

    def check_run_log(self, number, results):
        data = read(self.run_log) or b""
        if not data.endswith(b"\n"):
            self.failures.append(f"the run log does not end with a whole line: {data[-200:]!r}")
            return
        lines = data.split(b"\n")[:-1]
        if len(lines) != self.log_lines + len(results):
            self.failures.append(f"the run log has {len(lines)} lines after night {number + 1}, "
                                 f"expected {self.log_lines + len(results)}")
            return
        new, self.log_lines = lines[self.log_lines:], len(lines)
        seen = {}
        for line in new:
            try:
                record = json.loads(line)
            except ValueError as e:
                self.failures.append(f"the run log has a line that is no JSON ({e}): {line!r}")
                continue
            name = self.by_device.get(record.get("device"))
            if name is None or name in seen:
                self.failures.append(f"a record of no device or of one twice: {line!r}")
                continue
            seen[name] = record
            self.records[name].append(record)
            self.check_record(name, record, self.devices[name]["nights"][number], results[name])
        if set(seen) != set(results):
            self.failures.append(f"no record of {sorted(set(results) - set(seen))}")

    def check_record(self, name, record, expected, result):
        device = self.devices[name]
        wrong = []
        if record["port"] != "COM1" or record["command"] != "BL":
            wrong.append("port and command")
        if record["status"] != expected["status"] or record["outcome"] != expected["outcome"]:
            wrong.append("status and outcome")
        listed = record.get("list") or {}
        if expected["status"] == 0:
            archived = listed.get("archived")
            copy = read(os.path.join(device["workdir"], archived)) if archived else None
            if record["reason"] is not None or listed.get("result") != "written":
                wrong.append("reason and list")
            elif copy is None or copy != read(os.path.join(device["workdir"], "blist.txt")):
                wrong.append(f"the archived list {archived} (not there or not blist.txt)")
        else:
            reason = record["reason"] or ""
            if expected["reason"] not in reason or not result[2].endswith(reason):
                wrong.append(f"the reason (standard error: {result[2]!r})")
            if listed.get("result") != "kept" or listed.get("archived") is not None:
                wrong.append("the list, which stays as it was")
            # errorwait=0: a device that is off costs no minute.
            if expected["status"] == 2 and record["duration_ms"] >= 10000:
                wrong.append("the duration of a device that is off")
        if wrong:
            self.failures.append(f"{name}'s record: {', '.join(wrong)}: {record}")

    def check_metrics(self, number):
        lints = {}
        for name, device in self.devices.items():
            with open(device["metrics"], "rb") as text:
                lints[name] = subprocess.Popen(["promtool", "check", "metrics"], stdin=text,
                                               stdout=subprocess.PIPE, stderr=subprocess.STDOUT)
        for name, lint in lints.items():
            out, _ = lint.communicate(timeout=TOOL_LIMIT)
            if lint.returncode != 0:
                self.failures.append(f"promtool check metrics of {name}: {out.decode()}")
        # A textfile collector reads the files of all devices as one: no series twice, and each
        # file's series name its own device.
        series = {}
        for name, device in self.devices.items():
            for line in open(device["metrics"]).read().splitlines():
                if line.startswith("#"):
                    continue
                key = line.rsplit(" ", 1)[0]
                if key in series:
                    self.failures.append(f"{name} and {series[key]} have the same series {key}")
                series[key] = name
                labels = dict(re.findall(r'(\w+)="((?:[^"\\]|\\.)*)"', key))
                if self.by_device.get(labels.get("device")) != name:
                    self.failures.append(f"{name}'s metrics name the device {labels}")
        for name, device in self.devices.items():
            expected = device["nights"][number]
            values = metric_values(open(device["metrics"]).read())
            end = values.get("nivra_run_end_timestamp_seconds", 0)
            record = self.records[name][-1] if len(self.records[name]) > number else {}
            last = self.last_success[name] if expected["status"] else end
            wrong = []
            if values.get("nivra_run_status") != expected["status"]:
                wrong.append("the status")
            if abs(end - record.get("end_unix", 0)) >= 1:
                wrong.append(f"the end, not the record's {record.get('end_unix')}")
            if values.get("nivra_run_last_success_timestamp_seconds") != last:
                wrong.append(f"the last success, not {last}")
            if wrong:
                self.failures.append(f"{name}'s metrics: {', '.join(wrong)}:\n"
                                     f"{open(device['metrics']).read()}")
            self.last_success[name] = last

    def check_query(self, number, since):
        """The README's "which devices failed last night, and why", verbatim on the run log."""
        line = readme_line("jq -r --argjson since").replace(RUN_LOG, shlex.quote(self.run_log))
        query = subprocess.run(["/bin/sh", "-c", f"since={since}; {line}"], capture_output=True,
                               text=True, timeout=TOOL_LIMIT)
        if query.returncode != 0:
            self.failures.append(f"the README's query failed: {query.stderr}")
            return
        answers = []
        for answer in query.stdout.splitlines():
            end, port, device, why = (answer.split(" ", 3) + ["", "", ""])[:4]
            answers.append((end, port, self.by_device.get(device, device), why))
        # This night's failures, and the last night's that ended in the second this one began.
        expected = [(r["end"], "COM1", name, f"{r['outcome']}: {r['reason']}")
                    for name, records in self.records.items() for r in records
                    if r["status"] != 0 and r["end_unix"] >= since]
        failed = {name for name, d in self.devices.items() if d["nights"][number]["status"]}
        if sorted(answers) != sorted(expected) or not failed <= {a[2] for a in answers}:
            self.failures.append(f"the README's query answered\n{query.stdout}expected "
                                 f"{sorted(expected)}")
        elif number == len(self.devices[next(iter(self.devices))]["nights"]) - 1:
            note("which devices failed last night, and why:\n  " +
                 "\n  ".join(f"{a[2]} ({a[0]}) {a[3]}" for a in sorted(answers, key=lambda a: a[2])))

    def check_stale(self):
        """The README's "which devices have not succeeded for two days", two days after the last
        night began: the devices that never succeeded, and the ones that did only before."""
        line = readme_line("jq -rs --argjson now").replace(RUN_LOG, shlex.quote(self.run_log))
        now = self.began + 2 * 86400
        query = subprocess.run(["/bin/sh", "-c", f"now={now}; {line}"], capture_output=True,
                               text=True, timeout=TOOL_LIMIT)
        answers = sorted(f"{port} {self.by_device.get(device, device)}" for port, _, device in
                         (answer.partition(" ") for answer in query.stdout.splitlines()))
        expected = sorted(f"COM1 {name}" for name, device in self.devices.items()
                          if device["nights"][-1]["status"])
        if query.returncode != 0 or answers != expected:
            fail(f"the README's query for two days without a success answered {answers}, "
                 f"expected {expected}: {query.stderr}")
        note("devices without a success for two days: " + " ".join(a[5:] for a in answers))

    def check_archives(self):
        """Each device's archive holds the copies its records name, the newest `keep` of them."""
        for name, device in self.devices.items():
            kept = [os.path.basename(r["list"]["archived"]) for r in self.records[name]
                    if r["list"]["archived"]]
            if device["keep"]:
                kept = kept[-device["keep"]:]
            there = os.listdir(device["archive"]) if os.path.isdir(device["archive"]) else []
            if sorted(there) != sorted(kept):
                fail(f"{name}'s archive holds {sorted(there)}, expected {sorted(kept)}")

    def check_secrets(self, folders):
        """No password in anything the runs wrote: run log, metrics, archive, lists, error.log."""
        for folder in folders:
            for where, _, files in os.walk(folder):
                for file in files:
                    data = read(os.path.join(where, file)) or b""
                    for secret in (GOOD_PASSWORD, WRONG_PASSWORD):
                        if secret.encode() in data:
                            fail(f"{os.path.join(where, file)} holds a password")
