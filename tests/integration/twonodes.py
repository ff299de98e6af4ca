"""Two korvalin-launcher nodes on one machine, for the catch-up test and
its benchmark: a user of A made a public room, a user of B joined it; B's
static peer is A, whose overlay link port stays the same across A's
restarts, so once A is back B's redial brings the link up again (with
multicast off, as between machines that do not hear each other's
beacons, nothing else does). A can be
killed (SIGKILL) and started again in its directory; B's user sends
messages while A is down, and A's user reads them through /sync.

Plain HTTP (urllib) against each node's client listener; every wait polls
until its condition holds or its limit passes."""
import json
import os
import re
import time

from harness import TXN, WAIT_LIMIT, Failed, Launcher, call, ok, q, register, until


def duration(text):
    """Seconds of a Go duration text ("15.998s", "1m3.5s", "250ms")."""
    total = 0.0
    for number, unit in re.findall(r"([0-9.]+)(h|ms|m|s|µs|ns)", text):
        total += float(number) * {"h": 3600, "m": 60, "s": 1, "ms": 1e-3, "µs": 1e-6, "ns": 1e-9}[unit]
    return total


class Pair:
    """A and B with the room, B's user joined; A's user's /sync position."""

    def __init__(self):
        self.a = self.b = None
        self.killed_at = None

    def start(self, binary, root, multicast=False):
        """Without multicast the nodes link only by B's redial of A."""
        for name in ("a", "b"):
            os.makedirs(os.path.join(root, name))
        self.a = Launcher(binary, os.path.join(root, "a"), "a", multicast=multicast)
        self.a.keep_link_port()
        self.b = Launcher(binary, os.path.join(root, "b"), "b", peer=self.a.link, multicast=multicast)
        self.alice, self.alice_token = register(self.a, "alice")
        self.bob, self.bob_token = register(self.b, "bob")
        self.room = ok(self.a, "POST", "/_matrix/client/r0/createRoom", self.alice_token,
                       {"preset": "public_chat"})["room_id"]
        until("bob joins", lambda: (call(self.b, "POST", f"/_matrix/client/r0/join/{q(self.room)}"
                                         f"?server_name={q(self.a.server_name)}", self.bob_token)[0] == 200,
                                    "no"))
        self.since = None
        self.bodies = []
        until("A to take in bob's join", lambda: (self.member_of_a(self.bob) == "join", "not yet"))

    def sync_a(self, timeout_ms=1000):
        """One /sync of A's user from the last position: the bodies of new
        messages are added to self.bodies; membership changes returned."""
        path = "/_matrix/client/r0/sync?timeout=%d&filter=%s" % (
            timeout_ms, q(json.dumps({"room": {"timeline": {"limit": 500}}})))
        if self.since:
            path += "&since=" + q(self.since)
        status, answer = call(self.a, "GET", path, self.alice_token, timeout=timeout_ms / 1000 + 30)
        members = {}
        if status != 200:
            return members
        self.since = answer.get("next_batch", self.since)
        room = answer.get("rooms", {}).get("join", {}).get(self.room, {})
        for ev in room.get("timeline", {}).get("events", []):
            if ev.get("type") == "m.room.message":
                self.bodies.append(ev.get("content", {}).get("body"))
            if ev.get("type") == "m.room.member":
                members[ev.get("state_key")] = ev.get("content", {}).get("membership")
        return members

    def member_of_a(self, user):
        return self.sync_a(0).get(user)

    def send_from_b(self, count, prefix):
        bodies = []
        for i in range(count):
            body = f"{prefix}{i}"
            ok(self.b, "PUT", f"/_matrix/client/r0/rooms/{q(self.room)}/send/m.room.message/t{next(TXN)}",
               self.bob_token, {"msgtype": "m.text", "body": body})
            bodies.append(body)
        return bodies

    def wait_at_a(self, bodies, limit=WAIT_LIMIT):
        """Blocks until A's user has read every one of bodies; the moment
        (time.monotonic) it had."""
        end = time.monotonic() + limit
        want = set(bodies)
        while not want <= set(self.bodies):
            if time.monotonic() > end:
                raise Failed(f"A's user did not read {sorted(want - set(self.bodies))[:5]}...")
            self.sync_a()
        return time.monotonic()

    def outage(self, count, prefix, before_restart):
        """Kills A, sends count messages from B, calls before_restart()
        (which waits as long as the outage should last; the kill was at
        self.killed_at), restarts A and
        waits until A's user has read them all: the moments (time.monotonic)
        of the restart and of the last message read."""
        self.sync_a(0)
        self.a.kill()
        self.killed_at = time.monotonic()
        sent = self.send_from_b(count, prefix)
        before_restart()
        started = time.monotonic()
        self.a.start()
        return started, self.wait_at_a(sent)

    def backoff_pattern(self):
        """B's log line of a back-off from A; group 1 is its length."""
        return r'Backing off \\"%s\\" for ((?:[0-9.]+(?:h|ms|m|s|µs|ns))+)' % self.a.server_name

    def stop(self):
        codes = []
        for node in (self.b, self.a):
            if node is not None and node.proc is not None:
                codes.append(node.stop())
        return codes
