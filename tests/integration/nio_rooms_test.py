"""Drives the korvalin-demo-yggdrasil binary with matrix-nio through rooms:
two users create rooms of each preset, invite, join, send messages and state,
type, send receipts, redact, change a display name, page back through the
room, make and resolve aliases, list the public directory, keep account data
and tags, leave and forget. What each step did reaches the other user through
/sync, and is read back through the room's state and event routes.

Usage: nio_rooms_test.py <path to korvalin-demo-yggdrasil>"""
import sys


from nio import (JoinResponse, JoinedMembersResponse, ReceiptEvent,
                 RoomCreateResponse, RoomForgetResponse, RoomGetEventResponse, RoomGetStateEventResponse,
                 RoomGetStateResponse, RoomGetVisibilityResponse, RoomInviteResponse, RoomLeaveResponse,
                 RoomMessagesResponse, RoomPreset, RoomPutAliasResponse, RoomPutStateResponse, RoomRedactResponse,
                 RoomResolveAliasResponse, RoomSendResponse, RoomTypingResponse, RoomVisibility, SyncResponse,
                 TypingNoticeEvent)
from nio.responses import JoinedRoomsResponse, ProfileGetDisplayNameResponse, ProfileSetDisplayNameResponse

from harness import failure_check, nio_user, raw_request, run_against_binary
from harness import sync_until as nio_sync_until

MESSAGES = 50  # each way
# Long enough a timeline that no incremental sync here is cut short.
SYNC_FILTER = {"room": {"timeline": {"limit": 200}}}
SYNC_LIMIT = 60  # seconds of long-polls before a change counts as never seen


