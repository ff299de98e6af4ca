"""What the tests that drive the real binaries share: a binary as a child
process in a temporary folder on ports of its own choosing (-port 0), read
from its log (the demo node, the sync test server) or from the first line
it prints (the launcher); requests with a 429 waited out; registration;
waits on /sync and on the log that end as soon as their condition holds or
their limit passes; a stop by SIGTERM whose exit code the tests check, and
the log kept to print on failure.

The binaries come from the command line (CTest passes their built paths);
nothing outside the repository is read."""
import asyncio
import itertools
import json
import os
import re
import signal
import subprocess
import sys
import tempfile
import threading
import time
import urllib.error
import urllib.parse
import urllib.request

START_LIMIT = 60  # seconds; every wait ends as soon as its condition holds
STOP_LIMIT = 30
WAIT_LIMIT = 60
RETRIES = 10  # of a request answered 429
PASSWORD = "correct horse battery"
TXN = itertools.count()  # transaction IDs, unique within the run


class Failed(RuntimeError):
    """A step whose failure leaves the steps after it nothing to check."""


class Process:
    """A child process of the given arguments in directory, its standard
    error (the log) collected line by line."""

    def __init__(self, args, directory, stdout=subprocess.DEVNULL, preexec_fn=None):
        self.lines = []
        self.earlier = ""  # the logs of the runs before this one
        self.cond = threading.Condition()
        self.proc = None
        self._spawn(args, directory, stdout, preexec_fn)

    def _spawn(self, args, directory, stdout=subprocess.DEVNULL, preexec_fn=None):
        self.proc = subprocess.Popen(args, cwd=directory, stdin=subprocess.DEVNULL, stdout=stdout,
                                     stderr=subprocess.PIPE, text=True, preexec_fn=preexec_fn)
        self.reader = threading.Thread(target=self._read, args=(self.proc.stderr,), daemon=True)
        self.reader.start()

    def _read(self, stream):
        for line in stream:
            with self.cond:
                self.lines.append(line)
                self.cond.notify_all()
        with self.cond:
            self.lines.append(None)  # end of this run's output
            self.cond.notify_all()

    def field(self, text, key):
        """The value of key in the first line holding text, waiting for it
        ("" when the output ends or the wait runs out first)."""
        pattern = re.compile(r' %s=("(?:[^"\\]|\\.)*"|\S*)' % re.escape(key))

        def find():
            for line in self.lines:
                if line is None:
                    return ""
                if text in line:
                    m = pattern.search(line)
                    return m.group(1).strip('"') if m else ""
            return None

        with self.cond:
            self.cond.wait_for(lambda: find() is not None, timeout=START_LIMIT)
            return find() or ""

    def client_url(self):
        """The client listener on loopback, once it listens ("" when it never does)."""
        address = self.field("Listening for clients", "address")
        return "http://127.0.0.1:" + address.rsplit(":", 1)[1] if address else ""

    def logged(self, *texts):
        """Whether one line of this run's log holds every text."""
        with self.cond:
            return any(l is not None and all(t in l for t in texts) for l in self.lines)

    def wait_line(self, pattern, accept=lambda m: True, after=0, limit=WAIT_LIMIT):
        """The first match of pattern that accept takes in a log line from
        the after-th on, waiting for one, and the number of that line."""
        regex = re.compile(pattern)
        with self.cond:
            seen = after
            end = time.monotonic() + limit
            while True:
                for i in range(seen, len(self.lines)):
                    m = self.lines[i] is not None and regex.search(self.lines[i])
                    if m and accept(m):
                        return m, i
                seen = max(seen, len(self.lines))
                left = end - time.monotonic()
                if left <= 0:
                    raise Failed(f"node {getattr(self, 'name', '')} did not log {pattern}")
                self.cond.wait(left)

    def output(self):
        with self.cond:
            return self.earlier + "".join(l for l in self.lines if l is not None)

    def kill(self):
        self.proc.send_signal(signal.SIGKILL)
        self.proc.wait()
        self.reader.join(5)

    def stop(self):
        """SIGTERM, then the exit code (None when it did not stop in time)."""
        if self.proc.poll() is None:
            self.proc.send_signal(signal.SIGTERM)
        try:
            code = self.proc.wait(timeout=STOP_LIMIT)
        except subprocess.TimeoutExpired:
            self.proc.kill()
            self.proc.wait()
            code = None
        self.reader.join(5)
        return code


