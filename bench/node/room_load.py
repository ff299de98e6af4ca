#!/usr/bin/python3
"""Sending and joining at scale on the real node, over real HTTP.

    bench/node/room_load.py send [--senders 10] [--rooms 1] [--events 1000]
    bench/node/room_load.py join [--members 10000] [--window 1000] [--disk-at 500,1000,2000]
    bench/node/room_load.py disk [--senders 4] [--rooms 4] [--events 10000] [--body 100]

Each run starts korvalin-launcher (the node the entry point builds) from a
configuration with rate limiting off, as bench/node/node_load.sh does, its
stores in a new folder under KORVALIN_BENCH_DIR, else ./bench-work (the disk
a user's stores are on), and drives it over one keep-alive connection per
user: the set-up from one asyncio process, the sends from one process per
sender and one for the reader (one clock, CLOCK_MONOTONIC, for all).

send: the senders share the rooms round-robin and each sends its share of
--events m.room.message events, its next PUT after its answer; a reader in
every room long-polls /sync. Per message: the time from just before its PUT
to the moment the reader has read the /sync answer holding it; the PUT's own
answer time; events/s from the first PUT to the last answer. Beside them the
CPU share (CPU time over wall time) of the client processes together, of the
busiest one (near 1 it, not the node, would set the pace) and of the node.

join: one public room; --members users join it one after another (each join
a POST /join, timed to its answer). Per window of members: the median join;
then the time of all joins, and the send -> /sync latency of 200 messages
in that room (lockstep: each sent once the one before was read). With
--disk-at, the databases are checkpointed at those member counts and the
growth per join since the last mark printed by store, table or index, and by
topic of the message log (records per join and bytes per record).

disk: --senders send --events messages with bodies of --body bytes into
--rooms rooms; before and after, every database of the node is checkpointed
with PRAGMA wal_checkpoint(TRUNCATE), so that the WAL does not count twice.
Bytes per message of every store and, through dbstat, of every table and
index, and of the free pages (freelist_count; the growth divided by the
messages).

--runs repeats a scenario on a new node each time; medians are printed with
the spread. The load average is printed beside every figure. Registrations
use bcrypt cost 4 (they are set-up, not measured). With PERF_OUT set, perf
records the node's profile over the measured sends into that file (with
PERF_EVENT, that event's instead of CPU samples: sched:sched_switch for
off-CPU time)."""
import argparse
import asyncio
import glob
import http.client
import json
import multiprocessing
import os
import shutil
import signal
import sqlite3
import statistics
import subprocess
import sys
import tempfile
import time
import urllib.parse
import uuid

import aiohttp
from benchutil import load, percentile

ROOT = os.path.abspath(os.path.join(os.path.dirname(os.path.abspath(__file__)), "..", ".."))
PASSWORD = "bench-password"
LIMIT = 300  # seconds for any wait
SYNC_FILTER = json.dumps({"room": {"timeline": {"limit": 1000, "types": ["m.room.message"]},
                                   "state": {"lazy_load_members": True}},
                          "presence": {"types": []}, "account_data": {"types": []}})


def precreate(work, page_size, stores):
    """Makes the named stores' files before the node starts, in WAL mode with
    page_size: SQLite keeps an existing file's page size, so this measures a
    page size per store whatever the build's default."""
    for store in stores:
        con = sqlite3.connect(os.path.join(work, store + ".db"))
        con.execute(f"PRAGMA page_size={int(page_size)}")
        con.execute("PRAGMA journal_mode=WAL")
        con.close()


