"""Two korvalin-demo-yggdrasil nodes over the overlay, driven with
matrix-nio: a user of A creates two rooms; a user of B joins one by room ID
and the other by alias; they exchange 100 messages each way, typing notices
and read receipts, and each side reads them in order through /sync. A is
killed with SIGKILL in the middle and restarted: nothing either node
acknowledged is lost. While B is down, A's queue backs off; when B returns
it catches up. B leaves one room and receives nothing more from it.

Usage: two_nodes_test.py <path to korvalin-demo-yggdrasil>

Each node runs in a temporary directory of its own on a client port of its
choosing (-port 0); the script reads the ports, the overlay link address and
the server name from the log. B peers with A; a node that restarts peers
with the other one's current link."""
import asyncio
import os
import signal
import subprocess
import sys
import tempfile
import threading
import time

# The child process and its log come from the client test beside the
# client API.
sys.path.insert(0, os.path.join(os.path.dirname(os.path.abspath(__file__)), "..", "..", "..", "clientapi", "testdata"))
from nio_client_test import Server  # noqa: E402

from nio import (AsyncClient, JoinResponse, LoginResponse, RegisterResponse, RoomCreateResponse, RoomLeaveResponse,
                 RoomSendResponse, SyncResponse)

PASSWORD = "correct horse battery"
DELIVERY_LIMIT = 120  # seconds; every wait ends as soon as its condition holds
MESSAGES = 100  # each way


class Node(Server):
    """One binary as a child process that can be stopped, killed and started
    again in its directory (its key, and so its name, stay)."""

    def __init__(self, binary, directory, name, peer=""):
        self.binary, self.directory, self.name = binary, directory, name
        self.start(peer)

    def start(self, peer=""):
        args = [self.binary, "-name", self.name, "-port", "0"]
        if peer:
            args += ["-peer", peer]
        self.proc = subprocess.Popen(args, cwd=self.directory, stdin=subprocess.DEVNULL, stdout=subprocess.DEVNULL,
                                     stderr=subprocess.PIPE, text=True)
        self.lines = []
        self.cond = threading.Condition()
        self.reader = threading.Thread(target=self._read, daemon=True)
        self.reader.start()
        address = self.field("Listening for clients", "address")
        self.server_name = self.field("Overlay node started", "server_name")
        link = self.field("Overlay node started", "link")
        if not address or len(self.server_name) != 64 or not link:
            self.stop()
            raise RuntimeError(f"node {self.name} did not start:\n{self.output()}")
        self.url = "http://127.0.0.1:" + address.rsplit(":", 1)[1]
        # "tcp://[::]:port": reach it on loopback.
        self.link = "tcp://127.0.0.1:" + link.rsplit(":", 1)[1]

    def kill(self):
        self.proc.send_signal(signal.SIGKILL)
        self.proc.wait()
        self.reader.join()


class Reader:
    """A user's /sync stream: the message bodies of each room in order, the
    rooms left, typing and receipts seen."""

    def __init__(self, client):
        self.client = client
        self.bodies = {}
        self.left = set()
        self.typing = {}
        self.receipts = {}
        self.members = {}
        self.since = None

    async def once(self, timeout_ms=2000):
        r = await self.client.sync(timeout=timeout_ms, since=self.since)
        if not isinstance(r, SyncResponse):
            return
        self.since = r.next_batch
        for room_id, room in r.rooms.join.items():
            for ev in room.timeline.events:
                body = getattr(ev, "body", None)
                if body is not None:
                    self.bodies.setdefault(room_id, []).append(body)
                if type(ev).__name__ == "RoomMemberEvent":
                    self.members.setdefault(room_id, {})[ev.state_key] = ev.membership
            for ev in room.ephemeral:
                kind = type(ev).__name__
                if kind == "TypingNoticeEvent":
                    self.typing[room_id] = list(ev.users)
                elif kind == "ReceiptEvent":
                    for receipt in ev.receipts:
                        self.receipts.setdefault(room_id, set()).add((receipt.user_id, receipt.event_id))
        for room_id in r.rooms.leave:
            self.left.add(room_id)

    async def until(self, what, cond, failures, limit=DELIVERY_LIMIT):
        end = time.monotonic() + limit
        while not cond():
            if time.monotonic() > end:
                failures.append(f"{self.client.user_id}: timed out waiting for {what}")
                return False
            await self.once()
        return True


async def register(node, name):
    c = AsyncClient(node.url, name)
    r = await c.register(name, PASSWORD, name + " device")
    if not isinstance(r, RegisterResponse):
        raise RuntimeError(f"register {name} on {node.name}: {r}")
    return c


async def relogin(node, client):
    """A client of a node that restarted: the same user on its new port."""
    c = AsyncClient(node.url, client.user_id)
    r = await c.login(PASSWORD)
    if not isinstance(r, LoginResponse):
        raise RuntimeError(f"login {client.user_id}: {r}")
    await client.close()
    return c


