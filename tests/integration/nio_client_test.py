"""Drives the korvalin-demo-yggdrasil binary with matrix-nio: register,
login, whoami, devices and logout, as a real client sends them.

Usage: nio_client_test.py <path to korvalin-demo-yggdrasil>"""
import sys

from nio import (AsyncClient, DeleteDevicesAuthResponse, DeleteDevicesResponse, DevicesResponse, LoginResponse,
                 LogoutResponse, RegisterResponse)
from nio.responses import WhoamiResponse

from harness import run_against_binary

PASSWORD = "correct horse battery"


async def run(base_url, server_name):
    failures = []

    def check(cond, what):
        if not cond:
            failures.append(what)

    user_id = f"@alice:{server_name}"

    reg = AsyncClient(base_url, "alice")
    r = await reg.register("alice", PASSWORD, "nio register")
    check(isinstance(r, RegisterResponse), f"register: {r}")
    check(getattr(r, "user_id", None) == user_id, f"register user_id: {r}")
    r = await reg.register("alice", PASSWORD, "again")
    check(not isinstance(r, RegisterResponse), f"register a taken name: {r}")
    await reg.close()

    phone = AsyncClient(base_url, user_id)
    r = await phone.login(PASSWORD, device_name="phone")
    check(isinstance(r, LoginResponse), f"login phone: {r}")
    laptop = AsyncClient(base_url, "alice")
    r = await laptop.login(PASSWORD, device_name="laptop")
    check(isinstance(r, LoginResponse), f"login laptop: {r}")
    tablet = AsyncClient(base_url, "alice")
    r = await tablet.login(PASSWORD, device_name="tablet")
    check(isinstance(r, LoginResponse), f"login tablet: {r}")
    bad = AsyncClient(base_url, "alice")
    r = await bad.login("wrong")
    check(not isinstance(r, LoginResponse), f"login with a wrong password: {r}")
    await bad.close()
    if failures:  # nothing below works without the three sessions
        for c in (phone, laptop, tablet):
            await c.close()
        return failures

    r = await phone.whoami()
    check(isinstance(r, WhoamiResponse) and r.user_id == user_id, f"whoami: {r}")

    async def device_names():
        r = await phone.devices()
        check(isinstance(r, DevicesResponse), f"devices: {r}")
        return sorted(d.display_name for d in r.devices) if isinstance(r, DevicesResponse) else None

    names = await device_names()
    check(names == ["laptop", "nio register", "phone", "tablet"], f"device names: {names}")

    r = await phone.update_device(phone.device_id, {"display_name": "renamed"})
    check(type(r).__name__ == "UpdateDeviceResponse", f"update device: {r}")

    # Deleting a device asks for the password first (user-interactive auth).
    r = await phone.delete_devices([tablet.device_id])
    check(isinstance(r, DeleteDevicesAuthResponse), f"delete devices without auth: {r}")
    if isinstance(r, DeleteDevicesAuthResponse):
        auth = {"type": "m.login.password", "user": "alice", "password": PASSWORD, "session": r.session}
        r = await phone.delete_devices([tablet.device_id], auth)
        check(isinstance(r, DeleteDevicesResponse), f"delete devices with auth: {r}")
    r = await tablet.whoami()
    check(not isinstance(r, WhoamiResponse), f"whoami on a deleted device: {r}")
    await tablet.close()

    old_token = laptop.access_token
    r = await laptop.logout()
    check(isinstance(r, LogoutResponse), f"logout: {r}")
    laptop.access_token = old_token
    r = await laptop.whoami()
    check(not isinstance(r, WhoamiResponse), f"whoami with a logged-out token: {r}")
    names = await device_names()
    check(names == ["nio register", "renamed"], f"devices after logout: {names}")

    old_token = phone.access_token
    r = await phone.logout(all_devices=True)
    check(isinstance(r, LogoutResponse), f"logout all: {r}")
    phone.access_token = old_token
    r = await phone.whoami()
    check(not isinstance(r, WhoamiResponse), f"whoami after logout all: {r}")
    await phone.close()
    await laptop.close()
    return failures


if __name__ == "__main__":
    sys.exit(run_against_binary(run))
