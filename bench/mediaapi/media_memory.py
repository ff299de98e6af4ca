#!/usr/bin/env python3
"""Resident memory of the real node while large images are thumbnailed.

Starts korvalin-demo-yggdrasil (tcmalloc linked, its own media settings),
registers a user, then uploads 10 distinct 40-megapixel PNGs (8000x5000,
105-155 KB each) at once and asks for a 96x96 crop thumbnail of each, all at
once. VmRSS is read from /proc/PID/status every 100 ms, from before the first
upload until a minute after the last thumbnail answer.

    bench/mediaapi/media_memory.py            (from the checkout, after a build)

BUILD_DIR (default build) or DEMO (the binary) choose the node; SETTLE seconds
of sampling after the last answer (default 60); IMAGES (default 10). Working
folders go under KORVALIN_BENCH_DIR, else ./bench-work.

Goal: peak <= idle + 300 MB, and within idle + 50 MB a minute later.
"""

import json
import os
import shutil
import socket
import struct
import subprocess
import sys
import tempfile
import threading
import time
import urllib.error
import urllib.request
import zlib

ROOT = os.path.abspath(os.path.join(os.path.dirname(__file__), "..", ".."))
BUILD_DIR = os.environ.get("BUILD_DIR", "build")
DEMO = os.environ.get(
    "DEMO", os.path.join(ROOT, BUILD_DIR, "cmd", "korvalin-demo-yggdrasil", "korvalin-demo-yggdrasil"))
SETTLE = float(os.environ.get("SETTLE", "60"))
IMAGES = int(os.environ.get("IMAGES", "10"))
WIDTH, HEIGHT = 8000, 5000
MB = 1 << 20


def png(seed):
    """An RGB PNG of WIDTH x HEIGHT: a plain field with a few stripes, so
    that 120 MB of pixels compress to about 130 KB, each seed its own."""
    rnd = (seed * 2654435761) & 0xFFFFFFFF

    def next_byte():
        nonlocal rnd
        rnd = (rnd * 1103515245 + 12345) & 0x7FFFFFFF
        return rnd >> 16 & 0xFF

    field = bytes((next_byte(), next_byte(), next_byte()))
    plain = b"\x00" + field * WIDTH
    stripes = {}
    for _ in range(24):
        y = next_byte() * HEIGHT // 256 + next_byte()
        colour = bytes((next_byte(), next_byte(), next_byte()))
        x0 = next_byte() * WIDTH // 256
        stripes[y] = b"\x00" + field * x0 + colour * (WIDTH - x0)
    z = zlib.compressobj(9)
    out = []
    for y in range(HEIGHT):
        out.append(z.compress(stripes.get(y, plain)))
    out.append(z.flush())
    data = b"".join(out)

    def chunk(kind, body):
        return struct.pack(">I", len(body)) + kind + body + struct.pack(">I", zlib.crc32(kind + body))

    header = struct.pack(">IIBBBBB", WIDTH, HEIGHT, 8, 2, 0, 0, 0)
    return b"\x89PNG\r\n\x1a\n" + chunk(b"IHDR", header) + chunk(b"IDAT", data) + chunk(b"IEND", b"")


def free_port():
    with socket.socket() as s:
        s.bind(("127.0.0.1", 0))
        return s.getsockname()[1]


def request(method, url, body=None, headers=None, timeout=600):
    req = urllib.request.Request(url, data=body, method=method, headers=headers or {})
    with urllib.request.urlopen(req, timeout=timeout) as res:
        return res.status, res.read()


def rss_mb(pid):
    with open(f"/proc/{pid}/status") as f:
        for line in f:
            if line.startswith("VmRSS:"):
                return int(line.split()[1]) / 1024
    return 0.0


def load():
    with open("/proc/loadavg") as f:
        return " ".join(f.read().split()[:3])


class Sampler(threading.Thread):
    def __init__(self, pid):
        super().__init__(daemon=True)
        self.pid, self.samples, self.stop = pid, [], threading.Event()

    def run(self):
        start = time.monotonic()
        while not self.stop.is_set():
            self.samples.append((time.monotonic() - start, rss_mb(self.pid)))
            self.stop.wait(0.1)


