"""Three korvalin-demo-yggdrasil nodes in a line, A - B - C, each in a
network namespace of its own with a veth pair only between neighbours, so
that A reaches C only through B. A user of C creates a room; a user of A
joins it by its alias on C; they exchange messages both ways and each reads
the other's in order through /sync. A capture of every interface of B,
taken meanwhile, holds none of the message bodies.

Usage: line_rooms_test.py <path to korvalin-demo-yggdrasil>

It makes and removes the namespaces itself, so it needs root, and it runs
tcpdump; without either it exits with SKIP (77). The nodes find their
neighbours by multicast. The driver stays in the first namespace and reaches
each node's client listener from a thread that entered that node's
namespace: the only links between the namespaces are the two veth pairs."""
import asyncio
import ctypes
import os
import shutil
import signal
import subprocess
import sys
import tempfile
import threading
import time

import harness
from harness import nio_register
from nio import JoinResponse, RoomCreateResponse, RoomSendResponse, SyncResponse

SKIP = 77
MESSAGES = 20  # each way
# Bodies no header, key or other traffic could hold by chance; each is long
# enough that a cleartext copy could not hide in a short packet.
BODY = "line-plaintext-{who}-{i:03d}-" + "the quick brown fox jumps over the lazy dog " * 4
JOIN_LIMIT = 90  # seconds, from the nodes' start: multicast, routes, then the join
DELIVERY_LIMIT = 60
CALL_LIMIT = 60  # one client call
# Long enough a timeline that no sync here is cut short.
SYNC_FILTER = {"room": {"timeline": {"limit": 200}}}
CLONE_NEWNET = 0x40000000
PR_SET_PDEATHSIG = 1

libc = ctypes.CDLL(None, use_errno=True)


def sh(*args):
    subprocess.run(args, check=True, stdin=subprocess.DEVNULL, stdout=subprocess.DEVNULL, stderr=subprocess.PIPE)


def die_with_parent():
    """In a child before exec: killed when the driver dies, however."""
    libc.prctl(PR_SET_PDEATHSIG, signal.SIGKILL)


class Network:
    """Namespaces prefix+name, joined by veth pairs; close() removes them,
    and with them the veth ends."""

    def __init__(self):
        self.prefix = f"kvln{os.getpid()}"
        self.made = []

    def name(self, n):
        return self.prefix + n

    def add(self, n):
        ns = self.name(n)
        sh("ip", "netns", "add", ns)
        self.made.append(ns)
        sh("ip", "netns", "exec", ns, "sysctl", "-qw", "net.ipv6.conf.all.disable_ipv6=0")
        sh("ip", "-n", ns, "link", "set", "lo", "up")

    def join(self, a, b):
        ia, ib = self.name(a + b), self.name(b + a)
        sh("ip", "link", "add", ia, "type", "veth", "peer", "name", ib)
        for n, i in ((a, ia), (b, ib)):
            sh("ip", "link", "set", i, "netns", self.name(n))
            # Link-local addresses usable at once, without duplicate
            # address detection.
            sh("ip", "netns", "exec", self.name(n), "sysctl", "-qw", f"net.ipv6.conf.{i}.accept_dad=0")
            sh("ip", "-n", self.name(n), "link", "set", i, "up")

    def close(self):
        for ns in reversed(self.made):
            subprocess.run(["ip", "netns", "del", ns], stdin=subprocess.DEVNULL, stdout=subprocess.DEVNULL,
                           stderr=subprocess.DEVNULL)
        self.made = []


class Node(harness.Node):
    """The binary as a child process in namespace netns, in its own
    directory."""

    def __init__(self, binary, directory, netns, name):
        self.netns = netns
        super().__init__(binary, directory, name, wrap=("ip", "netns", "exec", netns),
                         preexec_fn=die_with_parent)