class Node:
    def __init__(self, binary, work):
        self.work = work
        with open(os.path.join(work, "node.yaml"), "w") as f:
            f.write("client_api:\n  rate_limiting:\n    enabled: false\nuser_api:\n  bcrypt_cost: 4\n")
        self.log = open(os.path.join(work, "launcher.log"), "w")
        self.proc = subprocess.Popen([binary, "-config", "node.yaml", "-name", "bench", "-port", "0"], cwd=work,
                                     stdin=subprocess.DEVNULL, stdout=subprocess.PIPE, stderr=self.log, text=True)
        line = self.proc.stdout.readline()
        if not line:
            raise RuntimeError("the launcher stopped before it listened: see " + self.log.name)
        self.url = "http://" + json.loads(line)["client"]

    def stop(self):
        self.proc.send_signal(signal.SIGTERM)
        try:
            self.proc.wait(60)
        except subprocess.TimeoutExpired:
            self.proc.kill()
            self.proc.wait()
        self.log.close()


class User:
    def __init__(self, node, name):
        self.node, self.name = node, name
        self.session = aiohttp.ClientSession(connector=aiohttp.TCPConnector(limit=1))
        self.token = None

    async def close(self):
        await self.session.close()

    async def call(self, method, path, body=None, params=None):
        headers = {"Content-Type": "application/json"}
        if self.token:
            headers["Authorization"] = f"Bearer {self.token}"
        async with self.session.request(method, self.node.url + "/_matrix/client/r0" + path, params=params,
                                        headers=headers, data=None if body is None else json.dumps(body)) as res:
            text = await res.text()
            if res.status != 200:
                raise RuntimeError(f"{method} {path}: {res.status} {text[:300]}")
            return json.loads(text)

    async def register(self):
        r = await self.call("POST", "/register",
                            {"username": self.name, "password": PASSWORD, "auth": {"type": "m.login.dummy"}})
        self.token, self.user_id = r["access_token"], r["user_id"]

    async def create_room(self):
        return (await self.call("POST", "/createRoom", {"preset": "public_chat"}))["room_id"]

    async def join(self, room_id):
        await self.call("POST", f"/join/{room_id}", {})

    async def send(self, room_id, body):
        await self.call("PUT", f"/rooms/{room_id}/send/m.room.message/{uuid.uuid4().hex}",
                        {"msgtype": "m.text", "body": body})


class Reader:
    """A user's /sync long-poll loop: when each message body was read."""

    def __init__(self, user):
        self.user, self.since, self.seen = user, None, {}

    async def once(self, timeout_ms):
        params = {"filter": SYNC_FILTER, "timeout": str(timeout_ms)}
        if self.since:
            params["since"] = self.since
        answer = await self.user.call("GET", "/sync", params=params)
        now = time.perf_counter()
        self.since = answer["next_batch"]
        for room in answer.get("rooms", {}).get("join", {}).values():
            for ev in room.get("timeline", {}).get("events", []):
                body = ev.get("content", {}).get("body")
                if ev.get("type") == "m.room.message" and body is not None:
                    self.seen.setdefault(body, now)

    async def until(self, bodies):
        end = time.monotonic() + LIMIT
        while not all(b in self.seen for b in bodies):
            if time.monotonic() > end:
                missing = [b for b in bodies if b not in self.seen]
                raise RuntimeError(f"{len(missing)} messages not read, first {missing[0]}")
            await self.once(5000)


async def register_all(node, names, parallel=16):
    users = [User(node, n) for n in names]
    slots = asyncio.Semaphore(parallel)

    async def one(u):
        async with slots:
            await u.register()

    await asyncio.gather(*(one(u) for u in users))
    return users


def http_call(con, token, method, path, body=None):
    headers = {"Content-Type": "application/json", "Authorization": f"Bearer {token}"}
    con.request(method, "/_matrix/client/r0" + path, body=None if body is None else json.dumps(body), headers=headers)
    res = con.getresponse()
    text = res.read()
    if res.status != 200:
        raise RuntimeError(f"{method} {path}: {res.status} {text[:300]!r}")
    return text


