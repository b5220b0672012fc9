#!/usr/bin/env python3
"""Runs the Windows port test under Wine against a pseudo-terminal.

A pseudo-terminal pair stands in for the serial line: Wine's dosdevices link for the COM port
(COM9 unless NIVRA_WINE_PORT says otherwise) points at one end, and this script plays the
device on the other. When the line carries the test's payload, the device answers with the
payload reversed. The run passes when the test executable passes and the payload arrived.

usage: tests/wine/wine_port_test.py build-win/nivra_wine_port_test.exe [gtest arguments]
Environment: WINEPREFIX (default /tmp/nivra-wine-serial), NIVRA_WINE_PORT (default COM9).
"""
import os
import select
import shutil
import subprocess
import sys
import threading
import tty

DEADLINE_SECONDS = 300


class Device:
    """The device end of the line: records what arrives, answers the payload once."""

    def __init__(self, fd, payload):
        self.fd = fd
        self.payload = payload
        self.received = bytearray()
        self.answered = False
        self.stop = threading.Event()
        self.thread = threading.Thread(target=self.run, daemon=True)

    def run(self):
        while not self.stop.is_set():
            ready, _, _ = select.select([self.fd], [], [], 0.2)
            if not ready:
                continue
            try:
                chunk = os.read(self.fd, 4096)
            except OSError:
                return
            self.received += chunk
            if not self.answered and self.payload in self.received:
                os.write(self.fd, self.payload[::-1])
                self.answered = True


def main():
    if len(sys.argv) < 2:
        print(__doc__, file=sys.stderr)
        return 2
    exe = sys.argv[1]
    wine = shutil.which("wine") or shutil.which("wine64")
    if wine is None:
        print("wine not found", file=sys.stderr)
        return 2
    env = dict(os.environ)
    env.setdefault("WINEPREFIX", "/tmp/nivra-wine-serial")
    env.setdefault("WINEDEBUG", "-all")
    port = env.setdefault("NIVRA_WINE_PORT", "COM9")
    dosdevices = os.path.join(env["WINEPREFIX"], "dosdevices")
    if not os.path.isdir(dosdevices):
        subprocess.run([wine, "wineboot", "-i"], env=env, check=True, timeout=DEADLINE_SECONDS)

    master, slave = os.openpty()
    tty.setraw(master)
    tty.setraw(slave)
    link = os.path.join(dosdevices, port.lower())
    previous = os.readlink(link) if os.path.islink(link) else None
    if os.path.lexists(link):
        os.unlink(link)
    os.symlink(os.ttyname(slave), link)

    payload = "NIVRA wine port {}\r".format(os.getpid()).encode()
    env["NIVRA_WINE_PAYLOAD"] = payload.decode()
    device = Device(master, payload)
    device.thread.start()
    try:
        result = subprocess.run([wine, exe] + sys.argv[2:], env=env, timeout=DEADLINE_SECONDS)
    finally:
        device.stop.set()
        device.thread.join()
        os.unlink(link)
        if previous is not None:
            os.symlink(previous, link)
        os.close(master)
        os.close(slave)

    ok = True
    if result.returncode != 0:
        print("port test failed with status {}".format(result.returncode), file=sys.stderr)
        ok = False
    if payload not in device.received:
        print("the device did not receive the payload; it got {!r}".format(bytes(device.received)),
              file=sys.stderr)
        ok = False
    if ok:
        print("device received {!r} and answered".format(payload))
    return 0 if ok else 1


if __name__ == "__main__":
    sys.exit(main())
