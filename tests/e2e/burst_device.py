#!/usr/bin/env python3
"""A device with a network interface of its own, for the end-to-end tests: it takes one client
on 127.0.0.1, answers the password with the connect reply and a BL command with the whole list
in one sendall, as such devices send it. Prints "listening PORT" once it listens.

usage: burst_device.py LIST_FILE [PASSWORD]
"""
import socket
import sys


def main():
    if len(sys.argv) < 2:
        print(__doc__, file=sys.stderr)
        return 2
    with open(sys.argv[1], "rb") as f:
        listing = f.read()
    password = (sys.argv[2] if len(sys.argv) > 2 else "0000").encode()
    listener = socket.socket(socket.AF_INET, socket.SOCK_STREAM)
    listener.bind(("127.0.0.1", 0))
    listener.listen(1)
    print("listening {}".format(listener.getsockname()[1]), flush=True)
    connection, _ = listener.accept()
    pending = b""
    connected = False
    while True:
        data = connection.recv(4096)
        if not data:
            break
        pending += data
        if not connected:
            if pending.endswith(password):
                connected = True
                pending = b""
                connection.sendall(b"KD-7300 Connect\r\n")
            continue
        while b"\r" in pending:
            line, pending = pending.split(b"\r", 1)
            if line == b"BL":
                connection.sendall(listing)
            elif line:
                connection.sendall(b"CMD ERROR\r\n")
    print("client gone", flush=True)
    return 0


if __name__ == "__main__":
    sys.exit(main())