def sender_proc(url, token, room, bodies, ready, go, out):
    """One sender in a process of its own, blocking HTTP on one keep-alive
    connection: its next PUT after its answer."""
    con = http.client.HTTPConnection(urllib.parse.urlsplit(url).netloc, timeout=LIMIT)
    path = f"/rooms/{urllib.parse.quote(room)}/send/m.room.message/"
    sent, answered = [], []
    ready.wait()
    go.wait()
    cpu0 = time.process_time()
    for body in bodies:
        t0 = time.perf_counter()
        http_call(con, token, "PUT", path + uuid.uuid4().hex, {"msgtype": "m.text", "body": body})
        sent.append(t0)
        answered.append(time.perf_counter())
    out.put(("sender", bodies, sent, answered, time.process_time() - cpu0))
    con.close()


def reader_proc(url, token, since, bodies, ready, go, out):
    """The reader's /sync long-poll loop in a process of its own: when each
    body was read (perf_counter is CLOCK_MONOTONIC, one clock for every
    process of the machine)."""
    con = http.client.HTTPConnection(urllib.parse.urlsplit(url).netloc, timeout=LIMIT)
    want, seen = set(bodies), {}
    ready.wait()
    go.wait()
    cpu0 = time.process_time()
    end = time.monotonic() + LIMIT
    while len(seen) < len(want):
        if time.monotonic() > end:
            out.put(("error", f"{len(want) - len(seen)} messages not read in time"))
            return
        q = urllib.parse.urlencode({"filter": SYNC_FILTER, "timeout": "5000", "since": since})
        answer = json.loads(http_call(con, token, "GET", "/sync?" + q))
        now = time.perf_counter()
        since = answer["next_batch"]
        for room in answer.get("rooms", {}).get("join", {}).values():
            for ev in room.get("timeline", {}).get("events", []):
                body = ev.get("content", {}).get("body")
                if body in want:
                    seen.setdefault(body, now)
    out.put(("reader", seen, since, time.process_time() - cpu0))
    con.close()


def proc_cpu(pid):
    """CPU seconds (user + system) of a process and its threads so far."""
    with open(f"/proc/{pid}/stat") as f:
        fields = f.read().rsplit(")", 1)[1].split()
    return (int(fields[11]) + int(fields[12])) / os.sysconf("SC_CLK_TCK")


