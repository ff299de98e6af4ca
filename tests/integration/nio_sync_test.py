"""Drives the sync API with matrix-nio: complete and incremental /sync, a
long-poll woken by a new message, filters, typing, and /messages paged back
through the whole history.

Usage: nio_sync_test.py <syncapi_test_server> <korvalin-demo-yggdrasil>

The test server has no room server, so the rooms come from its control
routes, which publish room events to its message log as the room server
would; accounts, logins and every Matrix request go through the real client
and sync routes. The demo binary is then started too, to check that it
serves /sync to a registered user (the client API's room test drives rooms
through /sync there).

Both run in temporary directories on ports of their own choosing, and are
stopped with SIGTERM at the end."""
import asyncio
import json
import sys
import tempfile
import urllib.request

from harness import PASSWORD, Process
from nio import (AsyncClient, LoginResponse, RegisterResponse, RoomMessagesResponse, RoomMessageText, SyncResponse,
                 UploadFilterResponse)

ROOM = "!nio:test"


def control(base, path, body):
    req = urllib.request.Request(base + "/_test/" + path, data=json.dumps(body).encode(), method="POST")
    with urllib.request.urlopen(req, timeout=60) as res:
        return json.loads(res.read())


async def run_sync_server(base):
    failures = []

    def check(cond, what):
        if not cond:
            failures.append(what)

    clients = {}
    for name in ("alice", "bob"):
        c = AsyncClient(base, name)
        r = await c.register(name, PASSWORD, name + " phone")
        check(isinstance(r, RegisterResponse), f"register {name}: {r}")
        clients[name] = c
    alice, bob = clients["alice"], clients["bob"]
    if failures:
        for c in clients.values():
            await c.close()
        return failures

    control(base, "room", {"room_id": ROOM, "creator": "@alice:test", "members": ["@bob:test"],
                           "history_visibility": "shared"})
    sent = control(base, "messages", {"room_id": ROOM, "sender": "@alice:test", "body": "history", "count": 25})
    history_ids = sent["event_ids"]

    # A complete sync: the room, its members and the newest messages.
    r = await bob.sync(full_state=True)
    check(isinstance(r, SyncResponse), f"complete sync: {r}")
    check(ROOM in bob.rooms, f"room after the first sync: {list(bob.rooms)}")
    if ROOM in bob.rooms:
        check(set(bob.rooms[ROOM].users) == {"@alice:test", "@bob:test"}, f"members: {bob.rooms[ROOM].users}")
    timeline = r.rooms.join[ROOM].timeline if isinstance(r, SyncResponse) and ROOM in r.rooms.join else None
    check(timeline is not None and timeline.limited, f"a limited timeline: {timeline}")
    check(timeline is not None and len(timeline.events) == 20, "the default timeline limit")
    prev_batch = timeline.prev_batch if timeline else None

    # An incremental sync that waits, woken by a new message.
    waiting = asyncio.ensure_future(bob.sync(timeout=30000))
    await asyncio.sleep(0.2)
    new = control(base, "messages", {"room_id": ROOM, "sender": "@alice:test", "body": "wake up"})
    r = await asyncio.wait_for(waiting, 60)
    check(isinstance(r, SyncResponse), f"woken sync: {r}")
    if isinstance(r, SyncResponse):
        got = [e for e in r.rooms.join.get(ROOM, None).timeline.events] if ROOM in r.rooms.join else []
        check([e.event_id for e in got] == new["event_ids"], f"the new message: {got}")
        check(got and isinstance(got[0], RoomMessageText) and got[0].body == "wake up", f"its body: {got}")

    # A sync with nothing new comes back at its time-out with the same
    # position.
    before = bob.next_batch
    r = await bob.sync(timeout=100)
    check(isinstance(r, SyncResponse) and r.next_batch == before, f"an empty incremental sync: {r}")

    # Filters: an uploaded filter by ID, and one given inline.
    r = await alice.upload_filter(room={"timeline": {"limit": 3}})
    check(isinstance(r, UploadFilterResponse), f"upload filter: {r}")

    def timeline_length(s):
        return len(s.rooms.join[ROOM].timeline.events) if isinstance(s, SyncResponse) and ROOM in s.rooms.join else -1

    if isinstance(r, UploadFilterResponse):
        alice.next_batch = None  # a complete sync
        s = await alice.sync(sync_filter=r.filter_id)
        check(timeline_length(s) == 3, f"sync by filter ID: {s}")
    alice.next_batch = None
    s = await alice.sync(sync_filter={"room": {"timeline": {"limit": 2}}})
    check(timeline_length(s) == 2, f"sync by inline filter: {s}")

    # Typing reaches the other member.
    waiting = asyncio.ensure_future(bob.sync(timeout=30000))
    await asyncio.sleep(0.2)
    control(base, "typing", {"room_id": ROOM, "user_id": "@alice:test", "typing": True, "timeout_ms": 30000})
    r = await asyncio.wait_for(waiting, 60)
    check(isinstance(r, SyncResponse), f"typing sync: {r}")
    check(bob.rooms[ROOM].typing_users == ["@alice:test"], f"typing users: {bob.rooms[ROOM].typing_users}")

    # /messages from the timeline's prev_batch back to the start, then
    # forwards again: every event once.
    seen = []
    start = prev_batch
    while start:
        m = await bob.room_messages(ROOM, start, limit=4)
        check(isinstance(m, RoomMessagesResponse), f"room_messages: {m}")
        if not isinstance(m, RoomMessagesResponse) or not m.chunk:
            break
        seen.extend(e.event_id for e in m.chunk)
        start = m.end
    older = [e for e in history_ids if e not in [ev.event_id for ev in timeline.events]] if timeline else []
    check(all(e in seen for e in older), f"history before the timeline: {len(older)} wanted, {len(seen)} seen")
    check(len(seen) == len(set(seen)), "each event once backwards")
    forwards = []
    start = "t0_0"
    while True:
        from nio.api import MessageDirection
        m = await bob.room_messages(ROOM, start, limit=7, direction=MessageDirection.front)
        if not isinstance(m, RoomMessagesResponse) or not m.chunk:
            break
        forwards.extend(e.event_id for e in m.chunk)
        start = m.end
    check(len(forwards) == len(set(forwards)), "each event once forwards")
    check(set(history_ids + new["event_ids"]) <= set(forwards), "every message forwards")

    for c in clients.values():
        await c.close()
    return failures


