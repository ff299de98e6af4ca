"""A node back from an outage is caught up at once: A is killed while B's
user sends messages into A's room; B's queue for A backs off, doubling
each time, until its wait is 15 s or more. Right after B's next failed
dial of A, A starts again. Multicast is off, so the link comes back only
by B's next dial, within a few seconds, and the new link must end B's
back-off: A's user must read every message before that back-off would
have run out by itself.

Usage: catchup_test.py <path to korvalin-launcher>"""
import os
import sys
import tempfile
import time

sys.path.insert(0, os.path.dirname(os.path.abspath(__file__)))
from twonodes import Failed, Pair, duration  # noqa: E402

LONG_BACKOFF = 15  # seconds


def scenario(binary, root):
    pair = Pair()
    try:
        pair.start(binary, root)
        backoff_end = []

        def until_long_backoff():
            m, at = pair.b.wait_line(pair.backoff_pattern(), lambda m: duration(m.group(1)) >= LONG_BACKOFF)
            backoff_end.append(time.monotonic() + duration(m.group(1)))
            # Right after one of B's dials of A failed, so that the link
            # comes back only with B's next dial.
            pair.b.wait_line(r"static peer unreachable", after=at + 1)

        started, done = pair.outage(3, "away", until_long_backoff)
        print(f"caught up {done - started:.1f} s after the restart, "
              f"{backoff_end[0] - done:.1f} s before B's back-off would have ended")
        if done >= backoff_end[0] - 1:
            raise Failed("A caught up only when B's back-off ran out: the new link did not wake B's queue")
    except Failed:
        for node in (pair.a, pair.b):
            if node is not None:
                sys.stderr.write(f"--- log of {node.name}\n{node.output()}\n")
        raise
    finally:
        pair.stop()


def main():
    if len(sys.argv) != 2:
        print(__doc__)
        return 2
    with tempfile.TemporaryDirectory() as root:
        try:
            scenario(sys.argv[1], root)
        except Failed as e:
            print(f"FAILED: {e}")
            return 1
    print("PASSED")
    return 0


if __name__ == "__main__":
    sys.exit(main())
