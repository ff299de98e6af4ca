"""Drives the korvalin-demo-yggdrasil binary with matrix-nio through what a
server must refuse: a guest (registered with kind=guest) creates no room,
joins only a room that lets guests in and sends there only while it still
does; a room whose opening events the size limits or the rules refuse is
not made at all; a kick without the power, and listing a room by a member
without the canonical alias's level, are refused; a path or a method no
route serves is answered in JSON. Each refusal is checked by its status and
errcode, and by what did not change.

Usage: nio_access_test.py <path to korvalin-demo-yggdrasil>"""
import json
import sys

from nio import (AsyncClient, JoinError, JoinResponse, JoinedRoomsResponse, RoomCreateError,
                 RoomCreateResponse, RoomKickError, RoomPreset, RoomPutStateResponse, RoomSendError,
                 RoomSendResponse)

from harness import failure_check, nio_user, raw_request, run_against_binary

UNRECOGNIZED = {"errcode": "M_UNRECOGNIZED", "error": "Unrecognized request"}


async def run(base_url, server_name):
    failures = []
    check = failure_check(failures)

    async def user(name):
        return await nio_user(base_url, name, check)

    async def joined_rooms(client):
        r = await client.joined_rooms()
        return set(r.rooms) if isinstance(r, JoinedRoomsResponse) else None

    async def request(client, method, path, body=None, headers=None):
        """Status, headers and JSON body of a request nio does not read."""
        res = await client.send(method, path, None if body is None else json.dumps(body), headers or {})
        text = await res.text()
        try:
            answer = json.loads(text)
        except ValueError:
            answer = text
        return res.status, res.headers, answer

    alice = await user("alice")
    bob = await user("bob")

    # ---- A guest ----
    guest = AsyncClient(base_url, "")
    status, _, reg = await request(guest, "POST", "/_matrix/client/r0/register?kind=guest", {})
    if not check(status == 200 and isinstance(reg, dict) and "access_token" in reg, f"guest registration: {reg}"):
        for c in (alice, bob, guest):
            await c.close()
        return failures
    guest.restore_login(reg["user_id"], reg["device_id"], reg["access_token"])
    guest_id = reg["user_id"]

    def guest_refused(r, what):
        check(getattr(r, "status_code", None) == "M_GUEST_ACCESS_FORBIDDEN", f"{what}: {r}")

    r = await guest.room_create(name="A guest's room")
    check(isinstance(r, RoomCreateError), f"a guest creates a room: {r}")
    guest_refused(r, "a guest creates a room")
    check(await joined_rooms(guest) == set(), "the guest is in no room")

    r = await alice.room_create(preset=RoomPreset.public_chat, name="Members only", alias="members")
    if check(isinstance(r, RoomCreateResponse), f"create the members' room: {r}"):
        closed = r.room_id
        for target in (closed, f"#members:{server_name}"):
            r = await guest.join(target)
            check(isinstance(r, JoinError), f"a guest joins {target} without guest access: {r}")
            guest_refused(r, f"a guest joins {target}")
        r = await bob.join(closed)
        check(isinstance(r, JoinResponse), f"a member joins the members' room: {r}")

    r = await alice.room_create(preset=RoomPreset.public_chat, name="Guests welcome", alias="guests",
                                initial_state=[{"type": "m.room.guest_access", "state_key": "",
                                                "content": {"guest_access": "can_join"}}])
    if check(isinstance(r, RoomCreateResponse), f"create the guests' room: {r}"):
        open_room = r.room_id
        r = await guest.join(f"#guests:{server_name}")
        check(isinstance(r, JoinResponse) and r.room_id == open_room, f"a guest joins by alias: {r}")
        r = await guest.room_send(open_room, "m.room.message", {"msgtype": "m.text", "body": "hello"})
        check(isinstance(r, RoomSendResponse), f"a guest sends where guests may join: {r}")
        r = await alice.room_put_state(open_room, "m.room.guest_access", {"guest_access": "forbidden"})
        check(isinstance(r, RoomPutStateResponse), f"guests shut out: {r}")
        r = await guest.room_send(open_room, "m.room.message", {"msgtype": "m.text", "body": "still here?"})
        check(isinstance(r, RoomSendError), f"a guest sends after guest access ends: {r}")
        guest_refused(r, "a guest sends after guest access ends")
        r = await alice.room_send(open_room, "m.room.message", {"msgtype": "m.text", "body": "members go on"})
        check(isinstance(r, RoomSendResponse), f"a member sends: {r}")
        status, left = await raw_request(guest, "POST", f"/rooms/{open_room}/leave", {})
        check(status == 200, f"the guest leaves: {status} {left}")

    # ---- Room creation refused whole ----
    before = await joined_rooms(alice)
    for what, body, want in (
            ("an event over 65536 bytes",
             {"initial_state": [{"type": "org.example.big", "state_key": "", "content": {"x": "a" * 70000}}]},
             (413, "M_BAD_JSON")),
            ("a state key over 255 bytes",
             {"initial_state": [{"type": "org.example.key", "state_key": "k" * 256, "content": {}}]},
             (413, "M_BAD_JSON")),
            ("a level for something that is not a user",
             {"power_level_content_override": {"users": {"not a user": 50}}},
             (400, "M_BAD_JSON")),
            ("another user's join",
             {"initial_state": [{"type": "m.room.member", "state_key": f"@bob:{server_name}",
                                 "content": {"membership": "join"}}]},
             (403, "M_FORBIDDEN")),
    ):
        status, answer = await raw_request(alice, "POST", "/createRoom", body)
        check((status, answer.get("errcode") if isinstance(answer, dict) else None) == want,
              f"create with {what}: {status} {answer}")
    check(await joined_rooms(alice) == before, "no refused creation left a room")

    # ---- Refusals by the rules and by power ----
    r = await alice.room_create(preset=RoomPreset.public_chat, name="Powers")
    if check(isinstance(r, RoomCreateResponse), f"create the powers' room: {r}"):
        powers = r.room_id
        carol = await user("carol")
        for c in (bob, carol):
            r = await c.join(powers)
            check(isinstance(r, JoinResponse), f"join the powers' room: {r}")
        r = await bob.room_kick(powers, carol.user_id)
        check(isinstance(r, RoomKickError) and r.status_code == "M_FORBIDDEN", f"a kick without the power: {r}")
        status, member = await raw_request(alice, "GET", f"/rooms/{powers}/state/m.room.member/{carol.user_id}")
        check(status == 200 and member.get("membership") == "join", f"carol still joined: {status} {member}")
        status, answer = await raw_request(bob, "PUT", f"/directory/list/room/{powers}", {"visibility": "public"})
        check(status == 403 and answer.get("errcode") == "M_FORBIDDEN", f"a member lists the room: {status} {answer}")
        status, answer = await raw_request(alice, "GET", f"/directory/list/room/{powers}")
        check(answer == {"visibility": "private"}, f"the room stays unlisted: {answer}")
        await carol.close()

    # ---- What no route serves ----
    for method, path, status_want, allow in (
            ("GET", "/_matrix/client/r0/no/such/route", 404, None),
            ("GET", "/nowhere", 404, None),
            ("DELETE", "/_matrix/client/r0/createRoom", 405, "POST, OPTIONS"),
    ):
        status, headers, answer = await request(alice, method, path,
                                                headers={"Authorization": f"Bearer {alice.access_token}"})
        check(status == status_want and answer == UNRECOGNIZED, f"{method} {path}: {status} {answer}")
        check(headers.get("Access-Control-Allow-Origin") == "*", f"{method} {path}: CORS headers {dict(headers)}")
        if allow:
            check(headers.get("Allow") == allow, f"{method} {path}: Allow {headers.get('Allow')}")

    for c in (alice, bob, guest):
        await c.close()
    return failures


if __name__ == "__main__":
    sys.exit(run_against_binary(run))
