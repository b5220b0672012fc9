#!/usr/bin/env python3
"""An RFC 2217 server for the end-to-end tests, built on pyserial's server side.

Serves one client on 127.0.0.1 in front of a serial device (the simulator's pseudo-terminal)
and refuses the line rates it is told to: the answer to such a SET-BAUDRATE carries the rate
the line keeps, as a server whose port cannot take the rate answers. Prints "listening PORT"
once the socket listens (port 0 picks a free one).

usage: rfc2217_server.py DEVICE PORT [REFUSED_RATE...]
Run it with the tests' modem-line library preloaded: pyserial asks a pseudo-terminal for its
modem lines.
"""
import select
import socket
import sys

import serial
import serial.rfc2217


class RefusingSerial(serial.Serial):
    refused = set()

    @serial.Serial.baudrate.setter
    def baudrate(self, value):
        if value in self.refused:
            raise ValueError("rate {} refused".format(value))
        serial.Serial.baudrate.fset(self, value)


class Connection:
    """The client's socket with the write() the server side sends through."""

    def __init__(self, sock):
        self.sock = sock

    def write(self, data):
        self.sock.sendall(data)


def main():
    if len(sys.argv) < 3:
        print(__doc__, file=sys.stderr)
        return 2
    RefusingSerial.refused = {int(rate) for rate in sys.argv[3:]}
    listener = socket.socket(socket.AF_INET, socket.SOCK_STREAM)
    listener.setsockopt(socket.SOL_SOCKET, socket.SO_REUSEADDR, 1)
    listener.bind(("127.0.0.1", int(sys.argv[2])))
    listener.listen(1)
    print("listening {}".format(listener.getsockname()[1]), flush=True)
    connection, _ = listener.accept()
    connection.setsockopt(socket.IPPROTO_TCP, socket.TCP_NODELAY, 1)
    port = RefusingSerial(sys.argv[1], 19200, timeout=0)
    manager = serial.rfc2217.PortManager(port, Connection(connection))
    while True:
        ready, _, _ = select.select([connection, port.fileno()], [], [], 0.5)
        manager.check_modem_lines()
        if connection in ready:
            data = connection.recv(4096)
            if not data:
                break
            port.write(b"".join(manager.filter(data)))
        if port.fileno() in ready:
            data = port.read(4096)
            if data:
                connection.sendall(b"".join(manager.escape(data)))
    print("client gone", flush=True)
    return 0


if __name__ == "__main__":
    sys.exit(main())
