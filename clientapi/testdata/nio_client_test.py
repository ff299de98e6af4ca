"""Drives the client routes with matrix-nio: register, login, whoami,
logout and devices, as a real client sends them."""
import asyncio
import subprocess
import sys

from nio import AsyncClient, LoginResponse, RegisterResponse, DevicesResponse, LogoutResponse
from nio.responses import WhoamiResponse


async def run(base_url):
    failures = []

    def check(cond, what):
        if not cond:
            failures.append(what)

    reg = AsyncClient(base_url, "alice")
    r = await reg.register("alice", "correct horse battery", "nio register")
    check(isinstance(r, RegisterResponse), f"register: {r}")
    check(getattr(r, "user_id", None) == "@alice:test.local", f"register user_id: {r}")
    await reg.close()

    phone = AsyncClient(base_url, "@alice:test.local")
    r = await phone.login("correct horse battery", device_name="phone")
    check(isinstance(r, LoginResponse), f"login phone: {r}")
    laptop = AsyncClient(base_url, "alice")
    r = await laptop.login("correct horse battery", device_name="laptop")
    check(isinstance(r, LoginResponse), f"login laptop: {r}")
    bad = AsyncClient(base_url, "alice")
    r = await bad.login("wrong")
    check(not isinstance(r, LoginResponse), f"login with a wrong password: {r}")
    await bad.close()

    r = await phone.whoami()
    check(isinstance(r, WhoamiResponse) and r.user_id == "@alice:test.local", f"whoami: {r}")

    r = await phone.devices()
    check(isinstance(r, DevicesResponse), f"devices: {r}")
    if isinstance(r, DevicesResponse):
        names = sorted(d.display_name for d in r.devices)
        check(names == ["laptop", "nio register", "phone"], f"device names: {names}")

    r = await phone.update_device(phone.device_id, {"display_name": "renamed"})
    check(type(r).__name__ == "UpdateDeviceResponse", f"update device: {r}")

    old_token = laptop.access_token
    r = await laptop.logout()
    check(isinstance(r, LogoutResponse), f"logout: {r}")
    laptop.access_token = old_token
    r = await laptop.whoami()
    check(not isinstance(r, WhoamiResponse), f"whoami with a logged-out token: {r}")
    r = await phone.devices()
    if isinstance(r, DevicesResponse):
        names = sorted(d.display_name for d in r.devices)
        check(names == ["nio register", "renamed"], f"devices after logout: {names}")

    r = await phone.logout(all_devices=True)
    check(isinstance(r, LogoutResponse), f"logout all: {r}")
    await phone.close()
    await laptop.close()
    return failures


def main():
    server = subprocess.Popen([sys.argv[1]], stdin=subprocess.PIPE, stdout=subprocess.PIPE, text=True)
    try:
        line = server.stdout.readline().strip()
        if not line.startswith("LISTENING "):
            print(f"server did not start: {line!r}")
            return 1
        failures = asyncio.run(run("http://" + line.split(" ", 1)[1]))
    finally:
        server.stdin.close()
        server.wait(timeout=30)
    for f in failures:
        print("FAIL:", f)
    if failures:
        return 1
    print("nio client checks passed")
    return 0


if __name__ == "__main__":
    sys.exit(main())