class Capture:
    """tcpdump on an interface of a namespace ("any": all), writing to a
    file."""

    def __init__(self, netns, interface, path):
        self.path = path
        self.proc = subprocess.Popen(["ip", "netns", "exec", netns, "tcpdump", "-i", interface, "--immediate-mode", "-U",
                                      "-s", "0", "-Z", "root", "-w", path], stdin=subprocess.DEVNULL,
                                     stdout=subprocess.DEVNULL, stderr=subprocess.PIPE, text=True,
                                     preexec_fn=die_with_parent)
        # It says "listening on" once it captures.
        said = []
        for line in self.proc.stderr:
            said.append(line)
            if "listening on" in line:
                return
        self.proc.wait()
        raise RuntimeError("tcpdump did not start: " + "".join(said))

    def stop(self):
        """Stops it (it writes out what it holds on SIGINT); the capture."""
        if self.proc.poll() is None:
            self.proc.send_signal(signal.SIGINT)
            try:
                self.proc.wait(timeout=30)
            except subprocess.TimeoutExpired:
                self.proc.kill()
                self.proc.wait()
        with open(self.path, "rb") as f:
            return f.read()


class Loop:
    """An asyncio loop on a thread that entered namespace netns: every socket
    its coroutines open is in that namespace."""

    def __init__(self, netns):
        self.loop = None
        self.error = None
        ready = threading.Event()

        def main():
            fd = os.open(f"/var/run/netns/{netns}", os.O_RDONLY)
            rc = libc.setns(fd, CLONE_NEWNET)
            os.close(fd)
            if rc != 0:
                self.error = f"setns {netns}: {os.strerror(ctypes.get_errno())}"
                ready.set()
                return
            self.loop = asyncio.new_event_loop()
            ready.set()
            self.loop.run_forever()
            self.loop.close()

        self.thread = threading.Thread(target=main, daemon=True)
        self.thread.start()
        ready.wait()
        if self.error:
            raise RuntimeError(self.error)

    def run(self, coro, limit=CALL_LIMIT):
        return asyncio.run_coroutine_threadsafe(coro, self.loop).result(limit)

    def close(self):
        self.loop.call_soon_threadsafe(self.loop.stop)
        self.thread.join()


class User:
    """A registered user of a node, its client in the node's namespace, and
    the message bodies it has read through /sync, per room."""

    def __init__(self, node, loop, name):
        self.loop = loop
        self.client = loop.run(nio_register(node, name))
        self.bodies = {}
        self.since = None

    def sync_once(self):
        r = self.loop.run(self.client.sync(timeout=2000, since=self.since, sync_filter=SYNC_FILTER))
        if not isinstance(r, SyncResponse):
            return
        self.since = r.next_batch
        for room_id, room in r.rooms.join.items():
            for ev in room.timeline.events:
                body = getattr(ev, "body", None)
                if body is not None:
                    self.bodies.setdefault(room_id, []).append(body)

    def read_until(self, room_id, sent, limit=DELIVERY_LIMIT):
        """Syncs until the bodies sent are all read, in the order sent; whether
        they were, and what was read."""
        end = time.monotonic() + limit
        while True:
            got = [b for b in self.bodies.get(room_id, []) if b in sent]
            if got == sent:
                return True, got
            if time.monotonic() > end:
                return False, got
            self.sync_once()

    def send(self, room_id, body):
        r = self.loop.run(self.client.room_send(room_id, "m.room.message", {"msgtype": "m.text", "body": body}))
        return isinstance(r, RoomSendResponse), r

    def close(self):
        self.loop.run(self.client.close())


