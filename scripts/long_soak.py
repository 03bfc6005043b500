#!/usr/bin/env python3
"""A long soak of one service process: many cached shots with a "status"
every tenth, one request at a time, and the process's resident memory, open
descriptors and threads sampled as it goes (Linux: read from /proc).

  scripts/long_soak.py --shots 1000000 -- build/tavro_helper --simulated-camera
  scripts/long_soak.py --shots 50000 --pid-of-child -- \\
      build/e2e/tavro_usb_host --camera serial=SOAK -- build/tavro_helper

With --pid-of-child the service is the first child of the started process
(the end-to-end host runs it as its child). Exits 1 on a reply that is not
the expected one, and prints the samples and a summary.
"""
import argparse
import json
import os
import subprocess
import sys
import time

FIRE = '{"id": %d, "cmd": "fire", "iso": 400, "aperture": 8.0, "shutter_s": 0.004}\n'
STATUS = '{"id": %d, "cmd": "status"}\n'


def children(pid):
    found = []
    try:
        for task in os.listdir(f"/proc/{pid}/task"):
            with open(f"/proc/{pid}/task/{task}/children") as f:
                found += [int(c) for c in f.read().split()]
    except OSError:
        pass
    return found


def sample(pid):
    with open(f"/proc/{pid}/status") as f:
        fields = dict(line.split(":", 1) for line in f if ":" in line)
    rss_kb = int(fields["VmRSS"].split()[0])
    threads = int(fields["Threads"])
    fds = len(os.listdir(f"/proc/{pid}/fd"))
    return rss_kb, fds, threads


def main():
    ap = argparse.ArgumentParser()
    ap.add_argument("--shots", type=int, default=1_000_000)
    ap.add_argument("--samples", type=int, default=20, help="samples over the run")
    ap.add_argument("--pid-of-child", action="store_true")
    ap.add_argument("program", nargs=argparse.REMAINDER)
    args = ap.parse_args()
    program = args.program[1:] if args.program[:1] == ["--"] else args.program
    proc = subprocess.Popen(program, stdin=subprocess.PIPE, stdout=subprocess.PIPE,
                            text=True, bufsize=1)

    def request(line):
        proc.stdin.write(line)
        proc.stdin.flush()
        reply = proc.stdout.readline()
        if not reply:
            sys.exit(f"no reply to {line.strip()}")
        return json.loads(reply)

    reply = request('{"id": 0, "cmd": "connect"}\n')
    if not reply.get("ok"):
        sys.exit(f"connect failed: {reply}")
    pid = proc.pid
    if args.pid_of_child:
        deadline = time.monotonic() + 10
        while not children(proc.pid) and time.monotonic() < deadline:
            time.sleep(0.05)
        pid = children(proc.pid)[0]

    every = max(1, args.shots // args.samples)
    start = time.monotonic()
    first = None
    print(f"{'shots':>9} {'rss KiB':>9} {'fds':>4} {'threads':>7} {'shots/s':>8}")
    for shot in range(1, args.shots + 1):
        reply = request(FIRE % shot)
        if reply.get("fired") is not True:
            sys.exit(f"shot {shot}: {reply}")
        if shot % 10 == 0:
            reply = request(STATUS % shot)
            if not reply.get("ok") or reply["settings"]["iso"] != 400:
                sys.exit(f"status after shot {shot}: {reply}")
        if shot % every == 0 or shot == 2_000:
            rss, fds, threads = sample(pid)
            if shot == 2_000:
                first = (rss, fds, threads)
            rate = shot / (time.monotonic() - start)
            print(f"{shot:>9} {rss:>9} {fds:>4} {threads:>7} {rate:>8.0f}", flush=True)
    last = sample(pid)
    reply = request('{"id": -1, "cmd": "status"}\n')
    proc.stdin.write('{"id": -2, "cmd": "quit"}\n')
    proc.stdin.close()
    proc.wait(timeout=30)
    elapsed = time.monotonic() - start
    print(f"{args.shots} shots and {args.shots // 10} status in {elapsed:.0f} s; "
          f"after 2,000 shots: rss {first[0]} KiB, {first[1]} fds, {first[2]} threads; "
          f"at the end: rss {last[0]} KiB, {last[1]} fds, {last[2]} threads; "
          f"last confirmed: {reply.get('confirmed')}; exit {proc.returncode}")
    return 0 if proc.returncode == 0 else 1


if __name__ == "__main__":
    sys.exit(main())
