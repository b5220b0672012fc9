#!/usr/bin/python3
"""Many BL runs at once on two cores, each against a device of its own, every list checked.

Starts one device simulator (`nivra-sim`) per run, each on a pseudo-terminal of its own (or, with
--tcp, on a TCP port of 127.0.0.1 of its own), then all the runs, each waiting at a gate (a shell
reading a pipe) until the last has started; then it opens the gate, and all start at once, pinned
to two cores (sched_setaffinity, as `taskset -c` does). The simulators stay on the other cores,
as a device is a machine of its own. A run is whole when it ended with status 0 and its
blist.txt holds byte for byte the list its simulator sent.

Prints how many runs waited at the gate, the time from the gate's opening until the last run
ended, and how many were whole. A run that has not ended by --deadline seconds is ended and
counted as not whole.

Limits: every run takes a simulator process, a nivra process of 3 threads (on a pseudo-terminal,
and on a TCP port written as digits), three descriptors in this script and, without --tcp, a
pseudo-terminal. The script raises its own RLIMIT_NOFILE to the hard limit, and refuses N when
the runs would take more than half of the free process ids (/proc/sys/kernel/pid_max,
threads-max) or more than the free pseudo-terminals (/proc/sys/kernel/pty/max less the ones in
use; a container's own devpts instance gets pty/max less pty/reserve). It prints those limits
first. 4,000 runs take some 16,000 tasks: with the default pid_max of 32768 that is the most
it allows.

Usage: many_runs.py BUILD_DIR [--runs N] [--cores 0,1] [--tcp] [--list-bytes N]
                              [--deadline SECONDS] [--folder DIR]
"""
import argparse
import os
import resource
import shutil
import subprocess
import sys
import tempfile
import time

sys.path.insert(0, os.path.dirname(os.path.abspath(__file__)))
import capture  # noqa: E402


def read_int(path):
    try:
        with open(path) as f:
            return int(f.read().split()[0])
    except (OSError, ValueError, IndexError):
        return -1


def tasks_in_use():
    count = 0
    for pid in os.listdir("/proc"):
        try:
            count += len(os.listdir("/proc/%s/task" % pid)) if pid.isdigit() else 0
        except OSError:
            pass  # ended meanwhile
    return count


def limits(runs, tcp):
    """The limits that bound the number of runs; an error text when `runs` is over one."""
    pid_max = read_int("/proc/sys/kernel/pid_max")
    threads_max = read_int("/proc/sys/kernel/threads-max")
    pty_max = read_int("/proc/sys/kernel/pty/max")
    pty_nr = read_int("/proc/sys/kernel/pty/nr")
    pty_reserve = read_int("/proc/sys/kernel/pty/reserve")
    in_use = tasks_in_use()
    soft, hard = resource.getrlimit(resource.RLIMIT_NOFILE)
    print("limits: pid_max %d, threads-max %d, tasks in use %d, pty/max %d (in use %d, reserve "
          "%d), RLIMIT_NOFILE %d (hard %d), RLIMIT_NPROC %s" % (
              pid_max, threads_max, in_use, pty_max, pty_nr, pty_reserve, soft, hard,
              resource.getrlimit(resource.RLIMIT_NPROC)[0]))
    tasks = runs * (1 + 3)
    free_ids = min(pid_max, threads_max) - in_use
    if tasks > free_ids // 2:
        return "%d runs take some %d tasks: more than half of the %d free process ids" % (
            runs, tasks, free_ids)
    if hard < 3 * runs + 64:
        return "%d runs need some %d descriptors here; RLIMIT_NOFILE's hard limit is %d" % (
            runs, 3 * runs + 64, hard)
    resource.setrlimit(resource.RLIMIT_NOFILE, (hard, hard))
    if not tcp and runs > pty_max - pty_nr:
        return "%d runs need %d pseudo-terminals; %d of pty/max %d are free" % (
            runs, runs, pty_max - pty_nr, pty_max)
    return None


def start_simulators(build, base, runs, tcp, list_file, sim_cpus):
    """One simulator per run; returns [(folder, port, process)] of those that became ready and
    the error of the first that did not."""
    sims = []
    for i in range(runs):
        folder = os.path.join(base, "r%05d" % i)
        os.mkdir(folder)
        args = [os.path.join(build, "nivra-sim"), "--quiet", "--sessions", "1",
                "--time-limit", "900", "--bl-file", list_file]
        if tcp:
            args += ["--listen", "127.0.0.1:0"]
        else:
            args += ["--link", os.path.join(folder, "ttyKD")]
        proc = subprocess.Popen(args, cwd=folder, stdout=subprocess.PIPE,
                                stderr=subprocess.PIPE, text=True,
                                preexec_fn=lambda: os.sched_setaffinity(0, sim_cpus))
        line = proc.stdout.readline()
        if not line.startswith("ready "):
            proc.kill()
            error = proc.communicate()[1].strip()
            return sims, "simulator %d did not start: %s" % (i + 1, error or line.strip())
        port = "socket://" + line.split()[1] if tcp else os.path.join(folder, "ttyKD")
        sims.append((folder, port, proc))
    return sims, None


