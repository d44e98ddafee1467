#!/usr/bin/python3
"""Run one sender process and report, as one JSON line on stdout, its start
time (time.time(), the clock the receiver stamps with), wall time, CPU time
and peak RSS from wait4().

Usage: measure.py [--stdin FILE] -- CMD ARGS..."""
import json
import os
import subprocess
import sys
import time


def main():
    args = sys.argv[1:]
    stdin_path = None
    if args[:1] == ["--stdin"]:
        stdin_path, args = args[1], args[2:]
    if args[:1] == ["--"]:
        args = args[1:]
    stdin = open(stdin_path, "rb") if stdin_path else subprocess.DEVNULL
    err_path = os.environ.get("BENCH_STDERR", os.devnull)
    with open(err_path, "ab") as err:
        start = time.time()
        t0 = time.monotonic()
        child = subprocess.Popen(args, stdin=stdin, stdout=err, stderr=err)
        _, status, ru = os.wait4(child.pid, 0)
        wall = time.monotonic() - t0
    child.returncode = os.waitstatus_to_exitcode(status)
    print(json.dumps({
        "start": start,
        "wall": wall,
        "user": ru.ru_utime,
        "sys": ru.ru_stime,
        "maxrss_kb": ru.ru_maxrss,
        "rc": child.returncode,
    }))


if __name__ == "__main__":
    main()
