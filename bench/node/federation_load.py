#!/usr/bin/python3
"""Messages per second and latency from a client of node A into a room, read
back through /sync: by a user of node B (the room is federated over the
overlay) and, as the baseline, by a second user of A in a room of A alone.

    bench/node/federation_load.py [--messages 500] [--inflight 0,1,8] [--rounds 2]

It starts two korvalin-demo-yggdrasil processes (B peered with A) in new
folders under KORVALIN_BENCH_DIR, else ./bench-work (the disk a user's
stores are on). The sender and the readers are one asyncio process: a
message's latency is from just before its PUT /send to the moment the
reader has read the whole /sync answer that holds it (one clock). Messages/s
is the count over the time from the first send to the last one read.
--inflight sets how many sends the sender keeps in flight (1: each PUT waits
for the previous answer, while the messages before it may still be on their
way; 0: lockstep, each PUT waits until the message before it has been read,
so its latency holds no queueing). Rounds alternate the two paths, so that a change
of load on the machine touches both. The load average is printed beside
each figure. Needs Debian's python3-matrix-nio (for registration) and
python3-aiohttp."""
import argparse
import asyncio
import json
import os
import shutil
import sys
import tempfile
import time
import uuid

ROOT = os.path.abspath(os.path.join(os.path.dirname(os.path.abspath(__file__)), "..", ".."))
sys.path.insert(0, os.path.join(ROOT, "tests", "integration"))
from harness import Node  # noqa: E402

import aiohttp  # noqa: E402
from nio import AsyncClient, JoinResponse, RegisterResponse, RoomCreateResponse  # noqa: E402
from benchutil import load, percentile  # noqa: E402

PASSWORD = "correct horse battery"
DELIVERY_LIMIT = 120  # seconds for a whole round to arrive
SYNC_FILTER = json.dumps({"room": {"timeline": {"limit": 1000}}, "presence": {"types": []}})


class User:
    def __init__(self, session, node, name):
        self.session, self.node, self.name = session, node, name

    async def register(self):
        c = AsyncClient(self.node.url, self.name)
        r = await c.register(self.name, PASSWORD, "bench")
        if not isinstance(r, RegisterResponse):
            raise RuntimeError(f"register {self.name}: {r}")
        self.nio, self.token, self.user_id = c, c.access_token, c.user_id

    def headers(self):
        return {"Authorization": f"Bearer {self.token}", "Content-Type": "application/json"}

    async def send(self, room_id, body):
        url = f"{self.node.url}/_matrix/client/r0/rooms/{room_id}/send/m.room.message/{uuid.uuid4().hex}"
        async with self.session.put(url, headers=self.headers(),
                                    data=json.dumps({"msgtype": "m.text", "body": body})) as res:
            text = await res.text()
            if res.status != 200:
                raise RuntimeError(f"send {body}: {res.status} {text}")

    async def sync(self, since, timeout_ms):
        params = {"filter": SYNC_FILTER, "timeout": str(timeout_ms)}
        if since:
            params["since"] = since
        async with self.session.get(f"{self.node.url}/_matrix/client/r0/sync", params=params,
                                    headers=self.headers()) as res:
            text = await res.text()
            if res.status != 200:
                raise RuntimeError(f"sync of {self.name}: {res.status} {text}")
        return json.loads(text)


class Reader:
    """A user's /sync long-poll loop: the time each message body was read."""

    def __init__(self, user):
        self.user, self.since, self.seen = user, None, {}

    async def once(self, timeout_ms):
        answer = await self.user.sync(self.since, timeout_ms)
        now = time.perf_counter()
        self.since = answer["next_batch"]
        for room in answer.get("rooms", {}).get("join", {}).values():
            for ev in room.get("timeline", {}).get("events", []):
                body = ev.get("content", {}).get("body")
                if ev.get("type") == "m.room.message" and body is not None:
                    self.seen.setdefault(body, now)

    async def until(self, bodies, limit):
        end = time.monotonic() + limit
        while not all(b in self.seen for b in bodies):
            if time.monotonic() > end:
                missing = [b for b in bodies if b not in self.seen]
                raise RuntimeError(f"{self.user.name}: {len(missing)} messages not read, first {missing[0]}")
            await self.once(5000)


