#!/usr/bin/python3
"""A night of the template unit nivra-bl@.service, where systemd is not the init process:

    tools/unit-night-check.py UNIT_FILE NIVRA NIVRA_SIM [SETTINGS_FILE]

Nine devices, each an instance of UNIT_FILE (nivra-bl@<device>.service): their ExecStart runs
as the service manager would run it (its Environment=, the credential of LoadCredential= in a
folder of its own named by CREDENTIALS_DIRECTORY, the WorkingDirectory= its StateDirectory=
made, standard input /dev/null, no other environment), all at once. The unit's paths under
/etc/nivra, /var/lib and /var/log are taken into a folder of the check's own, and /usr/bin/nivra
is NIVRA. Each device's settings file is SETTINGS_FILE (the package's /etc/nivra/nivra.Ini;
packaging/nivra.Ini by default) as an administrator would copy it, with errlog=1, wait=1 and
[PORTS] COM1= naming the device:

    press1..press3  simulators on TCP ports (nivra-sim --listen), press3 with a long list
    press9          a slow one: its replies paced at 9600 bps
    press4          off: nothing listens on its port
    press8          off: its adapter's by-id name is not there
    press5          a wrong password in its credential
    press6          a simulator on a local pseudo-terminal, by its link
    press7          behind ser2net in raw mode (when ser2net is installed)

Each instance's exit status, blist.txt and error.log are checked. The dead device must end at
once (errorwait=0 of the package's settings), not after the watchdog.
"""
import os
import re
import shutil
import socket
import subprocess
import sys
import tempfile
import time

ROOT = os.path.dirname(os.path.dirname(os.path.abspath(__file__)))


def fail(message):
    print(f"unit-night-check: FAILED: {message}", file=sys.stderr)
    sys.exit(1)


def note(message):
    print(f"unit-night-check: {message}")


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
        self.proc = subprocess.Popen([sim, "--quiet", "--time-limit", "120", *args], cwd=folder,
                                     stdout=self.out, stderr=subprocess.STDOUT)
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


