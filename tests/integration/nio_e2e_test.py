"""Drives the korvalin-demo-yggdrasil binary with matrix-nio and Olm through
end-to-end encryption: two users with two devices each upload device and
one-time keys, query each other's keys, claim one-time keys, exchange an
Olm-encrypted to-device message and Megolm-encrypted room messages that the
other devices decrypt; a device its user deletes leaves the other user's next
key query, and the change reaches that user through /sync device_lists.

Usage: nio_e2e_test.py <path to korvalin-demo-yggdrasil>"""
import os
import sys
import tempfile


from nio import (AsyncClient, AsyncClientConfig, DeleteDevicesAuthResponse, DeleteDevicesResponse, DummyEvent,
                 JoinResponse, KeysClaimResponse, KeysQueryResponse, KeysUploadResponse, LoginResponse, MegolmEvent,
                 RegisterResponse, RoomCreateResponse, RoomKeyEvent, RoomMessageText, RoomSendResponse, SyncResponse,
                 ToDeviceMessage, ToDeviceResponse)
from nio.crypto import ENCRYPTION_ENABLED

from harness import raw_request, run_against_binary
from harness import sync_until as nio_sync_until

PASSWORD = "correct horse battery"
MEGOLM = "m.megolm.v1.aes-sha2"
OLM = "m.olm.v1.curve25519-aes-sha2"
SYNC_FILTER = {"room": {"timeline": {"limit": 50}}}
SYNC_LIMIT = 30  # seconds of long-polls before a change counts as never seen


