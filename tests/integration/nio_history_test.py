"""Drives the korvalin-demo-yggdrasil binary with matrix-nio through what a
client sees of rooms and their history:
- a filter stored by ID and used for every sync after the first: a room
  joined after the first sync comes with its name and its members, as with
  the same filter sent inline;
- history visibility "joined": bob, invited, joined and gone again, pages
  back to what was sent while he was in the room and nothing else; his
  sync after joining leaves out what came before the join; alice, whose
  newest event follows bob's leave, still sees the whole room; eve, never
  a member, sees nothing;
- /messages with a filter: only what it lets through, in both directions.

Usage: nio_history_test.py <path to korvalin-demo-yggdrasil>"""
import sys

from nio import (JoinResponse, MessageDirection, RoomCreateResponse,
                 RoomInviteResponse, RoomLeaveResponse, RoomMessagesResponse, RoomPutStateResponse, RoomSendResponse,
                 SyncResponse, UploadFilterResponse)

from harness import failure_check, nio_user, run_against_binary
from harness import sync_until as nio_sync_until

SYNC_LIMIT = 60  # seconds of long-polls before a change counts as never seen
# The timeline of a stored filter is short, so that the room's name and
# members can only come as state.
STORED_FILTER = {"room": {"timeline": {"limit": 2}}}