class Node(Process):
    """korvalin-demo-yggdrasil of its own name, maybe peered with another,
    that can be stopped, killed and started again in its directory (its
    key, and so its name, stay). Its client URL, server name and overlay
    link come from its log. wrap goes before the binary (a network
    namespace's "ip netns exec")."""

    def __init__(self, binary, directory, name, peer="", wrap=(), preexec_fn=None):
        self.binary, self.directory, self.name = binary, directory, name
        self.wrap, self.preexec_fn = list(wrap), preexec_fn
        self.lines, self.earlier, self.cond, self.proc = [], "", threading.Condition(), None
        self.start(peer)

    def start(self, peer=""):
        if self.proc is not None:
            self.earlier = self.output() + f"--- node {self.name} restarted ---\n"
            with self.cond:
                self.lines = []
        args = self.wrap + [self.binary, "-name", self.name, "-port", "0"]
        if peer:
            args += ["-peer", peer]
        self._spawn(args, self.directory, preexec_fn=self.preexec_fn)
        self.url = self.client_url()
        self.server_name = self.field("Overlay node started", "server_name")
        link = self.field("Overlay node started", "link")
        if not self.url or len(self.server_name) != 64 or not link:
            self.stop()
            raise Failed(f"node {self.name} did not start:\n{self.output()}")
        # "tcp://[::]:port": reach it on loopback.
        self.link = "tcp://127.0.0.1:" + link.rsplit(":", 1)[1]