def main():
    if not os.access(DEMO, os.X_OK):
        sys.exit(f"missing {DEMO}: build first")
    base = os.environ.get("KORVALIN_BENCH_DIR", os.path.join(ROOT, "bench-work"))
    os.makedirs(base, exist_ok=True)
    work = tempfile.mkdtemp(prefix="media-memory-", dir=base)
    print(f"== {time.strftime('%Y-%m-%dT%H:%M:%SZ', time.gmtime())}, {os.cpu_count()} cores, {DEMO}")
    t = time.monotonic()
    images = [png(i + 1) for i in range(IMAGES)]
    sizes = ", ".join(f"{len(p) / 1000:.0f}" for p in images)
    print(f"   {IMAGES} PNGs of {WIDTH}x{HEIGHT} made in {time.monotonic() - t:.1f} s: {sizes} KB")

    port = free_port()
    log = open(os.path.join(work, "node.log"), "w")
    node = subprocess.Popen([DEMO, "-name", "bench", "-port", str(port)], cwd=work, stdout=log, stderr=log)
    try:
        url = f"http://127.0.0.1:{port}"
        for _ in range(600):
            try:
                if request("GET", url + "/_matrix/client/versions", timeout=2)[0] == 200:
                    break
            except (urllib.error.URLError, ConnectionError, socket.timeout):
                pass
            if node.poll() is not None:
                sys.exit(f"the node stopped: see {work}/node.log")
            time.sleep(0.1)
        body = json.dumps({"username": "bench", "password": "bench-password", "auth": {"type": "m.login.dummy"}})
        _, res = request("POST", url + "/_matrix/client/r0/register", body.encode(),
                         {"Content-Type": "application/json"})
        token = json.loads(res)["access_token"]
        time.sleep(2)

        sampler = Sampler(node.pid)
        sampler.start()
        time.sleep(1)
        idle = max(r for _, r in sampler.samples)

        uris, errors = [None] * IMAGES, []

        def upload(i):
            try:
                _, res = request("POST", url + f"/_matrix/media/r0/upload?filename=big{i}.png", images[i],
                                 {"Authorization": f"Bearer {token}", "Content-Type": "image/png"})
                uris[i] = json.loads(res)["content_uri"][len("mxc://"):]
            except Exception as e:  # noqa: BLE001 (reported below)
                errors.append(f"upload {i}: {e}")

        thumbs = [None] * IMAGES

        def thumbnail(i):
            try:
                status, res = request("GET", url + f"/_matrix/media/r0/thumbnail/{uris[i]}?width=96&height=96"
                                      "&method=crop")
                thumbs[i] = (status, len(res), res[:3] == b"\xff\xd8\xff")
            except Exception as e:  # noqa: BLE001
                errors.append(f"thumbnail {i}: {e}")

        began = time.monotonic()
        for fn in (upload, thumbnail):
            threads = [threading.Thread(target=fn, args=(i,)) for i in range(IMAGES)]
            for th in threads:
                th.start()
            for th in threads:
                th.join()
            if errors:
                sys.exit("; ".join(errors))
        answered = time.monotonic() - began
        if not all(s == 200 for s, _, _ in thumbs):
            sys.exit(f"not every thumbnail request was answered 200: {thumbs}")
        time.sleep(SETTLE)
        sampler.stop.set()
        sampler.join()
        final = sampler.samples[-1][1]
        peak_at, peak = max(sampler.samples, key=lambda s: s[1])
        print(f"   uploads and thumbnails answered in {answered:.1f} s (load {load()})")
        # With the generator limit reached a request is served the whole file.
        made = sum(1 for _, _, jpeg in thumbs if jpeg)
        print(f"   answers: {made} JPEG thumbnails, {IMAGES - made} whole files "
              f"({', '.join(f'{n} B' for _, n, _ in thumbs)})")
        print(f"idle {idle:.0f} MB, peak {peak:.0f} MB (+{peak - idle:.0f} MB at {peak_at:.1f} s), "
              f"{SETTLE:.0f} s after the last answer {final:.0f} MB (+{final - idle:.0f} MB)")
        ok = peak - idle <= 300 and final - idle <= 50
        print(f"goal (peak <= idle + 300 MB, then <= idle + 50 MB): {'met' if ok else 'NOT met'}")
        with open(os.path.join(work, "rss.tsv"), "w") as f:
            f.writelines(f"{s:.1f}\t{r:.1f}\n" for s, r in sampler.samples)
    finally:
        node.terminate()
        try:
            node.wait(30)
        except subprocess.TimeoutExpired:
            node.kill()
        log.close()
    if os.environ.get("KEEP") != "1":
        shutil.rmtree(work, ignore_errors=True)
    else:
        print(f"   kept {work}")


if __name__ == "__main__":
    main()
