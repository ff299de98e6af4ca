#!/usr/bin/python3
"""How soon a node back from an outage has what it missed: the seconds from
the restart of node A to the moment A's user has read, through /sync, the
last of the messages B's user sent into A's room while A was down.

    bench/node/catchup.py <path to korvalin-launcher> [--messages 50] [--outages 1,30,130] [--rounds 1]
                          [--multicast]

Two korvalin-launcher processes on this machine, in new folders under
KORVALIN_BENCH_DIR, else ./bench-work: A (alice's room) and B (bob, who
joined it), B's static peer being A at a link port that stays the same
across A's restarts. Each outage: A is killed (SIGKILL), bob sends the
messages (each acknowledged by B), the outage runs its length from the
kill, then A is started again without a peer of its own: the link comes
back by B's redial, or, with --multicast, by whichever node hears the
other's beacon first (on one machine A's first beacon brings it at once).
A reads on from the /sync position it had before. Not part of the tests."""
import argparse
import os
import shutil
import sys
import tempfile
import time

sys.path.insert(0, os.path.join(os.path.dirname(os.path.abspath(__file__)), "..", "..", "tests", "integration"))
from twonodes import Failed, Pair  # noqa: E402


def main():
    parser = argparse.ArgumentParser()
    parser.add_argument("launcher")
    parser.add_argument("--messages", type=int, default=50)
    parser.add_argument("--outages", default="1,30,130")
    parser.add_argument("--rounds", type=int, default=1)
    parser.add_argument("--multicast", action="store_true")
    args = parser.parse_args()
    outages = [float(x) for x in args.outages.split(",")]

    base = os.environ.get("KORVALIN_BENCH_DIR", os.path.join(os.getcwd(), "bench-work"))
    os.makedirs(base, exist_ok=True)
    root = tempfile.mkdtemp(prefix="catchup-", dir=base)
    pair = Pair()
    try:
        pair.start(args.launcher, root, multicast=args.multicast)
        print("| outage | round | messages | restart to last message | load average |")
        print("| --- | --- | --- | --- | --- |")
        for outage in outages:
            for rnd in range(1, args.rounds + 1):
                def wait_out():
                    left = pair.killed_at + outage - time.monotonic()
                    if left > 0:
                        time.sleep(left)
                started, done = pair.outage(args.messages, f"o{outage:g}r{rnd}-", wait_out)
                load = os.getloadavg()[0]
                print(f"| {outage:g} s | {rnd} | {args.messages} | {done - started:.2f} s | {load:.1f} |", flush=True)
    except Failed as e:
        for node in (pair.a, pair.b):
            if node is not None:
                sys.stderr.write(f"--- log of {node.name}\n{node.output()[-20000:]}\n")
        print(f"FAILED: {e}")
        return 1
    finally:
        pair.stop()
        shutil.rmtree(root, ignore_errors=True)
    return 0


if __name__ == "__main__":
    sys.exit(main())
