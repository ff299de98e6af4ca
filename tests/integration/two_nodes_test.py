"""Two korvalin-demo-yggdrasil nodes over the overlay, driven with
matrix-nio: a user of A creates two rooms; a user of B joins one by room ID
and the other by alias; they exchange 100 messages each way, typing notices
and read receipts both ways, and each side reads them in order through
/sync. A is killed with SIGKILL in the middle and restarted: nothing either
node acknowledged is lost. While B is down, A's queue backs off; when B
returns it catches up. B leaves one room and receives nothing more from it.

Usage: two_nodes_test.py <path to korvalin-demo-yggdrasil>

Each node runs in a temporary directory of its own on a client port of its
choosing (-port 0); the script reads the ports, the overlay link address and
the server name from the log. B peers with A; a node that restarts peers
with the other one's current link."""
import asyncio
import os
import sys
import tempfile
import time

from harness import PASSWORD, Failed, Node, stop_nodes
from harness import nio_register as register
from nio import (AsyncClient, JoinResponse, LoginResponse, RoomCreateResponse, RoomLeaveResponse,
                 RoomMessagesResponse, RoomResolveAliasResponse, RoomSendResponse, RoomTypingResponse, SyncResponse)

DELIVERY_LIMIT = 60  # seconds; every wait ends as soon as its condition holds
MESSAGES = 100  # each way
# Long enough a timeline that no incremental sync here is cut short.
SYNC_FILTER = {"room": {"timeline": {"limit": 500}}}


class Reader:
    """A user's /sync stream: the message bodies of each room in order, the
    memberships, typing and receipts seen."""

    def __init__(self, client):
        self.client = client
        self.bodies = {}
        self.typing = {}
        self.receipts = {}
        self.members = {}
        self.since = None

    async def once(self, timeout_ms=1000):
        r = await self.client.sync(timeout=timeout_ms, sync_filter=SYNC_FILTER, since=self.since)
        if not isinstance(r, SyncResponse):
            return
        self.since = r.next_batch
        for room_id, room in list(r.rooms.join.items()) + list(r.rooms.leave.items()):
            for ev in room.timeline.events:
                body = getattr(ev, "body", None)
                if body is not None:
                    self.bodies.setdefault(room_id, []).append(body)
                if type(ev).__name__ == "RoomMemberEvent":
                    self.members.setdefault(room_id, {})[ev.state_key] = ev.membership
        for room_id, room in r.rooms.join.items():
            for ev in room.ephemeral:
                kind = type(ev).__name__
                if kind == "TypingNoticeEvent":
                    self.typing[room_id] = list(ev.users)
                elif kind == "ReceiptEvent":
                    for receipt in ev.receipts:
                        self.receipts.setdefault(room_id, set()).add((receipt.user_id, receipt.event_id))

    async def until(self, what, cond, limit=DELIVERY_LIMIT):
        end = time.monotonic() + limit
        while not cond():
            if time.monotonic() > end:
                raise Failed(f"{self.client.user_id}: timed out waiting for {what}")
            await self.once()


async def relogin(node, client):
    """A client of a node that restarted: the same user on its new port."""
    c = AsyncClient(node.url, client.user_id)
    r = await c.login(PASSWORD)
    if not isinstance(r, LoginResponse):
        raise Failed(f"login {client.user_id}: {r}")
    await client.close()
    return c


async def send(client, room_id, body, acknowledged=None):
    r = await client.room_send(room_id, "m.room.message", {"msgtype": "m.text", "body": body})
    if not isinstance(r, RoomSendResponse):
        raise Failed(f"send {body}: {r}")
    if acknowledged is not None:
        acknowledged.append(body)
    return r.event_id


def in_order(got, sent):
    """Whether the bodies sent appear in got, in the order sent."""
    positions = [got.index(b) if b in got else -1 for b in sent]
    return -1 not in positions and positions == sorted(positions)


async def history(client, room_id, since):
    """The room's message bodies, oldest first, paged back through
    /messages from a sync position."""
    bodies, start = [], since
    for _ in range(100):
        r = await client.room_messages(room_id, start, limit=100)
        if not isinstance(r, RoomMessagesResponse):
            raise Failed(f"{client.user_id}: messages of {room_id}: {r}")
        bodies += [ev.body for ev in r.chunk if getattr(ev, "body", None) is not None]
        if not r.chunk or not r.end or r.end == start:
            break
        start = r.end
    return bodies[::-1]


async def wait_logged(node, what, *texts, limit=DELIVERY_LIMIT):
    end = time.monotonic() + limit
    while not node.logged(*texts):
        if time.monotonic() > end:
            raise Failed(f"node {node.name} did not log {what}")
        await asyncio.sleep(0.1)