async def send(client, room_id, body, acknowledged, failures):
    r = await client.room_send(room_id, "m.room.message", {"msgtype": "m.text", "body": body})
    if isinstance(r, RoomSendResponse):
        acknowledged.append(body)
    else:
        failures.append(f"send {body}: {r}")


def in_order(got, sent):
    """Whether the bodies sent appear in got, in the order sent."""
    positions = [got.index(b) if b in got else -1 for b in sent]
    return -1 not in positions and positions == sorted(positions)


async def run(binary, dir_a, dir_b):
    failures = []
    nodes = []
    try:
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
            failures.append(f"create rooms: {by_id} {by_alias}")
            return failures
        room1, room2 = by_id.room_id, by_alias.room_id
        for target in (room1, f"#meeting:{a.server_name}"):
            r = await bob.join(target)
            if not isinstance(r, JoinResponse):
                failures.append(f"bob joins {target}: {r}")
        if failures:
            return failures

        alice_reads, bob_reads = Reader(alice), Reader(bob)
        sent_a, sent_b = [], []
        # Half the messages each way, then A dies without warning.
        for i in range(MESSAGES // 2):
            await send(alice, room1, f"a{i}", sent_a, failures)
            await send(bob, room1, f"b{i}", sent_b, failures)
        # Each reader keeps its position across its node's restart, so it
        # reads on from where it was rather than a fresh, shortened timeline.
        await alice_reads.until("B's first messages", lambda: in_order(alice_reads.bodies.get(room1, []), sent_b),
                                failures)
        await bob_reads.until("A's first messages", lambda: in_order(bob_reads.bodies.get(room1, []), sent_a),
                              failures)
        a.kill()
        # B's messages wait in its queue for A.
        for i in range(MESSAGES // 2, MESSAGES):
            await send(bob, room1, f"b{i}", sent_b, failures)
        a.start(peer=b.link)
        alice = await relogin(a, alice)
        alice_reads.client = alice
        for i in range(MESSAGES // 2, MESSAGES):
            await send(alice, room1, f"a{i}", sent_a, failures)

        await bob_reads.until("A's messages", lambda: in_order(bob_reads.bodies.get(room1, []), sent_a), failures)
        await alice_reads.until("B's messages", lambda: in_order(alice_reads.bodies.get(room1, []), sent_b), failures)

        # Typing and receipts cross too.
        await alice.room_typing(room1, True, 30000)
        await bob_reads.until("alice typing", lambda: alice.user_id in bob_reads.typing.get(room1, []), failures)
        last = await bob.room_send(room1, "m.room.message", {"msgtype": "m.text", "body": "read me"})
        if isinstance(last, RoomSendResponse):
            await alice_reads.until("bob's message", lambda: "read me" in alice_reads.bodies.get(room1, []),
                                    failures)
            await bob.update_receipt_marker(room1, last.event_id)
            await alice_reads.until("bob's receipt",
                                    lambda: (bob.user_id, last.event_id) in alice_reads.receipts.get(room1, set()),
                                    failures)

        # B goes away; A's messages wait, backing off, until it is back.
        b.stop()
        away = []
        for i in range(20):
            await send(alice, room1, f"away{i}", away, failures)
        b.start(peer=a.link)
        bob = await relogin(b, bob)
        bob_reads.client = bob
        await bob_reads.until("the messages sent while B was down",
                              lambda: in_order(bob_reads.bodies.get(room1, []), away), failures)

        # B leaves room 1: A's next message there stays at A. A marker sent
        # after it in room 2, which B is still in, shows that it would have
        # arrived by then.
        r = await bob.room_leave(room1)
        if not isinstance(r, RoomLeaveResponse):
            failures.append(f"bob leaves: {r}")
        await alice_reads.until("bob's leave", lambda: alice_reads.members.get(room1, {}).get(bob.user_id) == "leave",
                                failures)
        await send(alice, room1, "after the leave", [], failures)
        await send(alice, room2, "marker", [], failures)
        await bob_reads.until("the marker", lambda: "marker" in bob_reads.bodies.get(room2, []), failures)
        if "after the leave" in bob_reads.bodies.get(room1, []):
            failures.append("B received a message of a room it had left")
        for c in (alice, bob):
            await c.close()
    finally:
        for n in nodes:
            code = n.stop()
            if code != 0:
                failures.append(f"node {n.name} exit code after SIGTERM: {code}")
        # Also on an early return: the logs show why.
        if failures:
            for n in nodes:
                print(f"--- node {n.name} ---\n{n.output()}")
    return failures


def main():
    with tempfile.TemporaryDirectory() as dir_a, tempfile.TemporaryDirectory() as dir_b:
        failures = asyncio.run(run(sys.argv[1], dir_a, dir_b))
    for f in failures:
        print("FAIL:", f)
    if failures:
        return 1
    print("two-node checks passed")
    return 0


if __name__ == "__main__":
    sys.exit(main())