def main():
    if len(sys.argv) not in (4, 5):
        print(__doc__, file=sys.stderr)
        sys.exit(2)
    unit_file, nivra, sim = (os.path.abspath(a) for a in sys.argv[1:4])
    settings = sys.argv[4] if len(sys.argv) == 5 else os.path.join(ROOT, "packaging/nivra.Ini")
    unit_text = open(unit_file).read()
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
    good_password = "0000"
    sims, servers = [], []
    devices = {}
    try:
        for name, extra in (("press1", []), ("press2", ["--lines", "40"]),
                            ("press3", ["--lines", "20000"])):
            folder = tempfile.mkdtemp(dir=base, prefix=f"{name}.")
            s = Sim(sim, folder, ["--listen", "127.0.0.1:0", *extra])
            sims.append(s)
            devices[name] = {"port": "socket://" + s.ready, "status": 0}
        devices["press4"] = {"port": f"socket://127.0.0.1:{free_port()}", "status": 2,
                             "log": " Com Open Error"}
        # Off too: an adapter unplugged, its by-id name gone.
        devices["press8"] = {"port": "/dev/serial/by-id/usb-KD7300_press8-if00-port0",
                             "status": 2, "log": " Com Open Error"}
        # A slow device: its list paced at 9600 bps, as a real line would bring it.
        folder = tempfile.mkdtemp(dir=base, prefix="press9.")
        s = Sim(sim, folder, ["--listen", "127.0.0.1:0", "--bps", "9600", "--lines", "100"])
        sims.append(s)
        devices["press9"] = {"port": "socket://" + s.ready, "status": 0}
        folder = tempfile.mkdtemp(dir=base, prefix="press5.")
        s = Sim(sim, folder, ["--listen", "127.0.0.1:0"])
        sims.append(s)
        devices["press5"] = {"port": "socket://" + s.ready, "status": 3, "password": "wrong",
                             "log": " Connect Error"}
        folder = tempfile.mkdtemp(dir=base, prefix="press6.")
        s = Sim(sim, folder, ["--link", os.path.join(folder, "ttyKD"), "--lines", "100"])
        sims.append(s)
        devices["press6"] = {"port": os.path.join(folder, "ttyKD"), "status": 0}
        folder = tempfile.mkdtemp(dir=base, prefix="press7.")
        s = Sim(sim, folder, ["--link", os.path.join(folder, "ttyKD"), "--lines", "300"])
        sims.append(s)
        server, port = start_ser2net(folder, os.path.join(folder, "ttyKD"))
        if server:
            servers.append(server)
            devices["press7"] = {"port": f"socket://127.0.0.1:{port}", "status": 0}
        else:
            note("ser2net is not installed: the night runs without press7")

        runs = {}
        for name, device in devices.items():
            keys = service_section(unit_text, name)
            env = {"PATH": "/usr/bin:/bin", "LANG": "C.UTF-8"}
            for assignment in keys.get("Environment", []):
                key, _, value = assignment.partition("=")
                env[key] = local(value)
            ini = env.get("NIVRA_INI")
            if not ini:
                fail("the unit names no settings file of its own (Environment=NIVRA_INI=)")
            text = package_settings.replace(b"errlog=0", b"errlog=1").replace(b"wait=3", b"wait=1")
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
                f.write(device.get("password", good_password) + "\n")
            os.chmod(source, 0o600)
            creds = f"{base}/run/credentials/nivra-bl@{name}.service"
            os.makedirs(creds)
            shutil.copy(source, f"{creds}/nivra.password")
            env["CREDENTIALS_DIRECTORY"] = creds
            if any("PASSWORD" in key for key in env):
                fail(f"the unit puts a password into the environment: {sorted(env)}")
            for state in " ".join(keys.get("StateDirectory", [])).split():
                os.makedirs(f"{roots['/var/lib']}/{state}", exist_ok=True)
            for logs in " ".join(keys.get("LogsDirectory", [])).split():
                os.makedirs(f"{roots['/var/log']}/{logs}", exist_ok=True)
            workdir = local(keys["WorkingDirectory"][0])
            command = [local(word) for word in keys["ExecStart"][0].split()]
            if command[0] != nivra or command[2] != "-":
                fail(f"ExecStart is {keys['ExecStart'][0]}")
            started = time.monotonic()
            proc = subprocess.Popen(command, cwd=workdir, env=env, stdin=subprocess.DEVNULL,
                                    stdout=subprocess.PIPE, stderr=subprocess.PIPE)
            runs[name] = (proc, workdir, started)

        failures = []
        for name, (proc, workdir, started) in runs.items():
            device = devices[name]
            try:
                out, err = proc.communicate(timeout=120)
            except subprocess.TimeoutExpired:
                proc.kill()
                fail(f"{name} did not end")
            took = time.monotonic() - started
            status = proc.returncode
            err = err.decode(errors="replace").strip()
            summary = f"{name}: status {status} ({took:.1f} s) {err.splitlines()[-1] if err else ''}"
            note(summary)
            if status != device["status"]:
                failures.append(f"{summary}, expected status {device['status']}\n{out!r}\n{err}")
                continue
            log = os.path.join(workdir, "error.log")
            blist = os.path.join(workdir, "blist.txt")
            if device["status"] == 0:
                if os.path.exists(log):
                    failures.append(f"{name} succeeded but wrote {open(log).read()!r}")
                data = open(blist, "rb").read() if os.path.exists(blist) else b""
                if b"Clear" not in data.split(b"\r\n")[0] or not data.rstrip().endswith(b"End"):
                    failures.append(f"{name}: blist.txt is not a whole list: {data[:80]!r}")
                if b"file output <blist.txt>" not in out:
                    failures.append(f"{name} did not say file output <blist.txt>: {out!r}")
            else:
                if os.path.exists(blist):
                    failures.append(f"{name} failed but left a blist.txt")
                entries = open(log, "rb").read().decode().split("\r\n") if os.path.exists(log) else []
                if entries[:1] != ["#NIVRA log data"] or len(entries) != 3 or \
                        not entries[1].endswith(device["log"]):
                    failures.append(f"{name}: error.log is {entries}, expected {device['log']}")
                if not err:
                    failures.append(f"{name} failed without a reason on standard error")
                if good_password in err or "wrong" in err:
                    failures.append(f"{name} shows its password: {err}")
            if name in ("press4", "press8") and took >= 10:
                failures.append(f"the device that is off took {took:.1f} s: errorwait=0 not used")
        if failures:
            fail("\n".join(failures))
        note(f"{len(runs)} instances of {os.path.basename(unit_file)}: statuses, lists and "
             "error logs as expected")
    finally:
        for s in sims:
            s.stop()
        for server in servers:
            server.terminate()
            server.wait(20)
        shutil.rmtree(base, ignore_errors=True)


if __name__ == "__main__":
    main()
