"""An application service's exclusive alias namespace on a launcher node
whose YAML configuration names the service's registration: an ordinary
user can take an alias of it neither through PUT /directory/room nor as the
alias of a new room, which is then not made at all; an alias outside it
works both ways.

Usage: appservice_alias_test.py <path to korvalin-launcher>

Plain HTTP (urllib) against the node's client listener. The service itself
is never contacted: its namespace is only read from the registration."""
import json
import os
import subprocess
import sys
import tempfile
import threading
import urllib.error
import urllib.parse
import urllib.request

START_LIMIT = 60  # seconds; the wait ends as soon as the node is up
PASSWORD = "correct horse battery"


class Failed(Exception):
    pass


def config(directory, registration):
    """The node's YAML configuration; JSON is YAML."""
    def db(name):
        return {"connection_string": "file:" + os.path.join(directory, name + ".db")}
    return {
        "global": {"kafka": {"use_tolvane": True, "tolvane_database": db("tolvane")}},
        "app_service_api": {"database": db("appservice"), "config_files": [registration]},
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
    """korvalin-launcher as a child process; its log is kept for failures."""

    def __init__(self, binary, directory):
        registration = os.path.join(directory, "bridge.yaml")
        with open(registration, "w") as f:
            json.dump({"id": "bridge", "url": "http://127.0.0.1:9", "as_token": "bridge-as-token",
                       "hs_token": "bridge-hs-token", "sender_localpart": "bridgebot",
                       "namespaces": {"users": [], "rooms": [],
                                      "aliases": [{"exclusive": True, "regex": "#bridged_.*"}]}}, f)
        path = os.path.join(directory, "korvalin.yaml")
        with open(path, "w") as f:
            json.dump(config(directory, registration), f)
        self.proc = subprocess.Popen([binary, "-config", path, "-name", "aliases", "-dir", directory, "-port", "0"],
                                     cwd=directory, stdin=subprocess.DEVNULL, stdout=subprocess.PIPE,
                                     stderr=subprocess.PIPE, text=True)
        self.lines = []
        self.reader = threading.Thread(target=self._read, daemon=True)
        self.reader.start()
        first = []
        stdout = threading.Thread(target=lambda: first.append(self.proc.stdout.readline()), daemon=True)
        stdout.start()
        stdout.join(START_LIMIT)
        if not first or not first[0]:
            self.stop()
            raise Failed("the node did not start")
        info = json.loads(first[0])
        self.server_name = info["server_name"]
        self.url = "http://" + info["client"]

    def _read(self):
        for line in self.proc.stderr:
            self.lines.append(line)

    def output(self):
        return "".join(self.lines)

    def stop(self):
        if self.proc.poll() is None:
            self.proc.terminate()
        try:
            code = self.proc.wait(timeout=30)
        except subprocess.TimeoutExpired:
            self.proc.kill()
            code = self.proc.wait()
        self.reader.join(5)
        return code


def call(node, method, path, token=None, body=None):
    """(status, JSON body) of a client request under /_matrix/client/r0."""
    data = json.dumps(body if body is not None else {}).encode() if method in ("POST", "PUT") else None
    req = urllib.request.Request(node.url + "/_matrix/client/r0" + path, data=data, method=method)
    req.add_header("Content-Type", "application/json")
    if token:
        req.add_header("Authorization", "Bearer " + token)
    try:
        with urllib.request.urlopen(req, timeout=30) as res:
            return res.status, json.loads(res.read() or b"{}")
    except urllib.error.HTTPError as e:
        text = e.read()
        try:
            return e.code, json.loads(text)
        except ValueError:
            return e.code, {"raw": text.decode(errors="replace")}


def expect(what, got, want):
    if got != want:
        raise Failed(f"{what}: got {got}, want {want}")


def run(node):
    status, reg = call(node, "POST", "/register",
                       body={"username": "alice", "password": PASSWORD, "auth": {"type": "m.login.dummy"}})
    expect("register", status, 200)
    token = reg["access_token"]
    reserved = {"errcode": "M_EXCLUSIVE", "error": "Alias is reserved by an application service"}

    expect("create a room with a reserved alias",
           call(node, "POST", "/createRoom", token, {"room_alias_name": "bridged_general"}), (400, reserved))
    expect("rooms after the refused creation", call(node, "GET", "/joined_rooms", token), (200, {"joined_rooms": []}))

    status, created = call(node, "POST", "/createRoom", token, {"room_alias_name": "general"})
    expect("create a room with an ordinary alias", status, 200)
    room = created["room_id"]
    expect("its alias", created.get("room_alias"), f"#general:{node.server_name}")
    alias = urllib.parse.quote(f"#bridged_general:{node.server_name}", safe="")
    expect("name it with a reserved alias",
           call(node, "PUT", f"/directory/room/{alias}", token, {"room_id": room}), (400, reserved))
    other = urllib.parse.quote(f"#lobby:{node.server_name}", safe="")
    expect("name it with an ordinary alias", call(node, "PUT", f"/directory/room/{other}", token, {"room_id": room}),
           (200, {}))


def main():
    binary = sys.argv[1]
    with tempfile.TemporaryDirectory() as directory:
        node = None
        try:
            node = Launcher(binary, directory)
            run(node)
        except Failed as e:
            print("FAIL:", e)
            if node:
                print(node.output())
            return 1
        finally:
            if node:
                code = node.stop()
                if code != 0:
                    print(f"exit code after SIGTERM: {code}")
                    print(node.output())
                    return 1
    print("application-service alias checks passed")
    return 0


if __name__ == "__main__":
    sys.exit(main())
