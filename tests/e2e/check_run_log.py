#!/usr/bin/python3
"""Reads a run log and checks that every line is one whole JSON record with every field of
its type; prints one summary line per record (port, command, status, outcome, list result)
for the test to compare. Exits with 1 and the reason on the first fault."""
import json
import sys

FIELDS = {
    "start": str, "end": str, "end_unix": int, "duration_ms": int, "port": str,
    "device": (str, type(None)), "command": str, "status": int, "outcome": str,
    "reason": (str, type(None)), "list": (dict, type(None)), "line_errors": dict, "version": str,
}
LIST_FIELDS = {"file": str, "result": str, "bytes": int, "lines": int,
               "archived": (str, type(None))}


def fail(message):
    print(message, file=sys.stderr)
    sys.exit(1)


def main(path, secret):
    data = open(path, "rb").read()
    if not data.endswith(b"\n"):
        fail("the log does not end with a whole line")
    if secret.encode() in data:
        fail("the password is in the log")
    for number, raw in enumerate(data.split(b"\n")[:-1], 1):
        try:
            record = json.loads(raw.decode("utf-8"))
        except ValueError as error:
            fail(f"line {number} is no JSON record: {error}: {raw[:200]!r}")
        if set(record) != set(FIELDS):
            fail(f"line {number} has the fields {sorted(record)}")
        for key, kind in FIELDS.items():
            if not isinstance(record[key], kind):
                fail(f"line {number}: {key} is {record[key]!r}")
        listed = record["list"]
        if listed is not None:
            if set(listed) != set(LIST_FIELDS) or any(
                    not isinstance(listed[k], t) for k, t in LIST_FIELDS.items()):
                fail(f"line {number}: list is {listed!r}")
        if (record["status"] == 0) != (record["reason"] is None):
            fail(f"line {number}: status {record['status']} with reason {record['reason']!r}")
        result = listed["result"] if listed else "-"
        print(record["port"], record["command"], record["status"], record["outcome"], result)


if __name__ == "__main__":
    main(sys.argv[1], sys.argv[2])
