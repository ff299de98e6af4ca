#!/usr/bin/python3
"""Writes federation-fixtures.json: a federation request, events and a key
document signed by an implementation of the signing rules independent of
ours (PyNaCl's ed25519, Python's own JSON), for the interoperability tests.

Run from anywhere with Debian's python3 and python3-nacl:
    /usr/bin/python3 hollowmere/testdata/gen_federation_fixtures.py
ed25519 signatures are deterministic, so the output only changes when this
script does.
"""

import base64
import hashlib
import json
import os

import nacl.signing

SEED = bytes(range(32))
SERVER = "origin.example"
KEY_ID = "ed25519:fixture"


def b64(raw):
    return base64.b64encode(raw).decode().rstrip("=")


def b64url(raw):
    return base64.urlsafe_b64encode(raw).decode().rstrip("=")


def canonical(value):
    return json.dumps(value, ensure_ascii=False, separators=(",", ":"), sort_keys=True).encode("utf-8")


def sign(key, obj, name=SERVER, key_id=KEY_ID):
    unsigned = obj.pop("unsigned", None)
    signatures = obj.pop("signatures", {})
    sig = key.sign(canonical(obj)).signature
    signatures.setdefault(name, {})[key_id] = b64(sig)
    obj["signatures"] = signatures
    if unsigned is not None:
        obj["unsigned"] = unsigned
    return obj


# The keys that survive redaction in room versions 6 and 7, and the content
# keys kept per event type.
KEPT = {"event_id", "type", "room_id", "sender", "state_key", "content", "hashes", "signatures", "depth",
        "prev_events", "prev_state", "auth_events", "origin", "origin_server_ts", "membership"}
KEPT_CONTENT = {
    "m.room.member": {"membership"},
    "m.room.create": {"creator"},
    "m.room.join_rules": {"join_rule"},
    "m.room.power_levels": {"ban", "events", "events_default", "kick", "redact", "state_default", "users",
                            "users_default"},
    "m.room.history_visibility": {"history_visibility"},
}


def redact(event):
    out = {k: v for k, v in event.items() if k in KEPT}
    keep = KEPT_CONTENT.get(event["type"], set())
    out["content"] = {k: v for k, v in event.get("content", {}).items() if k in keep}
    return out


def signed_event(key, event):
    body = {k: v for k, v in event.items() if k not in ("unsigned", "signatures", "hashes")}
    event["hashes"] = {"sha256": b64(hashlib.sha256(canonical(body)).digest())}
    redacted = redact(event)
    redacted.pop("unsigned", None)
    event["signatures"] = sign(key, dict(redacted))["signatures"]
    reference = redact(event)
    reference.pop("signatures", None)
    reference.pop("unsigned", None)
    event_id = "$" + b64url(hashlib.sha256(canonical(reference)).digest())
    return event, event_id


def main():
    key = nacl.signing.SigningKey(SEED)
    public = bytes(key.verify_key)

    request = {
        "method": "PUT",
        "uri": "/_matrix/federation/v1/send/txn%201?x=y",
        "origin": SERVER,
        "destination": "destination.example",
        "content": {"pdus": [], "origin": SERVER, "b": "日本\n\"quoted\"", "a": [1, -2, {"z": None, "y": True}]},
    }
    signed_request = sign(key, dict(request))
    sig = signed_request["signatures"][SERVER][KEY_ID]
    authorization = 'X-Matrix origin="%s",destination="%s",key="%s",sig="%s"' % (
        SERVER, request["destination"], KEY_ID, sig)

    room = "!room:" + SERVER
    creator = "@creator:" + SERVER
    create, create_id = signed_event(key, {
        "room_id": room, "sender": creator, "type": "m.room.create", "state_key": "",
        "content": {"creator": creator, "room_version": "6"}, "prev_events": [], "auth_events": [],
        "depth": 1, "origin": SERVER, "origin_server_ts": 1700000000123, "unsigned": {"age": 5},
    })
    message, message_id = signed_event(key, {
        "room_id": room, "sender": creator, "type": "m.room.message",
        "content": {"msgtype": "m.text", "body": "héllo \u00e9\u65e5 \U0001F600"},
        "prev_events": [create_id], "auth_events": [create_id], "depth": 2,
        "origin": SERVER, "origin_server_ts": 1700000000456,
    })

    server_keys = sign(key, {
        "server_name": SERVER,
        "valid_until_ts": 1900000000000,
        "verify_keys": {KEY_ID: {"key": b64(public)}},
        "old_verify_keys": {},
    })

    out = {
        "about": "written by gen_federation_fixtures.py with PyNaCl; do not edit by hand",
        "seed": b64(SEED),
        "server_name": SERVER,
        "key_id": KEY_ID,
        "public_key": b64(public),
        "request": dict(request, authorization=authorization),
        "events": [
            {"room_version": "6", "event": create, "event_id": create_id},
            {"room_version": "6", "event": message, "event_id": message_id},
        ],
        "server_keys": server_keys,
    }
    path = os.path.join(os.path.dirname(os.path.abspath(__file__)), "federation-fixtures.json")
    with open(path, "w", encoding="utf-8") as f:
        json.dump(out, f, ensure_ascii=False, indent=2, sort_keys=True)
        f.write("\n")


if __name__ == "__main__":
    main()