async def scenario(binary, dir_a, dir_b, nodes):
    a = Node(binary, dir_a, "a")
    nodes.append(a)
    b = Node(binary, dir_b, "b", peer=a.link)
    nodes.append(b)
    alice = await register(a, "alice")
    bob = await register(b, "bob")
    public = [{"type": "m.room.join_rules", "state_key": "", "content": {"join_rule": "public"}}]
    by_id = await alice.room_create(initial_state=public)
    by_alias = await alice.room_create(alias="meeting", initial_state=public)
    if not isinstance(by_id, RoomCreateResponse) or not isinstance(by_alias, RoomCreateResponse):
        raise Failed(f"create rooms: {by_id} {by_alias}")
    room1, room2 = by_id.room_id, by_alias.room_id
    for target, room in ((room1, room1), (f"#meeting:{a.server_name}", room2)):
        r = await bob.join(target)
        if not isinstance(r, JoinResponse) or r.room_id != room:
            raise Failed(f"bob joins {target}: {r}")

    # The alias names the room and the servers in it, B's among them once A
    # has taken in the join.
    end = time.monotonic() + DELIVERY_LIMIT
    while True:
        r = await bob.room_resolve_alias(f"#meeting:{a.server_name}")
        servers = set(getattr(r, "servers", []))
        if isinstance(r, RoomResolveAliasResponse) and r.room_id == room2 and {a.server_name, b.server_name} <= servers:
            break
        if time.monotonic() > end:
            raise Failed(f"bob resolves the alias: {r}")
        await asyncio.sleep(0.1)

    alice_reads, bob_reads = Reader(alice), Reader(bob)
    await alice_reads.until("bob's joins", lambda: all(
        alice_reads.members.get(room, {}).get(bob.user_id) == "join" for room in (room1, room2)))
    await bob_reads.once(0)

    # Half the messages each way, then A dies without warning, its last
    # messages maybe still in its queue for B, B's maybe in flight.
    sent_a, sent_b = [], []
    for i in range(MESSAGES // 2):
        await send(alice, room1, f"a{i}", sent_a)
        await send(bob, room1, f"b{i}", sent_b)
    a.kill()
    # B's messages wait in its queue for A.
    for i in range(MESSAGES // 2, MESSAGES):
        await send(bob, room1, f"b{i}", sent_b)
    a.start(peer=b.link)
    alice = await relogin(a, alice)
    alice_reads.client = alice
    for i in range(MESSAGES // 2, MESSAGES):
        await send(alice, room1, f"a{i}", sent_a)
    # Each reader keeps its position across its node's restart, so it reads
    # on from where it was rather than a fresh, shortened timeline.
    await bob_reads.until("A's messages", lambda: in_order(bob_reads.bodies.get(room1, []), sent_a))
    await alice_reads.until("B's messages", lambda: in_order(alice_reads.bodies.get(room1, []), sent_b))
    # Both nodes hold everything either acknowledged, each sender's in the
    # order sent.
    for reader in (alice_reads, bob_reads):
        stored = await history(reader.client, room1, reader.since)
        for sent in (sent_a, sent_b):
            if not in_order(stored, sent):
                raise Failed(f"{reader.client.user_id}: the room's history lacks acknowledged messages: {stored}")

    # Typing and receipts cross both ways.
    for typist, watcher in ((alice, bob_reads), (bob, alice_reads)):
        r = await typist.room_typing(room1, True, 30000)
        if not isinstance(r, RoomTypingResponse):
            raise Failed(f"{typist.user_id} typing: {r}")
        await watcher.until(f"{typist.user_id} typing", lambda: typist.user_id in watcher.typing.get(room1, []))
    for writer, writer_reads, reader, reader_reads in ((bob, bob_reads, alice, alice_reads),
                                                       (alice, alice_reads, bob, bob_reads)):
        body = f"read me, {reader.user_id}"
        event_id = await send(writer, room1, body)
        await reader_reads.until(body, lambda: body in reader_reads.bodies.get(room1, []))
        await reader.update_receipt_marker(room1, event_id)
        await writer_reads.until(f"{reader.user_id}'s receipt",
                                 lambda: (reader.user_id, event_id) in writer_reads.receipts.get(room1, set()))

    # B goes away; A's messages wait, backing off, until it is back.
    b.stop()
    away = []
    for i in range(20):
        await send(alice, room1, f"away{i}", away)
    await wait_logged(a, "backing off from B", "Backing off", b.server_name)
    b.start(peer=a.link)
    bob = await relogin(b, bob)
    bob_reads.client = bob
    await bob_reads.until("the messages sent while B was down",
                          lambda: in_order(bob_reads.bodies.get(room1, []), away))

    # B leaves room 1: A's next message there stays at A. A marker sent after
    # it in room 2, which B is still in, shows that it would have arrived by
    # then.
    r = await bob.room_leave(room1)
    if not isinstance(r, RoomLeaveResponse):
        raise Failed(f"bob leaves: {r}")
    await alice_reads.until("bob's leave", lambda: alice_reads.members.get(room1, {}).get(bob.user_id) == "leave")
    after = await send(alice, room1, "after the leave")
    marker = await send(alice, room2, "marker")
    await bob_reads.until("the marker", lambda: "marker" in bob_reads.bodies.get(room2, []))
    await alice_reads.until("alice's own last message", lambda: "after the leave" in alice_reads.bodies.get(room1, []))
    # Not in B's /sync, and never at B: its log names every event it takes in.
    if not b.logged(marker):
        raise Failed("B's log does not name the events it takes in")
    if "after the leave" in bob_reads.bodies.get(room1, []) or b.logged(after):
        raise Failed("B received a message of a room it had left")
    for c in (alice, bob):
        await c.close()


async def run(binary, dir_a, dir_b):
    failures = []
    nodes = []
    try:
        await scenario(binary, dir_a, dir_b, nodes)
    except (Failed, RuntimeError) as e:
        failures.append(str(e))
    finally:
        stop_nodes(nodes, failures)
    return failures


def main():
    started = time.monotonic()
    with tempfile.TemporaryDirectory() as dir_a, tempfile.TemporaryDirectory() as dir_b:
        failures = asyncio.run(run(os.path.abspath(sys.argv[1]), dir_a, dir_b))
    for f in failures:
        print("FAIL:", f)
    if failures:
        return 1
    print(f"two-node checks passed in {time.monotonic() - started:.1f} s")
    return 0


if __name__ == "__main__":
    sys.exit(main())
