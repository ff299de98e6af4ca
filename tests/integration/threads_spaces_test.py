"""Threads and spaces across two launcher nodes peered over the overlay,
with msc2836 and msc2946 enabled in their YAML configuration.

A thread is started on A before B's user joins, so B holds none of its
first events; B's user replies after joining, and a walk from B down from
the root must return every event of the thread, A's earlier ones fetched
from A over the overlay. A space on A lists a room on A and a room on B;
its summary, asked on A, lists all three rooms.

Usage: threads_spaces_test.py <path to korvalin-launcher>

Plain HTTP (urllib) against each node's client listener; every wait polls
until its condition holds or a deadline passes."""
import os
import sys
import tempfile
import time

from harness import TXN, Failed, Launcher, call, ok, q, register, stop_nodes, until

MSCS = ("msc2836", "msc2946")


def send(node, token, room, content):
    return ok(node, "PUT", f"/_matrix/client/r0/rooms/{q(room)}/send/m.room.message/t{next(TXN)}", token,
              content)["event_id"]


def reply(node, token, room, body, parent):
    return send(node, token, room, {"msgtype": "m.text", "body": body,
                                    "m.relationship": {"rel_type": "m.reference", "event_id": parent}})


def state(node, token, room, event_type, key, content):
    return ok(node, "PUT", f"/_matrix/client/r0/rooms/{q(room)}/state/{event_type}/{q(key)}", token,
              content)["event_id"]


def join(node, token, room, via):
    def attempt():
        status, answer = call(node, "POST", f"/_matrix/client/r0/join/{q(room)}?server_name={q(via)}", token)
        return (status == 200, answer)
    until(f"{node.name} joins {room}", attempt)


def has_event(node, token, room, event_id):
    status, _ = call(node, "GET", f"/_matrix/client/r0/rooms/{q(room)}/event/{q(event_id)}", token)
    return status == 200


def thread(a, b):
    alice, alice_token = register(a, "alice")
    bob, bob_token = register(b, "bob")
    room = ok(a, "POST", "/_matrix/client/r0/createRoom", alice_token, {"preset": "public_chat"})["room_id"]
    # The root and two replies before bob joins: B never receives these.
    root = send(a, alice_token, room, {"msgtype": "m.text", "body": "root"})
    a1 = reply(a, alice_token, room, "a1", root)
    a11 = reply(a, alice_token, room, "a1.1", a1)
    join(b, bob_token, room, a.server_name)
    # Bob replies to the root and to alice's reply; alice replies again,
    # and that reaches B by federation.
    b1 = reply(b, bob_token, room, "b1", root)
    b2 = reply(b, bob_token, room, "b2", a1)
    a2 = reply(a, alice_token, room, "a2", root)
    until("A to take in bob's replies",
          lambda: (has_event(a, alice_token, room, b1) and has_event(a, alice_token, room, b2), "missing"))
    until("B to take in a2", lambda: (has_event(b, bob_token, room, a2), "missing"))
    for e in (root, a1, a11):
        if has_event(b, bob_token, room, e):
            raise Failed(f"B already holds {e}, sent before bob joined")

    want = {root, a1, a11, a2, b1, b2}
    walk = {"event_id": root, "room_id": room, "direction": "down"}
    answer = ok(b, "POST", "/_matrix/client/unstable/event_relationships", bob_token, walk)
    got = [e["event_id"] for e in answer["events"]]
    if set(got) != want or len(got) != len(want) or got[0] != root:
        names = {root: "root", a1: "a1", a11: "a1.1", a2: "a2", b1: "b1", b2: "b2"}
        raise Failed(f"walk from B: got {[names.get(e, e) for e in got]}, want all six, the root first")
    if answer.get("limited"):
        raise Failed(f"walk from B is limited: {answer}")
    # The root as B now counts its children: alice's two and bob's one.
    children = answer["events"][0].get("unsigned", {}).get("children")
    if children != {"m.reference": 3}:
        raise Failed(f"the root's children on B: {children}")
    # From an event of the middle of the thread: it and what hangs from it.
    answer = ok(b, "POST", "/_matrix/client/unstable/event_relationships", bob_token,
                {"event_id": a1, "room_id": room, "direction": "down"})
    got = [e["event_id"] for e in answer["events"]]
    if got[:1] != [a1] or set(got) != {a1, a11, b2}:
        raise Failed(f"walk from a1 on B: {got}")
    return (alice, alice_token), (bob, bob_token)


def spaces(a, b, alice_user, bob_user):
    alice, alice_token = alice_user
    bob, bob_token = bob_user
    space = ok(a, "POST", "/_matrix/client/r0/createRoom", alice_token,
               {"preset": "public_chat", "name": "The space", "creation_content": {"type": "m.space"}})["room_id"]
    ours = ok(a, "POST", "/_matrix/client/r0/createRoom", alice_token,
              {"preset": "public_chat", "name": "Alice's room"})["room_id"]
    theirs = ok(b, "POST", "/_matrix/client/r0/createRoom", bob_token, {
        "preset": "public_chat", "name": "Bob's room",
        "initial_state": [{"type": "m.room.history_visibility", "state_key": "",
                           "content": {"history_visibility": "world_readable"}}]})["room_id"]
    state(b, bob_token, theirs, "m.space.parent", space, {"via": [a.server_name]})
    state(a, alice_token, space, "m.space.child", ours, {"via": [a.server_name]})
    state(a, alice_token, space, "m.space.child", theirs, {"via": [b.server_name]})

    path = f"/_matrix/client/unstable/org.matrix.msc2946/rooms/{q(space)}/spaces"

    def attempt():
        status, answer = call(a, "POST", path, alice_token, {})
        rooms = {r["room_id"]: r for r in answer.get("rooms", [])} if status == 200 else {}
        return ({space, ours, theirs} <= set(rooms) and rooms, answer)
    rooms = until("the space's summary to list every room", attempt)
    if len(rooms) != 3:
        raise Failed(f"the summary lists other rooms too: {sorted(rooms)}")
    if rooms[space].get("room_type") != "m.space":
        raise Failed(f"the space's entry: {rooms[space]}")
    # B's room as B summarised it.
    if rooms[theirs].get("name") != "Bob's room" or rooms[theirs].get("world_readable") is not True:
        raise Failed(f"B's room's entry: {rooms[theirs]}")
    if rooms[ours].get("name") != "Alice's room":
        raise Failed(f"A's room's entry: {rooms[ours]}")


def run(binary, dir_a, dir_b):
    failures, nodes = [], []
    try:
        a = Launcher(binary, dir_a, "a", mscs=MSCS)
        nodes.append(a)
        b = Launcher(binary, dir_b, "b", peer=a.link, mscs=MSCS)
        nodes.append(b)
        alice, bob = thread(a, b)
        spaces(a, b, alice, bob)
    except (Failed, KeyError, ValueError) as e:
        failures.append(f"{type(e).__name__}: {e}")
    finally:
        stop_nodes(nodes, failures)
    return failures


def main():
    started = time.monotonic()
    with tempfile.TemporaryDirectory() as dir_a, tempfile.TemporaryDirectory() as dir_b:
        failures = run(os.path.abspath(sys.argv[1]), dir_a, dir_b)
    for f in failures:
        print("FAIL:", f)
    if failures:
        return 1
    print(f"threads and spaces checks passed in {time.monotonic() - started:.1f} s")
    return 0


if __name__ == "__main__":
    sys.exit(main())
