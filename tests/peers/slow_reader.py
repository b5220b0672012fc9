#!/usr/bin/env python3
"""A device that reads slowly, written apart from the simulator.

It makes a pseudo-terminal, links its device side to --link and says "ready". It answers the
first bytes it receives with --connect-reply and the next ones with --reply, once; then it takes
what comes --chunk bytes at a time with a pause of --pause seconds between reads (a slow line),
until the program has closed the port and everything it wrote has been read. Every byte
received goes to --record.
"""
import argparse
import errno
import os
import pty
import sys
import time
import tty


def main():
    parser = argparse.ArgumentParser()
    parser.add_argument("--link", required=True)
    parser.add_argument("--record", required=True)
    parser.add_argument("--connect-reply", default="\r\nConnect\r\n")
    parser.add_argument("--reply", default="OK\r\n")
    parser.add_argument("--chunk", type=int, default=64)
    parser.add_argument("--pause", type=float, default=0.01)
    parser.add_argument("--time-limit", type=float, default=150)
    args = parser.parse_args()

    master, slave = pty.openpty()
    tty.setraw(slave)
    os.symlink(os.ttyname(slave), args.link)
    print("ready " + args.link, flush=True)

    received = bytearray()
    answered = False
    replied = False
    limit = time.monotonic() + args.time_limit
    while time.monotonic() < limit:
        try:
            data = os.read(master, args.chunk if answered else 4096)
        except OSError as error:
            # The device side is closed and everything written to it has been read.
            if error.errno == errno.EIO:
                break
            raise
        if not data:
            break
        received += data
        if not answered:
            answered = True
            # The program holds the device side open now: once it closes it, reads end.
            os.close(slave)
            os.write(master, args.connect_reply.encode())
            continue
        if not replied:
            replied = True
            os.write(master, args.reply.encode())
        time.sleep(args.pause)

    with open(args.record, "wb") as record:
        record.write(received)
    return 0


if __name__ == "__main__":
    sys.exit(main())