async def run(base_url, server_name):
    failures = []
    check = failure_check(failures)

    async def user(name):
        return await nio_user(base_url, name, check)

    async def send(client, room, body):
        r = await client.room_send(room, "m.room.message", {"msgtype": "m.text", "body": body})
        check(isinstance(r, RoomSendResponse), f"send {body}: {r}")
        return r.event_id if isinstance(r, RoomSendResponse) else None

    async def history(client, room, direction=MessageDirection.back, message_filter=None):
        """Every page of room_messages, from the present backwards or from
        the start forwards, in the order given."""
        events = []
        start = "" if direction == MessageDirection.back else "t0_0"
        for _ in range(100):
            r = await client.room_messages(room, start, direction=direction, limit=3, message_filter=message_filter)
            if not check(isinstance(r, RoomMessagesResponse), f"room_messages: {r}"):
                break
            events.extend(e.source for e in r.chunk)
            if not r.end or r.end == start:
                break
            start = r.end
        return events

    alice_id, bob_id = f"@alice:{server_name}", f"@bob:{server_name}"
    alice, bob, eve = await user("alice"), await user("bob"), await user("eve")
    for c in (alice, bob, eve):
        r = await c.sync(full_state=True)
        check(isinstance(r, SyncResponse), f"first sync: {r}")

    # --- A stored filter, as matrix-js-sdk uses for every sync.
    r = await bob.upload_filter(room=STORED_FILTER["room"])
    if not check(isinstance(r, UploadFilterResponse), f"upload filter: {r}"):
        return failures
    filter_id = r.filter_id
    r = await bob.sync(sync_filter=filter_id)
    check(isinstance(r, SyncResponse), f"sync with the stored filter: {r}")
    r = await alice.room_create(name="Kitchen", invite=[bob_id])
    if not check(isinstance(r, RoomCreateResponse), f"create the kitchen: {r}"):
        return failures
    kitchen = r.room_id
    for i in range(5):
        await send(alice, kitchen, f"kitchen {i}")
    await nio_sync_until(bob, lambda r: kitchen in r.rooms.invite, "the invite", check, SYNC_LIMIT, filter_id, 10000)
    r = await bob.join(kitchen)
    check(isinstance(r, JoinResponse), f"join the kitchen: {r}")
    await nio_sync_until(bob, lambda r: kitchen in r.rooms.join, "the kitchen joined", check, SYNC_LIMIT, filter_id,
                         10000)
    room = bob.rooms.get(kitchen)
    if check(room is not None, "the kitchen is one of bob's rooms"):
        check(room.name == "Kitchen", f"the kitchen's name through the stored filter: {room.name}")
        check(set(room.users) == {alice_id, bob_id}, f"the kitchen's members: {sorted(room.users)}")
        check(room.display_name == "Kitchen", f"the kitchen's display name: {room.display_name}")
    # The same filter given inline answers the same state.
    for sync_filter in (filter_id, STORED_FILTER):
        since = bob.next_batch
        bob.next_batch = None
        r = await bob.sync(sync_filter=sync_filter, full_state=True)
        bob.next_batch = since
        if check(isinstance(r, SyncResponse) and kitchen in r.rooms.join, f"complete sync {sync_filter}: {r}"):
            types = {e.source["type"] for e in r.rooms.join[kitchen].state}
            check({"m.room.name", "m.room.member", "m.room.create"} <= types,
                  f"state with filter {sync_filter}: {sorted(types)}")

    # --- History visibility "joined".
    r = await alice.room_create(name="Joined only")
    if not check(isinstance(r, RoomCreateResponse), f"create: {r}"):
        return failures
    room_id = r.room_id
    r = await alice.room_put_state(room_id, "m.room.history_visibility", {"history_visibility": "joined"})
    check(isinstance(r, RoomPutStateResponse), f"history visibility: {r}")
    before = await send(alice, room_id, "before bob")
    r = await alice.room_invite(room_id, bob_id)
    check(isinstance(r, RoomInviteResponse), f"invite bob: {r}")
    await nio_sync_until(bob, lambda r: room_id in r.rooms.invite, "the second invite", check, SYNC_LIMIT, None,
                         10000)
    invited = await send(alice, room_id, "bob invited")
    r = await bob.join(room_id)
    check(isinstance(r, JoinResponse), f"bob joins: {r}")
    during = [await send(alice, room_id, f"with bob {i}") for i in range(4)]
    # Bob's sync since before his join: nothing from before it.
    got = []

    def collect(r):
        info = r.rooms.join.get(room_id)
        got.extend(e.source["event_id"] for e in (info.timeline.events if info else []))
        return during[-1] in got

    await nio_sync_until(bob, collect, "bob's timeline", check, SYNC_LIMIT, {"room": {"timeline": {"limit": 50}}},
                         10000)
    check(before not in got and invited not in got, f"bob's sync after joining holds earlier history: {got}")
    check(set(during) <= set(got), "bob's sync after joining lacks what came after it")
    r = await bob.room_leave(room_id)
    check(isinstance(r, RoomLeaveResponse), f"bob leaves: {r}")
    # Alice's newest events follow bob's leave; more than one page of them.
    after = [await send(alice, room_id, f"after bob {i}") for i in range(5)]
    # /messages reads what the sync API has taken in, which may trail the
    # sends under load: wait until alice's sync holds the last of them (and
    # with it bob's leave, which came before).
    seen = []

    def alice_caught_up(r):
        info = r.rooms.join.get(room_id)
        seen.extend(e.source["event_id"] for e in (info.timeline.events if info else []))
        return after[-1] in seen

    await nio_sync_until(alice, alice_caught_up, "alice's last message", check, SYNC_LIMIT,
                         {"room": {"timeline": {"limit": 50}}}, 10000)

    bob_sees = [e["event_id"] for e in await history(bob, room_id)]
    for e in during:
        check(e in bob_sees, f"bob, gone, misses {e} sent while he was in the room: {bob_sees}")
    for e in [before, invited] + after:
        check(e not in bob_sees, f"bob sees {e}, sent while he was not in the room")
    alice_sees = [e["event_id"] for e in await history(alice, room_id)]
    for e in [before, invited] + during + after:
        check(e in alice_sees, f"alice misses {e}: {alice_sees}")
    eve_sees = await history(eve, room_id)
    check(not eve_sees, f"eve, never a member, sees {[e['event_id'] for e in eve_sees]}")

    # --- /messages with a filter, both ways.
    messages = {e for e in [before, invited] + during + after}
    for message_filter, keeps in (
            ({"types": ["m.room.message"]}, lambda e: e["type"] == "m.room.message"),
            ({"not_types": ["m.room.message"]}, lambda e: e["type"] != "m.room.message"),
            ({"senders": [bob_id]}, lambda e: e["sender"] == bob_id),
            ({"not_senders": [alice_id]}, lambda e: e["sender"] != alice_id)):
        for direction in (MessageDirection.back, MessageDirection.front):
            got = await history(alice, room_id, direction, message_filter=message_filter)
            wrong = [(e["type"], e["sender"]) for e in got if not keeps(e)]
            check(not wrong, f"filter {message_filter} {direction}: {wrong}")
            check(got, f"filter {message_filter} {direction}: nothing")
            if message_filter.get("types"):
                check(messages <= {e["event_id"] for e in got}, f"filter {message_filter} {direction} misses some")

    for c in (alice, bob, eve):
        await c.close()
    return failures


if __name__ == "__main__":
    sys.exit(run_against_binary(run))
