"""The korvalin-demo-yggdrasil binary as a child process for the matrix-nio
scripts: it runs in a temporary directory on a port of its own choosing
(-port 0); the port and the server name are read from its log, and it is
stopped with SIGTERM at the end."""
import asyncio
import json
import re
import signal
import subprocess
import sys
import tempfile
import threading

START_LIMIT = 60  # seconds; the wait ends as soon as the server is up
STOP_LIMIT = 30


async def raw_request(client, method, path, body=None):
    """The status and the JSON answer (or text) of a client route under
    /_matrix/client/r0, sent with the client's token but not read by nio.
    A 429 is waited out and sent again, as clients do: on a loaded machine
    a test's requests bunch up behind the rate limiter."""
    for attempt in range(10):
        res = await client.send(method, "/_matrix/client/r0" + path, None if body is None else json.dumps(body),
                                {"Authorization": f"Bearer {client.access_token}",
                                 "Content-Type": "application/json"})
        text = await res.text()
        try:
            answer = json.loads(text)
        except ValueError:
            answer = text
        if res.status != 429 or attempt == 9 or not isinstance(answer, dict):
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


class Server:
    """The binary as a child process, its standard error collected."""

    def __init__(self, binary, directory):
        self.proc = subprocess.Popen([binary, "-name", "nio", "-port", "0"], cwd=directory,
                                     stdin=subprocess.DEVNULL, stdout=subprocess.DEVNULL, stderr=subprocess.PIPE,
                                     text=True)
        self.lines = []
        self.cond = threading.Condition()
        self.reader = threading.Thread(target=self._read, daemon=True)
        self.reader.start()

    def _read(self):
        for line in self.proc.stderr:
            with self.cond:
                self.lines.append(line)
                self.cond.notify_all()
        with self.cond:
            self.lines.append(None)  # end of output
            self.cond.notify_all()

    def field(self, text, key):
        """The value of key in the first line holding text, waiting for it."""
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

    def output(self):
        with self.cond:
            return "".join(l for l in self.lines if l is not None)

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
        self.reader.join()
        return code


class Node(Server):
    """A node of its own name, maybe peered with another, as a child process
    that can be stopped, killed and started again in its directory (its key,
    and so its name, stay). It reads its client URL, server name and overlay
    link from the log."""

    def __init__(self, binary, directory, name, peer=""):
        self.binary, self.directory, self.name = binary, directory, name
        self.proc = None
        self.earlier = ""  # the logs of the runs before this one
        self.start(peer)

    def start(self, peer=""):
        if self.proc is not None:
            self.earlier += super().output() + f"--- node {self.name} restarted ---\n"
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
            raise RuntimeError(f"node {self.name} did not start")
        self.url = "http://127.0.0.1:" + address.rsplit(":", 1)[1]
        # "tcp://[::]:port": reach it on loopback.
        self.link = "tcp://127.0.0.1:" + link.rsplit(":", 1)[1]

    def output(self):
        return self.earlier + super().output()

    def logged(self, *texts):
        """Whether one line of this run's log holds every text."""
        with self.cond:
            return any(l is not None and all(t in l for t in texts) for l in self.lines)

    def kill(self):
        self.proc.send_signal(signal.SIGKILL)
        self.proc.wait()
        self.reader.join()


def run_against_binary(run):
    """Starts the binary named on the command line, awaits run(base_url,
    server_name) (which returns a list of failures), stops the binary and
    reports; the process exit code."""
    failures = []
    with tempfile.TemporaryDirectory() as directory:
        server = Server(sys.argv[1], directory)
        try:
            address = server.field("Listening for clients", "address")
            server_name = server.field("Overlay node started", "server_name")
            if not address or len(server_name) != 64:
                print(f"server did not start:\n{server.output()}")
                return 1
            port = address.rsplit(":", 1)[1]
            failures = asyncio.run(run(f"http://127.0.0.1:{port}", server_name))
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