def main():
    parser = argparse.ArgumentParser()
    parser.add_argument("build")
    parser.add_argument("--runs", type=int, default=4000)
    parser.add_argument("--cores", default=None, help="the two cores of the runs (default: the "
                        "first two this script may use)")
    parser.add_argument("--tcp", action="store_true", help="the devices on TCP ports instead")
    parser.add_argument("--list-bytes", type=int, default=16384, help="size of each BL reply")
    parser.add_argument("--deadline", type=float, default=600)
    parser.add_argument("--folder", default=None, help="where the runs' folders go")
    args = parser.parse_args()
    build = os.path.abspath(args.build)

    allowed = sorted(os.sched_getaffinity(0))
    cores = {int(c) for c in args.cores.split(",")} if args.cores else set(allowed[:2])
    sim_cpus = set(allowed) - cores or set(allowed)
    error = limits(args.runs, args.tcp)
    if error:
        sys.exit("many_runs.py: " + error)

    base = tempfile.mkdtemp(prefix="nivra-many-", dir=args.folder)
    sims = []
    runs = []
    try:
        list_file = os.path.join(base, "list")
        expected_size = capture.make_list(list_file, args.list_bytes)
        with open(list_file, "rb") as f:
            expected = f.read()[-expected_size:]
        ini = os.path.join(base, "nivra.Ini")
        with open(ini, "wb") as f:
            f.write(b"[SYSTEM]\r\nloop=0\r\nwait=1\r\nerrlog=0\r\nprint=0\r\n[RS232C]\r\n"
                    b"bps=9600\r\n")
        env = dict(os.environ, NIVRA_INI=ini, LANG="C.UTF-8")

        started = time.monotonic()
        sims, error = start_simulators(build, base, args.runs, args.tcp, list_file, sim_cpus)
        print("%d simulators ready in %.1f s (cores %s)%s" % (
            len(sims), time.monotonic() - started, ",".join(map(str, sorted(sim_cpus))),
            "; " + error if error else ""))
        if error:
            print("largest N here: %d (the rest could not start)" % len(sims))
        sys.stdout.flush()

        # Every run waits in a shell for the gate, a pipe read to its end, so that all start at
        # once when this script closes the pipe's other end.
        gate_r, gate_w = os.pipe()
        os.sched_setaffinity(0, cores)  # the runs inherit the two cores
        for folder, port, _ in sims:
            with open(os.path.join(folder, "console.out"), "wb") as out, \
                    open(os.path.join(folder, "console.err"), "wb") as err:
                runs.append(subprocess.Popen(
                    ["/bin/sh", "-c", 'read _; exec "$0" "$@" </dev/null',
                     os.path.join(build, "nivra"), port, "0000", "BL"],
                    cwd=folder, env=env, stdin=gate_r, stdout=out, stderr=err))
        os.close(gate_r)
        waiting = sum(r.poll() is None for r in runs)
        os.sched_setaffinity(0, set(allowed))
        first = time.monotonic()
        os.close(gate_w)

        statuses = []
        for r in runs:
            try:
                statuses.append(r.wait(timeout=max(0.1, first + args.deadline - time.monotonic())))
            except subprocess.TimeoutExpired:
                r.kill()
                statuses.append("ended by the deadline (%d s)" % args.deadline)
                r.wait()
        ended = time.monotonic()

        whole = 0
        faults = []
        for (folder, _, sim), status in zip(sims, statuses):
            path = os.path.join(folder, "blist.txt")
            got = open(path, "rb").read() if os.path.exists(path) else None
            if status == 0 and got == expected:
                whole += 1
            elif len(faults) < 5:
                with open(os.path.join(folder, "console.err"), "rb") as f:
                    err = f.read().decode("utf-8", "replace").strip().splitlines()
                faults.append("%s: status %s, blist.txt %s; %s" % (
                    os.path.basename(folder), status,
                    "missing" if got is None else "%d bytes of %d" % (len(got), len(expected)),
                    err[-1] if err else "nothing on standard error"))
        print("%d runs on cores %s (%s, a %d-byte BL each), %d of them waiting at the gate: the "
              "last ended %.2f s after the gate opened" % (
                  len(runs), ",".join(map(str, sorted(cores))),
                  "TCP" if args.tcp else "pseudo-terminals", len(expected), waiting,
                  ended - first))
        print("whole: %d of %d" % (whole, len(runs)))
        for fault in faults:
            print("  " + fault)
        return 0 if whole == len(runs) and len(runs) == args.runs else 1
    finally:
        for r in runs:
            if r.poll() is None:
                r.kill()
                r.wait()
        for _, _, sim in sims:
            if sim.poll() is None:
                sim.terminate()
        for _, _, sim in sims:
            try:
                sim.communicate(timeout=30)
            except subprocess.TimeoutExpired:
                sim.kill()
                sim.communicate()
        shutil.rmtree(base, ignore_errors=True)


if __name__ == "__main__":
    sys.exit(main())
