#!/usr/bin/python3
"""Two nights of the template unit nivra-bl@.service, where systemd is not the init process:

    tools/unit-night-check.py UNIT_FILE NIVRA NIVRA_SIM [SETTINGS_FILE]

Twenty-two devices, each an instance of UNIT_FILE (nivra-bl@<device>.service): their ExecStart
runs as the service manager would run it (its Environment=, the credential of LoadCredential= in
a folder of its own named by CREDENTIALS_DIRECTORY, the WorkingDirectory= its StateDirectory=
made, standard input /dev/null, no other environment), all at once, and the night is run twice.
The unit's paths under /etc/nivra, /var/lib and /var/log are taken into a folder of the check's
own, and /usr/bin/nivra is NIVRA. Each device's settings file is SETTINGS_FILE (the package's
/etc/nivra/nivra.Ini; packaging/nivra.Ini by default) as an administrator would copy it, with
errlog=1, wait=1, [PORTS] COM1= naming the device, and the fleet's [SYSTEM] lines as README.md
gives them (one run log for all, a metrics file per device, the list archive with keep=), which
must name only folders the unit may write:

    press1..press3  simulators on TCP ports (nivra-sim --listen), press3 with a long list,
                    press1 keeping one list only (keep=1)
    press9          a slow one: its replies paced at 9600 bps
    press4, press22 off: nothing listens on their ports
    press8          off: its adapter's by-id name is not there
    press5          a wrong password in its credential
    press6          a simulator on a local pseudo-terminal, by its link
    press7          behind ser2net in raw mode (when ser2net is installed)
    press10         good the first night, off the second
    press11..21     simulators on TCP ports, lists of 10 to 5000 lines

After each night: every instance's exit status, blist.txt and error.log; the run log holds one
whole JSON line per instance run, each failure's naming its outcome and reason; every list
written is archived (the record names an existing copy, equal to blist.txt) and keep= prunes;
the metrics files pass `promtool check metrics` and carry the last success over a failure; the
README's query "which devices failed last night, and why", run verbatim, lists exactly the
failed devices with their reasons; the passwords appear in none of the files nor on the
console. The dead devices must end at once (errorwait=0 of the package's settings).
"""
import os
import re
import shutil
import socket
import subprocess
import sys
import tempfile
import time

from unit_night_checks import (GOOD, GOOD_PASSWORD, OFF, ROOT, RUN_LOG,
                               UNPLUGGED, WRONG, WRONG_PASSWORD, Night, fail, note, readme_block)


def service_section(unit_text, instance):
    """The [Service] keys of the unit, %i replaced: each key's values in order."""
    keys, section = {}, None
    for raw in unit_text.splitlines():
        line = raw.strip()
        if not line or line[0] in "#;":
            continue
        if line.startswith("["):
            section = line
            continue
        if section != "[Service]":
            continue
        key, _, value = line.partition("=")
        keys.setdefault(key, []).append(value.replace("%i", instance).replace("%%", "%"))
    return keys


def free_port():
    with socket.socket() as s:
        s.bind(("127.0.0.1", 0))
        return s.getsockname()[1]


class Sim:
    """nivra-sim on a TCP port or a pseudo-terminal, ready when it says so."""

    def __init__(self, sim, folder, args):
        self.out = open(os.path.join(folder, "sim.out"), "w+")
        # Every night is a session of its own; the time limit ends a simulator left behind.
        self.proc = subprocess.Popen([sim, "--quiet", "--time-limit", "120", "--sessions", "0",
                                      *args], cwd=folder, stdout=self.out, stderr=subprocess.STDOUT)
        deadline = time.monotonic() + 20
        while True:
            self.out.seek(0)
            text = self.out.read()
            match = re.search(r"ready (\S+)", text)
            if match:
                self.ready = match.group(1)
                return
            if self.proc.poll() is not None or time.monotonic() > deadline:
                fail(f"nivra-sim {' '.join(args)} did not start: {text}")
            # The simulator's output file is looked at again; nothing here waits for time.
            try:
                self.proc.wait(0.02)
            except subprocess.TimeoutExpired:
                pass

    def stop(self):
        self.proc.terminate()
        self.proc.wait(20)


def start_ser2net(folder, link):
    for path in ("/usr/sbin/ser2net", "/usr/bin/ser2net"):
        if os.access(path, os.X_OK):
            break
    else:
        return None, None
    port, probe = free_port(), free_port()
    config = os.path.join(folder, "ser2net.yaml")
    # A second connection answers by echo: once it accepts, ser2net listens on every port of the
    # file, and asking it does not open the device (a connection to the device's port would,
    # and the simulator would count it as a run).
    with open(config, "w") as f:
        f.write("%YAML 1.1\n---\nconnection: &device\n"
                f"  accepter: tcp,127.0.0.1,{port}\n"
                f"  connector: serialdev,{link},9600n81,local\n"
                "  options:\n    kickolduser: false\n"
                f"connection: &probe\n  accepter: tcp,127.0.0.1,{probe}\n  connector: echo\n")
    proc = subprocess.Popen([path, "-n", "-d", "-c", config, "-P", os.path.join(folder, "pid")],
                            stdout=subprocess.DEVNULL, stderr=subprocess.DEVNULL)
    deadline = time.monotonic() + 20
    while True:
        try:
            with socket.create_connection(("127.0.0.1", probe), timeout=1):
                return proc, port
        except OSError:
            if proc.poll() is not None or time.monotonic() > deadline:
                fail("ser2net did not start")
            try:
                proc.wait(0.02)
            except subprocess.TimeoutExpired:
                pass