def launcher_config(directory, mscs=(), app_services=()):
    """The launcher's YAML configuration, every store an SQLite file in
    directory; JSON is YAML."""
    def db(name):
        return {"connection_string": "file:" + os.path.join(directory, name + ".db")}
    config = {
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
    if app_services:
        config["app_service_api"]["config_files"] = list(app_services)
    if mscs:
        config["mscs"] = {"mscs": list(mscs), "database": db("mscs")}
    return config


class Launcher(Process):
    """korvalin-launcher in its own directory, from a configuration of
    launcher_config(directory, **options); it can be killed and started
    again there. Its first line on standard output names its server, its
    client and hook listeners and its overlay link. The log of every run
    stays in lines, so line numbers hold across restarts."""

    def __init__(self, binary, directory, name, peer="", multicast=True, **options):
        self.binary, self.directory, self.name, self.peer = os.path.abspath(binary), directory, name, peer
        self.multicast = multicast
        self.config_path = os.path.join(directory, "korvalin.yaml")
        with open(self.config_path, "w") as f:
            json.dump(launcher_config(directory, **options), f)
        self.lines, self.earlier, self.cond, self.proc = [], "", threading.Condition(), None
        self.start()

    def start(self):
        args = [self.binary, "-config", self.config_path, "-name", self.name, "-dir", self.directory, "-port", "0"]
        if self.peer:
            args += ["-peer", self.peer]
        if not self.multicast:
            args += ["-multicast", "false"]
        self._spawn(args, self.directory, stdout=subprocess.PIPE)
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
        self.hooks = info.get("hooks")

    def keep_link_port(self):
        """The next runs listen for links on the port this one took."""
        path = os.path.join(self.directory, f"{self.name}-yggdrasil.conf")
        with open(path) as f:
            node = json.load(f)
        node["Listen"] = "tcp://[::]:" + self.link.rsplit(":", 1)[1]
        with open(path, "w") as f:
            json.dump(node, f)


def call(node, method, path, token=None, body=None, timeout=30):
    """(status, JSON body) of a request to node's client listener; status
    0 when it could not be sent. A 429 is waited out and sent again, as
    clients do: on a loaded machine a test's requests bunch up behind the
    rate limiter."""
    data = json.dumps(body if body is not None else {}).encode() if method in ("POST", "PUT") else None
    for attempt in range(RETRIES):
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
                answer = json.loads(text)
            except ValueError:
                return e.code, {"raw": text.decode(errors="replace")}
            if e.code != 429 or attempt == RETRIES - 1 or not isinstance(answer, dict):
                return e.code, answer
            time.sleep(answer.get("retry_after_ms", 500) / 1000)
        except (urllib.error.URLError, ConnectionError, TimeoutError) as e:
            return 0, {"raw": str(e)}


def ok(node, method, path, token=None, body=None):
    status, answer = call(node, method, path, token, body)
    if status != 200:
        raise Failed(f"{method} {path} on {node.name}: {status} {answer}")
    return answer


def q(s):
    return urllib.parse.quote(s, safe="")


def register(node, name):
    """A new user of node through plain HTTP: (user ID, access token)."""
    answer = ok(node, "POST", "/_matrix/client/r0/register",
                body={"username": name, "password": PASSWORD, "auth": {"type": "m.login.dummy"}})
    return answer["user_id"], answer["access_token"]


def until(what, attempt, limit=WAIT_LIMIT):
    """attempt() until its answer's first item is true; the last answer's
    second item goes into the failure."""
    end = time.monotonic() + limit
    last = None
    while True:
        last = attempt()
        if last and last[0]:
            return last[0]
        if time.monotonic() > end:
            raise Failed(f"timed out waiting for {what}: {last[1] if last else None}")
        time.sleep(0.1)


async def nio_register(node, name):
    """A matrix-nio client of a new user of node, device "<name> device"."""
    from nio import AsyncClient, RegisterResponse
    c = AsyncClient(node.url, name)
    r = await c.register(name, PASSWORD, name + " device")
    if not isinstance(r, RegisterResponse):
        await c.close()
        raise Failed(f"register {name} on {node.name}: {r}")
    return c


def failure_check(failures):
    """check(cond, what): records what in failures when cond is false, and
    gives cond back, so a test goes on and reports every failure at the end."""
    def check(cond, what):
        if not cond:
            failures.append(what)
        return cond
    return check


async def nio_user(base_url, name, check):
    """A matrix-nio client of a new user, registered (device "<name>'s phone")
    and logged in again (device "laptop"); each step goes through check."""
    from nio import AsyncClient, LoginResponse, RegisterResponse
    c = AsyncClient(base_url, name)
    r = await c.register(name, PASSWORD, f"{name}'s phone")
    check(isinstance(r, RegisterResponse), f"register {name}: {r}")
    r = await c.login(PASSWORD, device_name="laptop")
    check(isinstance(r, LoginResponse), f"login {name}: {r}")
    return c


async def raw_request(client, method, path, body=None):
    """The status and the JSON answer (or text) of a client route under
    /_matrix/client/r0, sent with the client's token but not read by nio.
    A 429 is waited out and sent again, as in call."""
    for attempt in range(RETRIES):
        res = await client.send(method, "/_matrix/client/r0" + path, None if body is None else json.dumps(body),
                                {"Authorization": f"Bearer {client.access_token}",
                                 "Content-Type": "application/json"})
        text = await res.text()
        try:
            answer = json.loads(text)
        except ValueError:
            answer = text
        if res.status != 429 or attempt == RETRIES - 1 or not isinstance(answer, dict):
            return res.status, answer
        await asyncio.sleep(answer.get("retry_after_ms", 500) / 1000)


async def sync_until(client, done, what, check, limit, sync_filter, timeout_ms):
    """Incremental long-polls of client, each answer given to done, until
    done holds for one or limit seconds pass; failures go to check."""
    from nio import SyncResponse
    loop = asyncio.get_running_loop()
    end = loop.time() + limit
    while loop.time() < end:
        r = await client.sync(timeout=timeout_ms, sync_filter=sync_filter)
        if not check(isinstance(r, SyncResponse), f"{what}: sync {r}"):
            return False
        if done(r):
            return True
    return check(False, f"{what}: not seen through /sync")


def stop_nodes(nodes, failures):
    """Stops every node, counts an unclean exit as a failure, and shows each
    node's log when anything failed."""
    for n in nodes:
        code = n.stop()
        if code != 0:
            failures.append(f"node {n.name} exit code after SIGTERM: {code}")
    if failures:
        for n in nodes:
            print(f"--- node {n.name} ---\n{n.output()}")


def run_against_binary(run):
    """Starts the demo binary named on the command line, awaits
    run(base_url, server_name) (which returns a list of failures), stops
    the binary and reports; the process exit code."""
    failures = []
    with tempfile.TemporaryDirectory() as directory:
        try:
            server = Node(sys.argv[1], directory, "nio")
        except Failed as e:
            print(f"server did not start: {e}")
            return 1
        try:
            failures = asyncio.run(run(server.url, server.server_name))
        finally:
            code = server.stop()
        if code != 0:
            failures.append(f"exit code after SIGTERM: {code}")
        if "Every component has finished" not in server.output():
            failures.append("shutdown did not wait for every component")
    for f in failures:
        print("FAIL:", f)
    if failures:
        print(server.output())
        return 1
    print("nio client checks passed")
    return 0
