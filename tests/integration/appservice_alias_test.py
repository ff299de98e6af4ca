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
import sys
import tempfile
import urllib.parse

import harness
from harness import PASSWORD, Failed, Launcher


def bridged(directory):
    """The path of a registration, written in directory, of a service with
    exclusive aliases."""
    registration = os.path.join(directory, "bridge.yaml")
    with open(registration, "w") as f:
        json.dump({"id": "bridge", "url": "http://127.0.0.1:9", "as_token": "bridge-as-token",
                   "hs_token": "bridge-hs-token", "sender_localpart": "bridgebot",
                   "namespaces": {"users": [], "rooms": [],
                                  "aliases": [{"exclusive": True, "regex": "#bridged_.*"}]}}, f)
    return registration


def call(node, method, path, token=None, body=None):
    """(status, JSON body) of a client request under /_matrix/client/r0."""
    return harness.call(node, method, "/_matrix/client/r0" + path, token, body)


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
            node = Launcher(binary, directory, "aliases", app_services=[bridged(directory)])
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