def fleet_settings(name):
    """The README's [SYSTEM] lines for a fleet, for the device `name` (the README's is press7)."""
    lines = readme_block("[SYSTEM]", "runlog=")
    return [line.replace("press7", name) for line in lines[1:] if line]


def writable_folders(keys):
    """The folders the unit lets its service write (absolute paths, %i replaced)."""
    folders = [f"/var/lib/{d}" for d in " ".join(keys.get("StateDirectory", [])).split()]
    folders += [f"/var/log/{d}" for d in " ".join(keys.get("LogsDirectory", [])).split()]
    folders += " ".join(keys.get("ReadWritePaths", [])).split()
    return [f.lstrip("-") for f in folders]


def within(path, folders):
    return any(path == f or path.startswith(f.rstrip("/") + "/") for f in folders)


def start_devices(sim, base, sims, servers):
    """The devices' ports and nights, {name: {"port", "nights": [night 1, night 2]}}, and the
    simulators to switch off after the first night; `sims` and `servers` get what was started,
    also when a start fails."""
    devices, stop_after_first = {}, []

    def tcp(name, args, nights):
        folder = tempfile.mkdtemp(dir=base, prefix=f"{name}.")
        s = Sim(sim, folder, ["--password", GOOD_PASSWORD, "--listen", "127.0.0.1:0", *args])
        sims.append(s)
        devices[name] = {"port": "socket://" + s.ready, "nights": nights}
        return s

    tcp("press1", [], [GOOD, GOOD])
    devices["press1"]["keep"] = 1
    tcp("press2", ["--lines", "40"], [GOOD, GOOD])
    tcp("press3", ["--lines", "20000"], [GOOD, GOOD])
    devices["press4"] = {"port": f"socket://127.0.0.1:{free_port()}", "nights": [OFF, OFF]}
    # Off too: an adapter unplugged, its by-id name gone.
    devices["press8"] = {"port": "/dev/serial/by-id/usb-KD7300_press8-if00-port0",
                         "nights": [UNPLUGGED, UNPLUGGED]}
    # A slow device: its list paced at 9600 bps, as a real line would bring it.
    tcp("press9", ["--bps", "9600", "--lines", "100"], [GOOD, GOOD])
    tcp("press5", [], [WRONG, WRONG])
    devices["press5"]["password"] = WRONG_PASSWORD
    folder = tempfile.mkdtemp(dir=base, prefix="press6.")
    sims.append(Sim(sim, folder, ["--password", GOOD_PASSWORD, "--link",
                                  os.path.join(folder, "ttyKD"), "--lines", "100"]))
    devices["press6"] = {"port": os.path.join(folder, "ttyKD"), "nights": [GOOD, GOOD]}
    folder = tempfile.mkdtemp(dir=base, prefix="press7.")
    sims.append(Sim(sim, folder, ["--password", GOOD_PASSWORD, "--link",
                                  os.path.join(folder, "ttyKD"), "--lines", "300"]))
    server, port = start_ser2net(folder, os.path.join(folder, "ttyKD"))
    if server:
        servers.append(server)
        devices["press7"] = {"port": f"socket://127.0.0.1:{port}", "nights": [GOOD, GOOD]}
    else:
        note("ser2net is not installed: the nights run without press7")
    # Good on the first night; switched off before the second.
    stop_after_first.append(tcp("press10", ["--lines", "60"], [GOOD, OFF]))
    for number, lines in zip(range(11, 22), (10, 25, 50, 80, 120, 200, 400, 700, 1000, 2000, 5000)):
        tcp(f"press{number}", ["--lines", str(lines)], [GOOD, GOOD])
    devices["press22"] = {"port": f"socket://127.0.0.2:{free_port()}", "nights": [OFF, OFF]}
    return devices, stop_after_first