async def run(base_url, server_name):
    failures = []
    clients = []

    def check(cond, what):
        if not cond:
            failures.append(what)
        return cond

    stores = tempfile.TemporaryDirectory()
    config = AsyncClientConfig(encryption_enabled=True, store_sync_tokens=False)

    async def device(name, register):
        """A logged-in client with its own Olm store: the first device of a
        user registers it, the second logs in."""
        path = os.path.join(stores.name, f"{name}-{len(clients)}")
        os.mkdir(path)
        c = AsyncClient(base_url, name, store_path=path, config=config)
        clients.append(c)
        if register:
            r = await c.register(name, PASSWORD, f"{name}'s phone")
            check(isinstance(r, RegisterResponse), f"register {name}: {r}")
        else:
            r = await c.login(PASSWORD, device_name=f"{name}'s laptop")
            check(isinstance(r, LoginResponse), f"login {name}: {r}")
        return c

    async def sync_until(client, done, what):
        return await nio_sync_until(client, done, what, check, SYNC_LIMIT, SYNC_FILTER, 5000)

    def timeline(r, room):
        info = r.rooms.join.get(room)
        return info.timeline.events if info else []

    async def close_all():
        for c in clients:
            await c.close()
        stores.cleanup()

    if not check(ENCRYPTION_ENABLED, "nio was built without encryption"):
        return failures
    alice_id, bob_id = f"@alice:{server_name}", f"@bob:{server_name}"
    alice1 = await device("alice", True)
    alice2 = await device("alice", False)
    bob1 = await device("bob", True)
    bob2 = await device("bob", False)
    if failures:
        await close_all()
        return failures
    name = {c.device_id: f"{c.user}'s {'phone' if c in (alice1, bob1) else 'laptop'}" for c in clients}
    who = {c: f"{c.user_id.split(':')[0]}/{c.device_id}" for c in clients}

    # Device keys and one-time keys of every device; the answer counts the
    # keys stored, and so does an upload of nothing.
    for c in clients:
        check(c.should_upload_keys, f"{who[c]} has keys to upload")
        r = await c.keys_upload()
        want = c.olm.account.max_one_time_keys // 2
        check(isinstance(r, KeysUploadResponse) and r.signed_curve25519_count == want,
              f"{who[c]} keys upload: {r}")
        check(not c.should_upload_keys, f"{who[c]} has uploaded all its keys")
    for c in clients:
        r = await c.sync(full_state=True, sync_filter=SYNC_FILTER)
        check(isinstance(r, SyncResponse), f"first sync of {who[c]}: {r}")
    status, body = await raw_request(bob1, "POST", "/keys/upload", {})
    check(status == 200 and body == {"one_time_key_counts": {"signed_curve25519": 50}},
          f"counts of an empty upload: {status} {body}")
    # Keys that name another device are refused.
    status, body = await raw_request(bob1, "POST", "/keys/upload",
                             {"device_keys": {"user_id": bob_id, "device_id": bob2.device_id,
                                              "algorithms": [OLM, MEGOLM], "keys": {}}})
    check(status == 400 and bob_id in body, f"keys for another device: {status} {body}")

    # Each user's keys as the other sees them: every device, signed by
    # itself, with its display name.
    for asker, owner, devices in ((alice1, bob_id, (bob1, bob2)), (bob2, alice_id, (alice1, alice2))):
        status, body = await raw_request(asker, "POST", "/keys/query", {"device_keys": {owner: []}, "timeout": 5000})
        got = body.get("device_keys", {}).get(owner, {}) if isinstance(body, dict) else {}
        check(status == 200 and body.get("failures") == {} and sorted(got) == sorted(d.device_id for d in devices),
              f"{who[asker]} queries {owner}: {status} {body}")
        for d in devices:
            keys = got.get(d.device_id, {})
            ed = d.olm.account.identity_keys["ed25519"]
            check(keys.get("keys", {}).get(f"curve25519:{d.device_id}") == d.olm.account.identity_keys["curve25519"]
                  and keys.get("keys", {}).get(f"ed25519:{d.device_id}") == ed
                  and asker.olm.verify_json(dict(keys), ed, owner, d.device_id),
                  f"keys of {who[d]}: {keys}")
            check(keys.get("unsigned") == {"device_display_name": name[d.device_id]},
                  f"display name of {who[d]}: {keys.get('unsigned')}")
        status, body = await raw_request(asker, "POST", "/keys/query", {"device_keys": {owner: [devices[1].device_id]}})
        got = body.get("device_keys", {}).get(owner, {}) if isinstance(body, dict) else {}
        check(status == 200 and list(got) == [devices[1].device_id], f"query of one device: {status} {body}")

    # An encrypted room of both users; every device sees it and, through
    # nio's own key query, learns the others' devices.
    r = await alice1.room_create(name="Secrets", invite=[bob_id], initial_state=[
        {"type": "m.room.encryption", "state_key": "", "content": {"algorithm": MEGOLM}}])
    if not check(isinstance(r, RoomCreateResponse), f"create the room: {r}"):
        await close_all()
        return failures
    room = r.room_id
    await sync_until(bob1, lambda r: room in r.rooms.invite, "the invite")
    r = await bob1.join(room)
    check(isinstance(r, JoinResponse), f"join: {r}")
    for c in clients:
        await sync_until(c, lambda r, c=c: room in c.rooms and c.rooms[room].encrypted and
                         {alice_id, bob_id} <= set(c.rooms[room].users), f"the room at {who[c]}")
        if check(c.should_query_keys, f"{who[c]} has keys to query"):
            r = await c.keys_query()
            check(isinstance(r, KeysQueryResponse), f"{who[c]} keys query: {r}")
        known = {d.device_id for u in (alice_id, bob_id) for d in c.device_store.active_user_devices(u)}
        check(known == {d.device_id for d in clients} - {c.device_id}, f"devices {who[c]} knows: {known}")

    # One one-time key claimed: a key bob1 signed, gone from its count.
    r = await alice1.keys_claim({bob_id: [bob1.device_id]})
    claimed = r.one_time_keys.get(bob_id, {}).get(bob1.device_id, {}) if isinstance(r, KeysClaimResponse) else {}
    check(len(claimed) == 1 and all(k.startswith("signed_curve25519:") for k in claimed),
          f"claim of a key of bob1: {r}")
    check(alice1.olm.session_store.get(bob1.olm.account.identity_keys["curve25519"]) is not None,
          "alice1 has an Olm session with bob1")
    status, body = await raw_request(bob1, "POST", "/keys/upload", {})
    check(status == 200 and body == {"one_time_key_counts": {"signed_curve25519": 49}},
          f"counts after a claim: {status} {body}")

    # An Olm-encrypted to-device message, alice1 to bob1.
    bob1_device = alice1.device_store[bob_id][bob1.device_id]
    session = alice1.olm.session_store.get(bob1_device.curve25519)
    if session:
        content = alice1.olm._olm_encrypt(session, bob1_device, "m.dummy", {})
        r = await alice1.to_device(ToDeviceMessage("m.room.encrypted", bob_id, bob1.device_id, content))
        check(isinstance(r, ToDeviceResponse), f"send to device: {r}")
        alice1_curve = alice1.olm.account.identity_keys["curve25519"]
        counts = []

        def dummy(r):
            counts.append(r.device_key_count.signed_curve25519)
            return any(isinstance(e, DummyEvent) and e.sender == alice_id and e.sender_key == alice1_curve
                       for e in r.to_device_events)

        await sync_until(bob1, dummy, "alice1's Olm message at bob1")
        # The sync that brings the message also counts bob1's keys left.
        check(counts[-1:] == [49], f"bob1's key counts through /sync: {counts}")

    # Megolm room messages both ways: the sender shares its room key with
    # every other device over Olm, and each of them decrypts the message.
    async def megolm(sender, text):
        r = await sender.room_send(room, "m.room.message", {"msgtype": "m.text", "body": text},
                                   ignore_unverified_devices=True)
        if not check(isinstance(r, RoomSendResponse), f"{who[sender]} sends {text!r}: {r}"):
            return
        event_id = r.event_id
        session_id = sender.olm.outbound_group_sessions[room].id
        for c in clients:
            if c is sender:
                continue
            got_key, got_text = False, False
            undecrypted = []

            def seen(r, c=c):
                nonlocal got_key, got_text
                got_key |= any(isinstance(e, RoomKeyEvent) and e.session_id == session_id and
                               e.sender == sender.user_id for e in r.to_device_events)
                for e in timeline(r, room):
                    if isinstance(e, MegolmEvent) and e.event_id == event_id:
                        undecrypted.append(e)
                    got_text |= isinstance(e, RoomMessageText) and e.event_id == event_id and e.body == text
                if got_key and not got_text and undecrypted:
                    # The message came before the key.
                    e = c.decrypt_event(undecrypted[0])
                    got_text = isinstance(e, RoomMessageText) and e.body == text
                return got_key and got_text

            await sync_until(c, seen, f"{text!r} decrypted at {who[c]}")

    await megolm(alice1, "alice's secret")
    await megolm(bob2, "bob's secret")

    # alice deletes alice2: bob hears of the change through /sync, and his
    # next key query no longer lists it.
    r = await alice1.delete_devices([alice2.device_id])
    if check(isinstance(r, DeleteDevicesAuthResponse), f"delete a device without auth: {r}"):
        r = await alice1.delete_devices([alice2.device_id], {"type": "m.login.password", "user": "alice",
                                                             "password": PASSWORD, "session": r.session})
        check(isinstance(r, DeleteDevicesResponse), f"delete a device: {r}")
    for c in (bob1, bob2):
        await sync_until(c, lambda r: alice_id in r.device_list.changed, f"alice's change at {who[c]}")
        if check(c.should_query_keys, f"{who[c]} has alice's keys to query again"):
            r = await c.keys_query()
            check(isinstance(r, KeysQueryResponse) and set(r.device_keys.get(alice_id, {})) == {alice1.device_id},
                  f"{who[c]} keys query after the deletion: {r}")
        active = {d.device_id for d in c.device_store.active_user_devices(alice_id)}
        check(active == {alice1.device_id}, f"alice's devices at {who[c]}: {active}")
    status, body = await raw_request(bob1, "POST", "/keys/query", {"device_keys": {alice_id: [alice2.device_id]}})
    check(status == 200 and body.get("device_keys", {}).get(alice_id) == {}, f"query of the deleted device: {body}")
    status, body = await raw_request(bob1, "POST", "/keys/claim",
                             {"one_time_keys": {alice_id: {alice2.device_id: "signed_curve25519"}}})
    check(status == 200 and body.get("one_time_keys", {}).get(alice_id, {}).get(alice2.device_id) is None,
          f"claim for the deleted device: {status} {body}")

    # What bob sends now reaches only the device alice has left.
    r = await bob1.room_send(room, "m.room.message", {"msgtype": "m.text", "body": "after"},
                             ignore_unverified_devices=True)
    if check(isinstance(r, RoomSendResponse), f"send after the deletion: {r}"):
        event_id = r.event_id
        shared = bob1.olm.outbound_group_sessions[room].users_shared_with
        check((alice_id, alice2.device_id) not in shared and (alice_id, alice1.device_id) in shared,
              f"bob1 shared its new room key with: {shared}")
        await sync_until(alice1, lambda r: any(isinstance(e, RoomMessageText) and e.event_id == event_id
                                               for e in timeline(r, room)), "the message after the deletion")

    # alice logs in again under the deleted device's ID with a new Olm
    # account: its keys are taken and are the ones others query and claim.
    path = os.path.join(stores.name, "alice-again")
    os.mkdir(path)
    again = AsyncClient(base_url, "alice", device_id=alice2.device_id, store_path=path, config=config)
    clients.append(again)
    r = await again.login(PASSWORD, device_name="alice's laptop")
    if check(isinstance(r, LoginResponse) and again.device_id == alice2.device_id, f"login again: {r}"):
        r = await again.keys_upload()
        check(isinstance(r, KeysUploadResponse) and r.signed_curve25519_count == 50, f"keys upload again: {r}")
        ed = again.olm.account.identity_keys["ed25519"]
        await sync_until(bob1, lambda r: alice_id in r.device_list.changed, "alice's new device at bob1")
        status, body = await raw_request(bob1, "POST", "/keys/query", {"device_keys": {alice_id: [again.device_id]}})
        keys = body.get("device_keys", {}).get(alice_id, {}).get(again.device_id, {}) if status == 200 else {}
        check(keys.get("keys", {}).get(f"ed25519:{again.device_id}") == ed, f"query of the new account: {body}")
        status, body = await raw_request(bob1, "POST", "/keys/claim",
                                 {"one_time_keys": {alice_id: {again.device_id: "signed_curve25519"}}})
        claimed = body.get("one_time_keys", {}).get(alice_id, {}).get(again.device_id, {}) if status == 200 else {}
        check(len(claimed) == 1 and all(bob1.olm.verify_json(dict(k), ed, alice_id, again.device_id)
                                        for k in claimed.values()),
              f"claim of a key of the new account: {status} {body}")

    await close_all()
    return failures


if __name__ == "__main__":
    sys.exit(run_against_binary(run))