def scenario(binary, net, work, failures):
    for n in "abc":
        net.add(n)
    net.join("a", "b")
    net.join("b", "c")
    # B's, and A's loopback, where alice's client speaks in clear: it shows
    # that a body in clear would be found.
    captures = [Capture(net.name("b"), "any", os.path.join(work, "b.pcap"))]
    nodes, loops, users = [], [], []
    captured = {}
    try:
        captures.append(Capture(net.name("a"), "lo", os.path.join(work, "a.pcap")))
        for n in "cba":
            os.mkdir(os.path.join(work, n))
            nodes.append(Node(binary, os.path.join(work, n), net.name(n), n))
        c, _, a = nodes
        started = time.monotonic()
        loop_a, loop_c = Loop(net.name("a")), Loop(net.name("c"))
        loops += [loop_a, loop_c]
        carol = User(c, loop_c, "carol")
        users.append(carol)
        alice = User(a, loop_a, "alice")
        users.append(alice)

        public = [{"type": "m.room.join_rules", "state_key": "", "content": {"join_rule": "public"}}]
        r = loop_c.run(carol.client.room_create(alias="line", initial_state=public))
        if not isinstance(r, RoomCreateResponse):
            failures.append(f"carol creates the room: {r}")
            return
        room = r.room_id
        # The join fails while A has no route to C yet: multicast finds the
        # neighbours within seconds, the routes follow.
        alias = f"#line:{c.server_name}"
        while True:
            r = loop_a.run(alice.client.join(alias))
            if isinstance(r, JoinResponse):
                break
            if time.monotonic() - started > JOIN_LIMIT:
                failures.append(f"alice joins {alias}: {r}")
                return
            time.sleep(1)
        if r.room_id != room:
            failures.append(f"alice joined {r.room_id}, not {room}")
            return

        sent_c, sent_a = [], []
        for i in range(MESSAGES):
            for user, who, sent in ((carol, "carol", sent_c), (alice, "alice", sent_a)):
                body = BODY.format(who=who, i=i)
                ok, r = user.send(room, body)
                if not ok:
                    failures.append(f"{who} sends {i}: {r}")
                    return
                sent.append(body)
        for user, who, sent in ((alice, "alice", sent_c), (carol, "carol", sent_a)):
            ok, got = user.read_until(room, sent)
            if not ok:
                failures.append(f"{who} read {len(got)} of the {len(sent)} messages in order: {got}")
    finally:
        for u in users:
            u.close()
        for lp in loops:
            lp.close()
        harness.stop_nodes(nodes, failures)
        captured = {"b": captures[0].stop(), "a": captures[-1].stop()}
    if failures:
        return

    # A linked to B alone, so what it sent C went through B.
    a, b = nodes[2], nodes[1]
    linked = {line.split("peer=")[1].split()[0] for line in a.lines if line and "yggconn: linked" in line}
    if linked != {b.server_name}:
        failures.append(f"A linked to {linked}, not to B ({b.server_name}) alone")

    # The stream crossed B's interfaces twice each way: in on one veth, out
    # on the other.
    plain = [BODY.format(who=who, i=i) for who in ("carol", "alice") for i in range(MESSAGES)]
    least = 2 * sum(len(p) for p in plain)
    if len(captured["b"]) < least:
        failures.append(f"the capture on B holds {len(captured['b'])} bytes, fewer than {least}: it missed the stream")
    for p in plain + ["line-plaintext-", "/_matrix/federation/", "m.room.message"]:
        if p.encode() in captured["b"]:
            failures.append(f"plaintext on B's interfaces: {p[:40]}")
            break
    if BODY.format(who="alice", i=0).encode() not in captured["a"]:
        failures.append("alice's first message is not in the capture of A's loopback: the search finds nothing")


def main():
    if os.geteuid() != 0:
        print("SKIP: needs root, to make network namespaces")
        return SKIP
    for tool in ("ip", "tcpdump"):
        if shutil.which(tool) is None:
            print(f"SKIP: {tool} is missing (scripts/install-deps.sh)")
            return SKIP
    # SIGTERM (a CTest time-out) unwinds like SIGINT, so the namespaces go.
    signal.signal(signal.SIGTERM, signal.default_int_handler)
    failures = []
    net = Network()
    try:
        with tempfile.TemporaryDirectory() as work:
            scenario(os.path.abspath(sys.argv[1]), net, work, failures)
    except subprocess.CalledProcessError as e:
        failures.append(f"cannot build the test network: {' '.join(e.cmd)}: {e.stderr.decode().strip()}")
    except RuntimeError as e:
        failures.append(str(e))
    finally:
        net.close()
    for f in failures:
        print("FAIL:", f)
    if failures:
        return 1
    print("line checks passed")
    return 0


if __name__ == "__main__":
    sys.exit(main())