def main():
    if len(sys.argv) not in (4, 5):
        print(__doc__, file=sys.stderr)
        sys.exit(2)
    unit_file, nivra, sim = (os.path.abspath(a) for a in sys.argv[1:4])
    settings = sys.argv[4] if len(sys.argv) == 5 else os.path.join(ROOT, "packaging/nivra.Ini")
    unit_text = open(unit_file).read()
    for tool in ("promtool", "jq"):
        if not shutil.which(tool):
            fail(f"{tool} is not installed (tools/setup.sh --tests installs it)")
    base = tempfile.mkdtemp(prefix="nivra-unit-night.")
    roots = {"/etc/nivra": f"{base}/etc/nivra", "/var/lib": f"{base}/var/lib",
             "/var/log": f"{base}/var/log", "/usr/bin/nivra": nivra}

    def local(path):
        for system, ours in roots.items():
            if path == system or path.startswith(system + "/"):
                return ours + path[len(system):]
        return path

    os.makedirs(roots["/etc/nivra"])
    package_settings = open(settings, "rb").read()
    if b"errorwait=0" not in package_settings:
        fail(f"{settings} does not set errorwait=0")
    sims, servers = [], []
    try:
        devices, stop_after_first = start_devices(sim, base, sims, servers)
        instances = {}
        for name, device in devices.items():
            keys = service_section(unit_text, name)
            env = {"PATH": "/usr/bin:/bin", "LANG": "C.UTF-8"}
            for assignment in keys.get("Environment", []):
                key, _, value = assignment.partition("=")
                env[key] = local(value)
            ini = env.get("NIVRA_INI")
            if not ini:
                fail("the unit names no settings file of its own (Environment=NIVRA_INI=)")
            workdir = keys["WorkingDirectory"][0]
            writable = writable_folders(keys)
            if not within(workdir, writable):
                fail(f"the unit's working directory {workdir} is not one it may write")
            fleet = []
            for line in fleet_settings(name):
                key, _, value = line.partition("=")
                if key in ("runlog", "metrics", "archive"):
                    where = value if value.startswith("/") else f"{workdir}/{value}"
                    if not within(where if key == "archive" else os.path.dirname(where), writable):
                        fail(f"README.md's {line} for {name} is not in the folders the unit may "
                             f"write: {writable}")
                    device[key] = local(where)
                    value = local(value)
                if key == "keep":
                    value = str(device.setdefault("keep", int(value)))
                if f"\n{key}=".encode() not in package_settings:
                    fleet.append(f"{key}={value}")
            if not all(key in device for key in ("runlog", "metrics", "archive", "keep")):
                fail(f"README.md's fleet settings lack runlog, metrics, archive or keep: {fleet}")
            if device["runlog"] != local(RUN_LOG):
                fail(f"README.md's fleet settings name the run log {device['runlog']}")
            text = package_settings.replace(b"errlog=0", b"errlog=1").replace(b"wait=3", b"wait=1")
            text = re.sub(rb"\[SYSTEM\]\r?\n", lambda m: m.group(0) + "".join(
                line + "\r\n" for line in fleet).encode(), text, count=1)
            text += f"[PORTS]\r\nCOM1={device['port']}\r\n".encode()
            with open(ini, "wb") as f:
                f.write(text)
            # The credential: written by the administrator where LoadCredential= reads it, copied
            # by the service manager into a folder only the service can read.
            credentials = keys.get("LoadCredential", [])
            if len(credentials) != 1 or not credentials[0].startswith("nivra.password:"):
                fail(f"the unit loads the credentials {credentials}, not nivra.password")
            source = local(credentials[0].split(":", 1)[1])
            with open(source, "w") as f:
                f.write(device.get("password", GOOD_PASSWORD) + "\n")
            os.chmod(source, 0o600)
            env["CREDENTIALS_DIRECTORY"] = f"{base}/run/credentials/nivra-bl@{name}.service"
            if any("PASSWORD" in key for key in env):
                fail(f"the unit puts a password into the environment: {sorted(env)}")
            for state in " ".join(keys.get("StateDirectory", [])).split():
                os.makedirs(f"{roots['/var/lib']}/{state}", exist_ok=True)
            for logs in " ".join(keys.get("LogsDirectory", [])).split():
                os.makedirs(f"{roots['/var/log']}/{logs}", exist_ok=True)
            command = [local(word) for word in keys["ExecStart"][0].split()]
            if command[0] != nivra or command[2] != "-":
                fail(f"ExecStart is {keys['ExecStart'][0]}")
            device["workdir"] = local(workdir)
            instances[name] = (command, env, source)

        night = Night(devices, instances, local(RUN_LOG))
        for number in (0, 1):
            if number == 1:
                for s in stop_after_first:
                    s.stop()
            night.run(number)
        night.check_stale()
        night.check_archives()
        night.check_secrets([roots["/var/lib"], roots["/var/log"]])
        note(f"{len(devices)} devices, two nights of {os.path.basename(unit_file)} "
             f"({night.durations[0]:.1f} s and {night.durations[1]:.1f} s): statuses, lists, "
             "error logs, run log, archives, metrics and the README's query as expected")
    finally:
        for s in sims:
            s.stop()
        for server in servers:
            server.terminate()
            server.wait(20)
        shutil.rmtree(base, ignore_errors=True)


if __name__ == "__main__":
    main()
