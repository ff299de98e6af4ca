"""Drives the korvalin-demo-yggdrasil binary with matrix-nio: register,
login, whoami, devices and logout, as a real client sends them.

Usage: nio_client_test.py <path to korvalin-demo-yggdrasil>

The binary runs in a temporary directory on a port of its own choosing
(-port 0); the script reads the port and the server name from its log, and
stops it with SIGTERM at the end."""
import asyncio
import re
import signal
import subprocess
import sys
import tempfile
import threading

from nio import (AsyncClient, DeleteDevicesAuthResponse, DeleteDevicesResponse, DevicesResponse, LoginResponse,
                 LogoutResponse, RegisterResponse)
from nio.responses import WhoamiResponse

PASSWORD = "correct horse battery"
START_LIMIT = 60  # seconds; the wait ends as soon as the server is up
STOP_LIMIT = 30


class Server:
    """The binary as a child process, its standard error collected."""

    def __init__(self, binary, directory):
        self.proc = subprocess.Popen([binary, "-name", "nio", "-port", "0"], cwd=directory,
                                     stdin=subprocess.DEVNULL, stdout=subprocess.DEVNULL, stderr=subprocess.PIPE,
                                     text=True)
        self.lines = []
        self.cond = threading.Condition()
        self.reader = threading.Thread(target=self._read, daemon=True)
        self.reader.start()

    def _read(self):
        for line in self.proc.stderr:
            with self.cond:
                self.lines.append(line)
                self.cond.notify_all()
        with self.cond:
            self.lines.append(None)  # end of output
            self.cond.notify_all()

    def field(self, text, key):
        """The value of key in the first line holding text, waiting for it."""
        pattern = re.compile(r' %s=("(?:[^"\\]|\\.)*"|\S*)' % re.escape(key))

        def find():
            for line in self.lines:
                if line is None:
                    return ""
                if text in line:
                    m = pattern.search(line)
                    return m.group(1).strip('"') if m else ""
            return None

        with self.cond:
            self.cond.wait_for(lambda: find() is not None, timeout=START_LIMIT)
            return find() or ""

    def output(self):
        with self.cond:
            return "".join(l for l in self.lines if l is not None)

    def stop(self):
        """SIGTERM, then the exit code (None when it did not stop in time)."""
        if self.proc.poll() is None:
            self.proc.send_signal(signal.SIGTERM)
        try:
            code = self.proc.wait(timeout=STOP_LIMIT)
        except subprocess.TimeoutExpired:
            self.proc.kill()
            self.proc.wait()
            code = None
        self.reader.join()
        return code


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


def main():
    failures = []
    with tempfile.TemporaryDirectory() as directory:
        server = Server(sys.argv[1], directory)
        try:
            address = server.field("Listening for clients", "address")
            server_name = server.field("Overlay node started", "server_name")
            if not address or len(server_name) != 64:
                print(f"server did not start:\n{server.output()}")
                return 1
            port = address.rsplit(":", 1)[1]
            failures = asyncio.run(run(f"http://127.0.0.1:{port}", server_name))
        finally:
            code = server.stop()
        if code != 0:
            failures.append(f"exit code after SIGTERM: {code}")
        if "Every component has finished" not in server.output():
            failures.append("shutdown did not wait for every component")
    for f in failures:
        print("FAIL:", f)
    if failures:
        print(server.output())
        return 1
    print("nio client checks passed")
    return 0


if __name__ == "__main__":
    sys.exit(main())