async def run(base_url, server_name):
    failures = []
    check = failure_check(failures)

    async def user(name):
        return await nio_user(base_url, name, check)

    async def state_content(client, room, event_type, state_key=""):
        r = await client.room_get_state_event(room, event_type, state_key)
        if not check(isinstance(r, RoomGetStateEventResponse), f"state {event_type} {state_key}: {r}"):
            return {}
        return r.content

    async def sync_until(client, done, what):
        return await nio_sync_until(client, done, what, check, SYNC_LIMIT, SYNC_FILTER, 10000)

    def joined(r, room):
        """The room's part of a sync answer (None when it is not joined there)."""
        return r.rooms.join.get(room)

    def timeline(r, room):
        info = joined(r, room)
        return [e.source for e in info.timeline.events] if info else []

    def ephemeral(r, room):
        info = joined(r, room)
        return info.ephemeral if info else []

    alice_id, bob_id = f"@alice:{server_name}", f"@bob:{server_name}"
    alice = await user("alice")
    bob = await user("bob")
    for client, who in ((alice, "alice"), (bob, "bob")):
        r = await client.sync(full_state=True, sync_filter=SYNC_FILTER)
        check(isinstance(r, SyncResponse), f"first sync of {who}: {r}")
    if failures:
        await alice.close()
        await bob.close()
        return failures

    # One room of each preset; the preset decides who may join.
    rooms = {}
    for preset, rule in ((RoomPreset.public_chat, "public"), (RoomPreset.private_chat, "invite"),
                         (RoomPreset.trusted_private_chat, "invite")):
        r = await alice.room_create(preset=preset, name=f"{preset.value} room")
        if not check(isinstance(r, RoomCreateResponse), f"create {preset.value}: {r}"):
            continue
        rooms[preset] = r.room_id
        content = await state_content(alice, r.room_id, "m.room.join_rules")
        check(content.get("join_rule") == rule, f"{preset.value} join rule: {content}")
        content = await state_content(alice, r.room_id, "m.room.name")
        check(content.get("name") == f"{preset.value} room", f"{preset.value} name: {content}")
    if RoomPreset.private_chat in rooms:
        r = await bob.join(rooms[RoomPreset.private_chat])
        check(not isinstance(r, JoinResponse), f"join an invite-only room uninvited: {r}")
    if RoomPreset.public_chat in rooms:
        r = await bob.join(rooms[RoomPreset.public_chat])
        check(isinstance(r, JoinResponse), f"join the public room: {r}")

    # The room the two talk in: invite only, with an alias from the start.
    r = await alice.room_create(preset=RoomPreset.private_chat, name="Chat", topic="first topic", alias="chat")
    if not check(isinstance(r, RoomCreateResponse), f"create the chat: {r}"):
        await alice.close()
        await bob.close()
        return failures
    room = r.room_id
    r = await alice.room_invite(room, bob_id)
    check(isinstance(r, RoomInviteResponse), f"invite: {r}")
    check((await state_content(alice, room, "m.room.member", bob_id)).get("membership") == "invite",
          "bob is invited")
    await sync_until(bob, lambda r: room in r.rooms.invite, "the invite")
    r = await bob.join(room)
    check(isinstance(r, JoinResponse) and r.room_id == room, f"join the chat: {r}")
    await sync_until(alice, lambda r: any(e.get("type") == "m.room.member" and e.get("state_key") == bob_id and
                                          e.get("content", {}).get("membership") == "join"
                                          for e in timeline(r, room)), "bob's join")

    # Messages both ways, each readable by the other, and through /sync in
    # the order they were sent.
    sent = []
    for i in range(MESSAGES):
        for client, who in ((alice, "alice"), (bob, "bob")):
            r = await client.room_send(room, "m.room.message", {"msgtype": "m.text", "body": f"{who} {i}"})
            if check(isinstance(r, RoomSendResponse), f"send {who} {i}: {r}"):
                sent.append((r.event_id, who, f"{who} {i}"))
    for client, who in ((alice, "alice"), (bob, "bob")):
        got = []

        def all_messages(r):
            got.extend((e["event_id"], e["content"].get("body")) for e in timeline(r, room)
                       if e.get("type") == "m.room.message")
            return len(got) >= len(sent)

        await sync_until(client, all_messages, f"the messages to {who}")
        check(got == [(event_id, body) for event_id, _, body in sent], f"the messages {who} synced: {got}")
    for event_id, who, body in sent:
        reader = bob if who == "alice" else alice
        r = await reader.room_get_event(room, event_id)
        if check(isinstance(r, RoomGetEventResponse), f"get {body}: {r}"):
            check(r.event.source["content"].get("body") == body, f"body of {event_id}: {r.event.source}")
            check(r.event.sender == (alice_id if who == "alice" else bob_id), f"sender of {event_id}")

    # State: a new topic, seen by the other.
    r = await alice.room_put_state(room, "m.room.topic", {"topic": "second topic"})
    check(isinstance(r, RoomPutStateResponse), f"put topic: {r}")
    check((await state_content(bob, room, "m.room.topic")).get("topic") == "second topic", "bob sees the topic")

    # Typing, started and stopped, seen by the other.
    for typing, users in ((True, [alice_id]), (False, [])):
        r = await alice.room_typing(room, typing, 30000)
        check(isinstance(r, RoomTypingResponse), f"typing {typing}: {r}")
        await sync_until(bob, lambda r: any(isinstance(e, TypingNoticeEvent) and e.users == users
                                            for e in ephemeral(r, room)), f"typing {typing}")

    # A read receipt, seen by the other.
    if sent:
        last = sent[-2][0]  # alice's last message
        status, body = await raw_request(bob, "POST", f"/rooms/{room}/receipt/m.read/{last}", {})
        check(status == 200, f"receipt: {status} {body}")
        await sync_until(alice, lambda r: any(isinstance(e, ReceiptEvent) and any(
            x.user_id == bob_id and x.event_id == last and x.receipt_type == "m.read" for x in e.receipts)
                                              for e in ephemeral(r, room)), "bob's receipt")

    # A redaction, seen by the other.
    if sent:
        bobs = next(e for e in sent if e[1] == "bob")[0]
        r = await bob.room_redact(room, bobs, "typo")
        check(isinstance(r, RoomRedactResponse), f"redact: {r}")
        await sync_until(alice, lambda r: any(e.get("type") == "m.room.redaction" and e.get("redacts") == bobs
                                              for e in timeline(r, room)), "the redaction")
        r = await alice.room_get_event(room, bobs)
        if check(isinstance(r, RoomGetEventResponse), f"get the redacted event: {r}"):
            check(not r.event.source.get("content"), f"redacted content: {r.event.source}")
            check("redacted_because" in r.event.source.get("unsigned", {}), f"redacted because: {r.event.source}")

    # A display name change, seen in the room.
    r = await bob.set_displayname("Bobby")
    check(isinstance(r, ProfileSetDisplayNameResponse), f"set display name: {r}")
    check((await state_content(alice, room, "m.room.member", bob_id)).get("displayname") == "Bobby",
          "the new display name is in the room")
    await sync_until(alice, lambda r: any(e.get("type") == "m.room.member" and e.get("state_key") == bob_id and
                                          e.get("content", {}).get("displayname") == "Bobby"
                                          for e in timeline(r, room)), "the new display name")
    r = await alice.get_displayname(bob_id)
    check(isinstance(r, ProfileGetDisplayNameResponse) and r.displayname == "Bobby", f"get display name: {r}")

    # /messages from a complete sync's timeline back to the room's start:
    # every message once, in order, after the room's creation.
    since = bob.next_batch
    bob.next_batch = None
    r = await bob.sync(sync_filter={"room": {"timeline": {"limit": 10}}})
    bob.next_batch = since
    info = joined(r, room) if isinstance(r, SyncResponse) else None
    if check(info is not None and info.timeline.prev_batch, f"a complete sync for paging: {r}"):
        older = []
        start = info.timeline.prev_batch
        while start:
            m = await bob.room_messages(room, start, limit=20)
            if not check(isinstance(m, RoomMessagesResponse), f"room_messages: {m}") or not m.chunk:
                break
            older.extend(e.source for e in m.chunk)
            start = m.end
        history = list(reversed(older)) + [e.source for e in info.timeline.events]
        check(history and history[0].get("type") == "m.room.create", f"paging ends at the room's start: {history[:1]}")
        ids = [e["event_id"] for e in history]
        check(len(ids) == len(set(ids)), "each event once")
        check([e["event_id"] for e in history if e.get("type") == "m.room.message"] == [e[0] for e in sent],
              "the messages in order")

    # Aliases: the one made with the room, and a new one.
    for alias in (f"#chat:{server_name}", f"#lounge:{server_name}"):
        if alias.startswith("#lounge"):
            r = await alice.room_put_alias(alias, room)
            check(isinstance(r, RoomPutAliasResponse), f"put alias: {r}")
        r = await bob.room_resolve_alias(alias)
        check(isinstance(r, RoomResolveAliasResponse) and r.room_id == room, f"resolve {alias}: {r}")

    # The public room directory.
    r = await alice.room_create(visibility=RoomVisibility.public, preset=RoomPreset.public_chat, name="Listed",
                                topic="for everyone")
    if check(isinstance(r, RoomCreateResponse), f"create a listed room: {r}"):
        listed = r.room_id
        v = await bob.room_get_visibility(listed)
        check(isinstance(v, RoomGetVisibilityResponse) and v.visibility == "public", f"visibility: {v}")
        status, page = await raw_request(bob, "GET", "/publicRooms")
        ids = [room_["room_id"] for room_ in page.get("chunk", [])] if isinstance(page, dict) else []
        check(status == 200 and listed in ids and room not in ids, f"public rooms: {status} {page}")
        status, page = await raw_request(bob, "POST", "/publicRooms", {"filter": {"generic_search_term": "EVERYONE"}})
        ids = [room_["room_id"] for room_ in page.get("chunk", [])] if isinstance(page, dict) else []
        check(status == 200 and ids == [listed], f"public rooms search: {status} {page}")

    # Account data and tags.
    settings = {"theme": "dark", "size": 3}
    status, _ = await raw_request(alice, "PUT", f"/user/{alice_id}/account_data/org.example.settings", settings)
    check(status == 200, f"put account data: {status}")
    status, got = await raw_request(alice, "GET", f"/user/{alice_id}/account_data/org.example.settings")
    check(status == 200 and got == settings, f"get account data: {status} {got}")
    status, _ = await raw_request(alice, "PUT", f"/user/{alice_id}/rooms/{room}/tags/u.work", {"order": 0.5})
    check(status == 200, f"put tag: {status}")
    status, got = await raw_request(alice, "GET", f"/user/{alice_id}/rooms/{room}/tags")
    check(status == 200 and got == {"tags": {"u.work": {"order": 0.5}}}, f"get tags: {status} {got}")

    # The whole state and the members.
    r = await alice.room_get_state(room)
    if check(isinstance(r, RoomGetStateResponse), f"get state: {r}"):
        members = {e["state_key"]: e["content"]["membership"] for e in r.events if e["type"] == "m.room.member"}
        check(members == {alice_id: "join", bob_id: "join"}, f"members in the state: {members}")
        check(any(e["type"] == "m.room.create" for e in r.events), "the create event is in the state")
    r = await alice.joined_members(room)
    check(isinstance(r, JoinedMembersResponse) and sorted(m.user_id for m in r.members) == sorted([alice_id, bob_id]),
          f"joined members: {r}")

    # Leaving and forgetting.
    r = await bob.room_leave(room)
    check(isinstance(r, RoomLeaveResponse), f"leave: {r}")
    await sync_until(bob, lambda r: room in r.rooms.leave, "the leave")
    check((await state_content(alice, room, "m.room.member", bob_id)).get("membership") == "leave", "bob has left")
    r = await bob.room_forget(room)
    check(isinstance(r, RoomForgetResponse), f"forget: {r}")
    r = await bob.joined_rooms()
    check(isinstance(r, JoinedRoomsResponse) and room not in r.rooms, f"joined rooms after leaving: {r}")

    await alice.close()
    await bob.close()
    return failures


if __name__ == "__main__":
    sys.exit(run_against_binary(run))
