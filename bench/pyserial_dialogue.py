#!/usr/bin/python3
"""The BL/SL dialogue as a Linux user would script it with pyserial, for comparison with nivra.

Usage: pyserial_dialogue.py DEVICE PASSWORD COMMAND [LOOP WAIT]
Sends the password every WAIT seconds, at most LOOP + 1 times, until the reply holds "Connect";
sends the command and a CR; for BL or SL reads until "End", then writes the lines from the one
holding the marker on to blist.txt or slist.txt.
"""
import sys
import time

import serial


def main():
    device, password, command = sys.argv[1:4]
    loop = int(sys.argv[4]) if len(sys.argv) > 4 else 2
    wait = float(sys.argv[5]) if len(sys.argv) > 5 else 3
    command = command.upper()
    port = serial.Serial(device, 9600, timeout=0.05)
    time.sleep(0.5)
    received = b""
    connected = False
    for _ in range(loop + 1):
        port.write(password.encode("latin-1"))
        deadline = time.monotonic() + wait
        while time.monotonic() < deadline:
            received += port.read(4096)
            if b"Connect" in received:
                connected = True
        if connected:
            break
    if not connected:
        print("Connect Error")
        return 3
    print("KD-7300 Connect")
    port.write(command.encode("latin-1") + b"\r")
    markers = {"BL": (b"Clear", "blist.txt"), "SL": (b"R01=", "slist.txt")}
    capture = b""
    last = time.monotonic()
    while time.monotonic() - last < 2:
        chunk = port.read(65536)
        if chunk:
            last = time.monotonic()
            capture += chunk
            if command in markers and b"End" in capture[-len(chunk) - 2:]:
                break
    if command not in markers:
        return 0
    if b"End" not in capture:
        print("list incomplete", file=sys.stderr)
        return 5
    marker, name = markers[command]
    at = capture.find(marker)
    line_end = capture.rfind(b"\r\n", 0, max(at, 0))
    capture = capture[line_end + 2 if line_end >= 0 else 0:] if at >= 0 else b""
    with open(name, "wb") as out:
        out.write(capture)
    print("file output <%s>" % name)
    return 0


if __name__ == "__main__":
    sys.exit(main())