async def run_demo(base):
    failures = []
    c = AsyncClient(base, "dora")
    r = await c.register("dora", PASSWORD, "dora phone")
    if not isinstance(r, RegisterResponse):
        await c.close()
        return [f"register on the demo binary: {r}"]
    s = await c.sync(full_state=True)
    if not isinstance(s, SyncResponse):
        failures.append(f"complete sync on the demo binary: {s}")
    s2 = await c.sync(timeout=100)
    if not isinstance(s2, SyncResponse) or (isinstance(s, SyncResponse) and s2.next_batch != s.next_batch):
        failures.append(f"incremental sync on the demo binary: {s2}")
    await c.close()
    return failures


def main():
    sync_server, demo = sys.argv[1], sys.argv[2]
    failures = []
    with tempfile.TemporaryDirectory() as directory:
        server = Process([sync_server, "-dir", directory], directory)
        url = server.client_url()
        if not url:
            server.stop()
            print("the sync test server did not start")
            return 1
        try:
            failures += asyncio.run(run_sync_server(url))
        finally:
            server.stop()
    with tempfile.TemporaryDirectory() as directory:
        node = Process([demo, "-name", "niosync", "-port", "0"], directory)
        url = node.client_url()
        if not url:
            node.stop()
            print("the demo binary did not start")
            return 1
        try:
            failures += asyncio.run(run_demo(url))
        finally:
            if node.stop() != 0:
                failures.append("the demo binary did not stop cleanly")
    for f in failures:
        print("FAIL:", f)
    return 1 if failures else 0


if __name__ == "__main__":
    sys.exit(main())