def send_messages(node, senders, rooms, reader, events, body_len=0):
    """Each sender its share of events into its room, as fast as answers
    come, every sender and the reader a process of its own (so that no one
    client process sets the pace); returns the per-message latencies, the
    PUT answer times, events/s and the CPU shares of the client processes
    (all together and the busiest) and of the node."""
    per = events // len(senders)
    bodies = []
    for i in range(len(senders)):
        mine = []
        for k in range(per):
            body = f"{i}-{k}-{uuid.uuid4().hex[:8]} "
            if body_len:
                body = (body * (body_len // len(body) + 1))[:body_len]
            mine.append(body)
        bodies.append(mine)
    mp = multiprocessing.get_context("spawn")
    ready, go, out = mp.Barrier(len(senders) + 2), mp.Event(), mp.Queue()
    procs = [mp.Process(target=reader_proc,
                        args=(node.url, reader.user.token, reader.since, [b for m in bodies for b in m], ready, go,
                              out))]
    for i, u in enumerate(senders):
        procs.append(mp.Process(target=sender_proc, args=(node.url, u.token, rooms[i % len(rooms)], bodies[i], ready,
                                                          go, out)))
    for p in procs:
        p.start()
    ready.wait()
    perf = None
    if os.environ.get("PERF_OUT") and events > 10 * len(senders):
        # The node's profile over the measured sends (perf report -i PERF_OUT).
        # PERF_EVENT (sched:sched_switch, say) records that event instead of sampling the CPU: off-CPU time.
        what = ["-e", os.environ["PERF_EVENT"]] if os.environ.get("PERF_EVENT") else ["-F", "499"]
        perf = subprocess.Popen(["perf", "record", *what, "-g", "--call-graph", "dwarf,16384", "-p",
                                 str(node.proc.pid), "-o", os.environ["PERF_OUT"]], stdout=subprocess.DEVNULL,
                                stderr=subprocess.DEVNULL)
        time.sleep(1)
    node_cpu0, wall0 = proc_cpu(node.proc.pid), time.perf_counter()
    go.set()
    sent, answered, cpu, seen = {}, {}, [], None
    for _ in procs:
        r = out.get(timeout=2 * LIMIT)
        if r[0] == "error":
            raise RuntimeError(r[1])
        if r[0] == "reader":
            seen, reader.since = r[1], r[2]
        else:
            sent.update(zip(r[1], r[2]))
            answered.update(zip(r[1], r[3]))
        cpu.append(r[-1])
    wall = time.perf_counter() - wall0
    node_cpu = proc_cpu(node.proc.pid) - node_cpu0
    if perf:
        perf.send_signal(signal.SIGINT)
        perf.wait()
    for p in procs:
        p.join()
    lat = [(seen[b] - sent[b]) * 1000 for b in sent]
    put = [(answered[b] - sent[b]) * 1000 for b in sent]
    rate = len(sent) / (max(answered.values()) - min(sent.values()))
    return lat, put, rate, {"client CPU share": sum(cpu) / wall, "busiest client process CPU share": max(cpu) / wall,
                            "node CPU share": node_cpu / wall}


async def setup_rooms(node, senders, rooms):
    users = await register_all(node, [f"s{i}" for i in range(senders)] + ["reader"])
    senders_u, reader_u = users[:-1], users[-1]
    room_ids = [await senders_u[i].create_room() for i in range(rooms)]
    for i, u in enumerate(senders_u):
        if i >= rooms:
            await u.join(room_ids[i % rooms])
    for r in room_ids:
        await reader_u.join(r)
    reader = Reader(reader_u)
    await reader.once(0)
    return users, senders_u, room_ids, reader


async def scenario_send(node, args):
    users, senders, rooms, reader = await setup_rooms(node, args.senders, args.rooms)
    try:
        # Warm the paths (caches, workers) before the figure.
        send_messages(node, senders, rooms, reader, 10 * len(senders))
        lat, put, rate, shares = send_messages(node, senders, rooms, reader, args.events)
        return {"events/s": rate, "PUT p50 ms": percentile(put, 50), "sync p50 ms": percentile(lat, 50),
                "sync p99 ms": percentile(lat, 99), **shares}
    finally:
        for u in users:
            await u.close()


def topic_records(work):
    """{topic: (records, bytes of key, value and headers)} of the message log."""
    path = os.path.join(work, "tolvane.db")
    if not os.path.exists(path):
        return {}
    con = sqlite3.connect(path, timeout=30)
    try:
        rows = con.execute("SELECT t.topic_name, COUNT(*), SUM(LENGTH(m.message_value) + "
                           "IFNULL(LENGTH(m.message_key), 0) + IFNULL(LENGTH(m.message_headers), 0)) "
                           "FROM tolvane_messages m JOIN tolvane_topics t ON t.topic_nid = m.topic_nid "
                           "GROUP BY t.topic_name").fetchall()
    finally:
        con.close()
    return {name: (n, b) for name, n, b in rows}


def disk_mark(work):
    return checkpoint_all(work), topic_records(work)


def disk_growth(prev, cur, joins, label, out):
    """Prints and records the growth per join between two disk marks: by
    store, by table or index, and by topic of the message log."""
    (p_files, p_topics), (c_files, c_topics) = prev, cur
    print(f"   disk per join, {label}:", flush=True)
    for f, (size, names) in sorted(c_files.items()):
        d = (size - p_files.get(f, (0, {}))[0]) / joins
        if not d:
            continue
        out[f"{label} {f} B/join"] = d
        print(f"     {f}: {d:.0f} B/join", flush=True)
        p_names = p_files.get(f, (0, {}))[1]
        growth = sorted(((s - p_names.get(n, 0)) / joins, n) for n, s in names.items())
        for g, n in reversed(growth):
            if abs(g) >= 1:
                print(f"       {n}: {g:.0f} B/join", flush=True)
    for t, (n, b) in sorted(c_topics.items()):
        pn, pb = p_topics.get(t, (0, 0))
        if n == pn:
            continue
        out[f"{label} topic {t} B/join"] = (b - pb) / joins
        print(f"     topic {t}: {(n - pn) / joins:.2f} records/join, {(b - pb) / joins:.0f} B/join, "
              f"{(b - pb) / (n - pn):.0f} B/record", flush=True)


async def scenario_join(node, args):
    """Registrations are kept out of the joins' total."""
    creator = (await register_all(node, ["creator"]))[0]
    room = await creator.create_room()
    out = {}
    marks = sorted(int(m) for m in args.disk_at.split(",") if m) if args.disk_at else []
    if marks:
        await asyncio.sleep(1)
        mark, mark_at = disk_mark(node.work), 0
    joined, total, window = 0, 0.0, []
    while joined < args.members:
        n = min(500, args.members - joined)
        users = await register_all(node, [f"m{joined + i}" for i in range(n)])
        for u in users:
            t0 = time.perf_counter()
            await u.join(room)
            d = time.perf_counter() - t0
            total += d
            window.append(d * 1000)
            joined += 1
            if joined % args.window == 0:
                out[f"join ms at {joined}"] = statistics.median(window)
                print(f"   {joined} members: median join {statistics.median(window):.2f} ms, "
                      f"p99 {percentile(window, 99):.2f} ms, joins so far {total:.1f} s (load {load()})", flush=True)
                window = []
            if joined in marks:
                # Checkpoints take the node's write lock: out of the joins' total.
                await asyncio.sleep(1)
                cur = disk_mark(node.work)
                disk_growth(mark, cur, joined - mark_at, f"joins {mark_at + 1}-{joined}", out)
                mark, mark_at = cur, joined
        for u in users:
            await u.close()
    out["all joins s"] = total
    sender = (await register_all(node, ["sender"]))[0]
    await sender.join(room)
    reader = Reader(creator)
    await reader.once(0)
    lat = []
    for i in range(200):
        body = f"big {i} {uuid.uuid4().hex[:8]}"
        t0 = time.perf_counter()
        await sender.send(room, body)
        await reader.until([body])
        lat.append((reader.seen[body] - t0) * 1000)
    out["send -> sync p50 ms"] = percentile(lat, 50)
    out["send -> sync p99 ms"] = percentile(lat, 99)
    for u in (creator, sender):
        await u.close()
    return out


def checkpoint_all(work):
    """Checkpoints every database of the node into its main file; returns
    {file: (bytes, {name: bytes})} with the dbstat sizes per table/index."""
    out = {}
    for path in sorted(glob.glob(os.path.join(work, "*.db"))):
        con = sqlite3.connect(path, timeout=30)
        for _ in range(100):
            busy, _, _ = con.execute("PRAGMA wal_checkpoint(TRUNCATE)").fetchone()
            if not busy:
                break
            time.sleep(0.05)
        names = {}
        for name, size in con.execute("SELECT name, SUM(pgsize) FROM dbstat GROUP BY name"):
            names[name] = size
        # Pages of deleted rows stay in the file until reused; dbstat does
        # not count them.
        free, = con.execute("PRAGMA freelist_count").fetchone()
        page, = con.execute("PRAGMA page_size").fetchone()
        names["(free pages)"] = free * page
        con.close()
        size = os.path.getsize(path)
        wal = path + "-wal"
        if os.path.exists(wal):
            size += os.path.getsize(wal)
        out[os.path.basename(path)] = (size, names)
    return out


async def scenario_disk(node, args):
    users, senders, rooms, reader = await setup_rooms(node, args.senders, args.rooms)
    try:
        await asyncio.sleep(1)
        before = checkpoint_all(node.work)
        send_messages(node, senders, rooms, reader, args.events, args.body)
        await asyncio.sleep(2)  # the consumers behind the sync API finish their part
        after = checkpoint_all(node.work)
    finally:
        for u in users:
            await u.close()
    n = args.events
    stores, tables = {}, {}
    for f, (size, names) in after.items():
        b_size, b_names = before.get(f, (0, {}))
        stores[f] = (size - b_size) / n
        for name, s in names.items():
            d = (s - b_names.get(name, 0)) / n
            if d:
                tables[f"{f} {name}"] = d
    res = {"all stores B/msg": sum(stores.values())}
    for f, v in sorted(stores.items(), key=lambda kv: -kv[1]):
        res[f"store {f} B/msg"] = v
    for t, v in sorted(tables.items(), key=lambda kv: -kv[1]):
        res[f"  {t} B/msg"] = v
    return res


def main():
    p = argparse.ArgumentParser(description=__doc__.split("\n\n")[0])
    p.add_argument("scenario", choices=["send", "join", "disk"])
    p.add_argument("--binary", default=os.path.join(ROOT, "build", "tests", "launcher", "korvalin-launcher"))
    p.add_argument("--senders", type=int)
    p.add_argument("--rooms", type=int)
    p.add_argument("--events", type=int)
    p.add_argument("--body", type=int, default=100)
    p.add_argument("--members", type=int, default=10000)
    p.add_argument("--window", type=int, default=1000)
    p.add_argument("--disk-at", default="", help="join: member counts (e.g. 500,1000,2000) at which the "
                   "databases are checkpointed and the growth per join since the last one printed")
    p.add_argument("--runs", type=int, default=1)
    p.add_argument("--page-size", type=int, default=0,
                   help="make the stores of --page-size-stores with this SQLite page size before the node starts")
    p.add_argument("--page-size-stores", default="tolvane,syncapi,roomserver")
    p.add_argument("--dir", default=os.environ.get("KORVALIN_BENCH_DIR", os.path.join(ROOT, "bench-work")))
    args = p.parse_args()
    defaults = {"send": (10, 1, 1000), "join": (1, 1, 0), "disk": (4, 4, 10000)}[args.scenario]
    args.senders = args.senders or defaults[0]
    args.rooms = args.rooms or defaults[1]
    args.events = args.events or defaults[2]
    args.binary = os.path.abspath(args.binary)
    if not os.access(args.binary, os.X_OK):
        sys.exit(f"missing {args.binary}: build first")
    os.makedirs(args.dir, exist_ok=True)
    print(f"== {args.scenario}: {vars(args)}; {os.cpu_count()} cores; load {load()}", flush=True)
    results = []
    for run in range(args.runs):
        work = tempfile.mkdtemp(prefix="room-load-", dir=args.dir)
        if args.page_size:
            precreate(work, args.page_size, args.page_size_stores.split(","))
        node = Node(args.binary, work)
        try:
            fn = {"send": scenario_send, "join": scenario_join, "disk": scenario_disk}[args.scenario]
            r = asyncio.run(fn(node, args))
        finally:
            node.stop()
            if not os.environ.get("KEEP"):
                shutil.rmtree(work, ignore_errors=True)
        print(f"   run {run + 1}: " + ", ".join(f"{k} {v:.2f}" for k, v in r.items()) + f" (load {load()})",
              flush=True)
        results.append(r)
    print("| figure | median | spread |")
    print("| --- | --- | --- |")
    for k in results[0]:
        vals = [r[k] for r in results if k in r]
        print(f"| {k} | {statistics.median(vals):.2f} | {min(vals):.2f}–{max(vals):.2f} |")


if __name__ == "__main__":
    main()
