"""Events the room server stored as rejected reach no client.

One launcher node: alice creates a room through the client API; the hook
puts into it a topic and a message from a user who is not in the room,
which the room server stores as rejected. Alice then reads the room the
ways a client does: the event by ID, the history, a sync from scratch, the
state and the topic. None of them gives either rejected event, while an
allowed event sent after them comes through each.

Usage: rejected_events_test.py <path to korvalin-launcher>"""
import json
import sys
import tempfile
import time
import urllib.error
import urllib.request

from harness import Failed, Launcher, call, ok, q, register
from threads_spaces_test import MSCS, send, state


def hook(node, path, body):
    """(status, JSON answer) of a launcher hook."""
    req = urllib.request.Request(f"http://{node.hooks}{path}", data=json.dumps(body).encode(), method="POST")
    req.add_header("Content-Type", "application/json")
    try:
        with urllib.request.urlopen(req, timeout=30) as res:
            return res.status, json.loads(res.read())
    except urllib.error.HTTPError as e:
        return e.code, json.loads(e.read())


def rejected(node, room, sender, event_type, content, state_key=None):
    body = {"sender": sender, "type": event_type, "content": content}
    if state_key is not None:
        body["state_key"] = state_key
    status, answer = hook(node, f"/rooms/{q(room)}/send", body)
    if status != 403 or not answer.get("event_id"):
        raise Failed(f"the room server did not reject {event_type} from {sender}: {status} {answer}")
    return answer["event_id"]


def check(node):
    alice, token = register(node, "alice")
    room = ok(node, "POST", "/_matrix/client/r0/createRoom", token, {"preset": "public_chat", "topic": "ours"})[
        "room_id"]
    mallory = f"@mallory:{node.server_name}"
    bad = {
        rejected(node, room, mallory, "m.room.topic", {"topic": "taken over"}, ""),
        rejected(node, room, mallory, "m.room.message", {"msgtype": "m.text", "body": "let me in"}),
    }
    good = send(node, token, room, {"msgtype": "m.text", "body": "after them"})
    failures = []

    for event_id in bad:
        status, answer = call(node, "GET", f"/_matrix/client/r0/rooms/{q(room)}/event/{q(event_id)}", token)
        if status != 404 or answer.get("errcode") != "M_NOT_FOUND":
            failures.append(f"/event gives a rejected event: {status} {answer}")
    status, _ = call(node, "GET", f"/_matrix/client/r0/rooms/{q(room)}/event/{q(good)}", token)
    if status != 200:
        failures.append(f"/event of an allowed event: {status}")

    def ids(events):
        return {e.get("event_id") for e in events}

    # /messages reads what the sync API has taken in, which may trail the
    # send's answer under load: ask again until the allowed event is there.
    deadline = time.monotonic() + 60
    while True:
        history = ok(node, "GET", f"/_matrix/client/r0/rooms/{q(room)}/messages?dir=b&limit=100", token)["chunk"]
        if good in ids(history) or time.monotonic() > deadline:
            break
        time.sleep(0.05)
    if ids(history) & bad or good not in ids(history):
        failures.append(f"/messages: {[(e['type'], e['sender']) for e in history]}")

    sync = ok(node, "GET", "/_matrix/client/r0/sync?full_state=true", token)
    joined = sync.get("rooms", {}).get("join", {}).get(room, {})
    seen = ids(joined.get("timeline", {}).get("events", [])) | ids(joined.get("state", {}).get("events", []))
    if seen & bad or good not in seen:
        failures.append(f"/sync: {sorted(seen)}")

    current = ok(node, "GET", f"/_matrix/client/r0/rooms/{q(room)}/state", token)
    if ids(current) & bad:
        failures.append(f"/state: {[(e['type'], e['sender']) for e in current]}")
    topic = ok(node, "GET", f"/_matrix/client/r0/rooms/{q(room)}/state/m.room.topic", token)
    if topic.get("topic") != "ours":
        failures.append(f"/state/m.room.topic: {topic}")
    # The room still takes allowed state.
    state(node, token, room, "m.room.topic", "", {"topic": "still ours"})
    return failures


def main():
    failures = []
    with tempfile.TemporaryDirectory() as directory:
        node = None
        try:
            node = Launcher(sys.argv[1], directory, "a", mscs=MSCS)
            failures = check(node)
        except Failed as e:
            failures.append(str(e))
        finally:
            code = node.stop() if node else 0
            if failures and node:
                print(node.output())
        if code != 0:
            failures.append(f"exit code {code}")
    for f in failures:
        print("FAIL:", f)
    if failures:
        return 1
    print("rejected events checks passed")
    return 0


if __name__ == "__main__":
    sys.exit(main())