async def measure(sender, reader, room_id, label, messages, inflight):
    bodies = [f"{label} {uuid.uuid4().hex[:8]} {i}" for i in range(messages)]
    sent = {}
    slots = asyncio.Semaphore(inflight)

    async def one(body):
        async with slots:
            sent[body] = time.perf_counter()
            await sender.send(room_id, body)

    if inflight == 0:
        # Lockstep: each message waits until the one before has been read.
        for body in bodies:
            sent[body] = time.perf_counter()
            await sender.send(room_id, body)
            await reader.until([body], DELIVERY_LIMIT)
    else:
        reading = asyncio.ensure_future(reader.until(bodies, DELIVERY_LIMIT))
        await asyncio.gather(*(one(b) for b in bodies))
        await reading
    latencies = [(reader.seen[b] - sent[b]) * 1000 for b in bodies]
    elapsed = max(reader.seen[b] for b in bodies) - min(sent.values())
    return messages / elapsed, percentile(latencies, 50), percentile(latencies, 99), max(latencies)


async def run(args, dir_a, dir_b):
    a = Node(args.binary, dir_a, "a")
    b = None
    try:
        b = Node(args.binary, dir_b, "b", peer=a.link)
        async with aiohttp.ClientSession() as session:
            alice, carol, bob = User(session, a, "alice"), User(session, a, "carol"), User(session, b, "bob")
            for u in (alice, carol, bob):
                await u.register()
            public = [{"type": "m.room.join_rules", "state_key": "", "content": {"join_rule": "public"}}]
            rooms = {}
            for label, member in (("local", carol), ("federated", bob)):
                r = await alice.nio.room_create(initial_state=public)
                if not isinstance(r, RoomCreateResponse):
                    raise RuntimeError(f"create room: {r}")
                j = await member.nio.join(r.room_id)
                if not isinstance(j, JoinResponse):
                    raise RuntimeError(f"{member.name} joins: {j}")
                reader = Reader(member)
                await reader.once(0)
                rooms[label] = (r.room_id, reader)
                # Warm both paths (the first transaction to B opens the
                # overlay stream) before any figure is taken.
                await measure(alice, reader, r.room_id, f"warm {label}", 20, 1)

            print(f"# {args.messages} messages per round, {os.cpu_count()} cores, stores under {args.dir}")
            print("| path | in flight | round | messages/s | p50 | p99 | max | load average |")
            print("| --- | --- | --- | --- | --- | --- | --- | --- |")
            for inflight in args.inflight:
                for rnd in range(1, args.rounds + 1):
                    for label in ("local", "federated"):
                        room_id, reader = rooms[label]
                        rate, p50, p99, top = await measure(alice, reader, room_id, label, args.messages, inflight)
                        print(f"| {label} | {inflight} | {rnd} | {rate:.1f} | {p50:.2f} ms | {p99:.2f} ms | "
                              f"{top:.2f} ms | {load()} |", flush=True)
            for u in (alice, carol, bob):
                await u.nio.close()
    except Exception:
        for n in (a, b):
            if n is not None:
                print(f"--- node {n.name} ---\n{n.output()}", file=sys.stderr)
        raise
    finally:
        for n in (b, a):
            if n is not None:
                n.stop()


def main():
    p = argparse.ArgumentParser(description=__doc__.split("\n\n")[0])
    p.add_argument("--binary", default=os.path.join(ROOT, "build", "cmd", "korvalin-demo-yggdrasil",
                                                    "korvalin-demo-yggdrasil"))
    p.add_argument("--messages", type=int, default=500)
    p.add_argument("--inflight", default="0,1,8", help="comma-separated sends in flight (0: lockstep)")
    p.add_argument("--rounds", type=int, default=2)
    p.add_argument("--dir", default=os.environ.get("KORVALIN_BENCH_DIR", os.path.join(ROOT, "bench-work")))
    args = p.parse_args()
    args.binary = os.path.abspath(args.binary)
    args.inflight = [int(x) for x in args.inflight.split(",")]
    if not os.access(args.binary, os.X_OK):
        sys.exit(f"missing {args.binary}: build first")
    os.makedirs(args.dir, exist_ok=True)
    work = tempfile.mkdtemp(prefix="federation-", dir=args.dir)
    try:
        dir_a, dir_b = os.path.join(work, "a"), os.path.join(work, "b")
        os.mkdir(dir_a)
        os.mkdir(dir_b)
        asyncio.run(run(args, dir_a, dir_b))
    finally:
        shutil.rmtree(work, ignore_errors=True)


if __name__ == "__main__":
    main()
