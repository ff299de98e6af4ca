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
import itertools
import json
import os
import re
import signal
import subprocess
import threading
import time
import urllib.error
import urllib.parse
import urllib.request

START_LIMIT = 60  # seconds; each wait ends as soon as its condition holds
WAIT_LIMIT = 60
PASSWORD = "correct horse battery"
TXN = itertools.count()


class Failed(Exception):
    pass


def config(directory):
    """The node's YAML configuration; JSON is YAML."""
    def db(name):
        return {"connection_string": "file:" + os.path.join(directory, name + ".db")}
    return {
        "global": {"kafka": {"use_tolvane": True, "tolvane_database": db("tolvane")}},
        "app_service_api": {"database": db("appservice")},
        "user_api": {"account_database": db("account"), "device_database": db("device")},
        "room_server": {"database": db("roomserver")},
        "sync_api": {"database": db("syncapi")},
        "key_server": {"database": db("keyserver")},
        "media_api": {"database": db("mediaapi"), "base_path": os.path.join(directory, "media")},
        "federation_sender": {"database": db("federationsender")},
        "signing_key_server": {"database": db("signingkeyserver")},
        "mscs": {"database": db("mscs")},
    }


class Launcher:
    """korvalin-launcher as a child process in its own directory; the logs
    of all its runs are kept."""

    def __init__(self, binary, directory, name, peer="", multicast=True):
        self.binary, self.directory, self.name, self.peer = os.path.abspath(binary), directory, name, peer
        self.multicast = multicast
        self.config_path = os.path.join(directory, "korvalin.yaml")
        with open(self.config_path, "w") as f:
            json.dump(config(directory), f)
        self.proc = None
        self.lines = []
        self.cond = threading.Condition()
        self.start()

    def start(self):
        args = [self.binary, "-config", self.config_path, "-name", self.name, "-dir", self.directory, "-port", "0"]
        if self.peer:
            args += ["-peer", self.peer]
        if not self.multicast:
            args += ["-multicast", "false"]
        self.proc = subprocess.Popen(args, cwd=self.directory, stdin=subprocess.DEVNULL, stdout=subprocess.PIPE,
                                     stderr=subprocess.PIPE, text=True)
        threading.Thread(target=self._read, args=(self.proc.stderr,), daemon=True).start()
        first = []
        stdout = threading.Thread(target=lambda: first.append(self.proc.stdout.readline()), daemon=True)
        stdout.start()
        stdout.join(START_LIMIT)
        if not first or not first[0]:
            self.stop()
            raise Failed(f"node {self.name} did not start")
        info = json.loads(first[0])
        self.server_name = info["server_name"]
        self.url = "http://" + info["client"]
        self.link = info["link"]

    def _read(self, stream):
        for line in stream:
            with self.cond:
                self.lines.append(line)
                self.cond.notify_all()

    def output(self):
        with self.cond:
            return "".join(self.lines)

    def wait_line(self, pattern, accept=lambda m: True, after=0, limit=WAIT_LIMIT):
        """The first match of pattern that accept takes in a log line from
        the after-th on, waiting for one, and the number of that line."""
        regex = re.compile(pattern)
        with self.cond:
            seen = after
            end = time.monotonic() + limit
            while True:
                for i in range(seen, len(self.lines)):
                    m = regex.search(self.lines[i])
                    if m and accept(m):
                        return m, i
                seen = max(seen, len(self.lines))
                left = end - time.monotonic()
                if left <= 0:
                    raise Failed(f"node {self.name} did not log {pattern}")
                self.cond.wait(left)

    def keep_link_port(self):
        """The next runs listen for links on the port this one took."""
        path = os.path.join(self.directory, f"{self.name}-yggdrasil.conf")
        with open(path) as f:
            node = json.load(f)
        node["Listen"] = "tcp://[::]:" + self.link.rsplit(":", 1)[1]
        with open(path, "w") as f:
            json.dump(node, f)

    def kill(self):
        self.proc.send_signal(signal.SIGKILL)
        self.proc.wait()

    def stop(self):
        if self.proc.poll() is None:
            self.proc.terminate()
        try:
            return self.proc.wait(timeout=30)
        except subprocess.TimeoutExpired:
            self.proc.kill()
            return self.proc.wait()


def call(node, method, path, token=None, body=None, timeout=30):
    """(status, JSON body) of a client request."""
    data = json.dumps(body if body is not None else {}).encode() if method in ("POST", "PUT") else None
    req = urllib.request.Request(node.url + path, data=data, method=method)
    req.add_header("Content-Type", "application/json")
    if token:
        req.add_header("Authorization", "Bearer " + token)
    try:
        with urllib.request.urlopen(req, timeout=timeout) as res:
            return res.status, json.loads(res.read() or b"{}")
    except urllib.error.HTTPError as e:
        text = e.read()
        try:
            return e.code, json.loads(text)
        except ValueError:
            return e.code, {"raw": text.decode(errors="replace")}
    except (urllib.error.URLError, ConnectionError, TimeoutError) as e:
        return 0, {"raw": str(e)}


def ok(node, method, path, token=None, body=None):
    status, answer = call(node, method, path, token, body)
    if status != 200:
        raise Failed(f"{method} {path} on {node.name}: {status} {answer}")
    return answer


def q(s):
    return urllib.parse.quote(s, safe="")


def until(what, attempt, limit=WAIT_LIMIT):
    end = time.monotonic() + limit
    last = None
    while True:
        last = attempt()
        if last and last[0]:
            return last[0]
        if time.monotonic() > end:
            raise Failed(f"timed out waiting for {what}: {last[1] if last else None}")
        time.sleep(0.1)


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
        self.alice, self.alice_token = self._register(self.a, "alice")
        self.bob, self.bob_token = self._register(self.b, "bob")
        self.room = ok(self.a, "POST", "/_matrix/client/r0/createRoom", self.alice_token,
                       {"preset": "public_chat"})["room_id"]
        until("bob joins", lambda: (call(self.b, "POST", f"/_matrix/client/r0/join/{q(self.room)}"
                                         f"?server_name={q(self.a.server_name)}", self.bob_token)[0] == 200,
                                    "no"))
        self.since = None
        self.bodies = []
        until("A to take in bob's join", lambda: (self.member_of_a(self.bob) == "join", "not yet"))

    @staticmethod
    def _register(node, name):
        answer = ok(node, "POST", "/_matrix/client/r0/register",
                    body={"username": name, "password": PASSWORD, "auth": {"type": "m.login.dummy"}})
        return answer["user_id"], answer["access_token"]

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
