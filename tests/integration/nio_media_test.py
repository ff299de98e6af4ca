"""Drives two korvalin-demo-yggdrasil processes, B linked to A by -peer,
with matrix-nio: uploads and downloads on A, then B's client downloads and
gets a thumbnail of A's media (B fetches it from A over the overlay), and
ten concurrent downloads on B of one file of A make one fetch.

Usage: nio_media_test.py <path to korvalin-demo-yggdrasil>"""
import asyncio
import io
import os
import struct
import sys
import tempfile
import urllib.error
import urllib.request
import zlib

import harness
from harness import PASSWORD, Failed
from nio import AsyncClient, DownloadResponse, RegisterResponse, ThumbnailResponse, UploadResponse
from nio.api import ResizingMethod


class Node(harness.Node):
    """A demo node whose log lines about one media ID can be counted."""

    def count(self, message, media_id):
        with self.cond:
            return sum(1 for l in self.lines if l and f'msg="{message}"' in l and f"MediaID={media_id}" in l)


def png(width, height):
    """An RGB PNG of a gradient."""
    raw = b"".join(b"\x00" + b"".join(bytes((x * 255 // width, y * 255 // height, 128)) for x in range(width))
                   for y in range(height))

    def chunk(kind, data):
        return struct.pack(">I", len(data)) + kind + data + struct.pack(">I", zlib.crc32(kind + data))

    header = struct.pack(">IIBBBBB", width, height, 8, 2, 0, 0, 0)
    return b"\x89PNG\r\n\x1a\n" + chunk(b"IHDR", header) + chunk(b"IDAT", zlib.compress(raw)) + chunk(b"IEND", b"")


def jpeg_size(data):
    """(width, height) from a JPEG's frame header, or None."""
    i = 2
    while i + 9 < len(data):
        if data[i] != 0xFF:
            return None
        marker = data[i + 1]
        length = struct.unpack(">H", data[i + 2:i + 4])[0]
        if marker in (0xC0, 0xC1, 0xC2):
            h, w = struct.unpack(">HH", data[i + 5:i + 9])
            return w, h
        i += 2 + length
    return None


def plain_request(method, url):
    """(status, headers, body) of a request without a client library."""
    req = urllib.request.Request(url, method=method)
    try:
        with urllib.request.urlopen(req, timeout=30) as res:
            return res.status, res.headers, res.read()
    except urllib.error.HTTPError as e:
        return e.code, e.headers, e.read()


async def login(base_url, name):
    c = AsyncClient(base_url, name)
    r = await c.register(name, PASSWORD, "nio")
    return c, r


async def run(url_a, name_a, url_b, a, b):
    failures = []

    def check(cond, what):
        if not cond:
            failures.append(what)

    alice, r = await login(url_a, "alice")
    check(isinstance(r, RegisterResponse), f"register on A: {r}")
    bob, r = await login(url_b, "bob")
    check(isinstance(r, RegisterResponse), f"register on B: {r}")
    if failures:
        await alice.close()
        await bob.close()
        return failures

    # Upload and download on A.
    text = "hello from A, \u00e9t\u00e9\n".encode() * 1000
    r, _ = await alice.upload(io.BytesIO(text), content_type="text/plain", filename="notes-\u00e9t\u00e9.txt",
                              filesize=len(text))
    check(isinstance(r, UploadResponse), f"upload: {r}")
    text_uri = getattr(r, "content_uri", "")
    check(text_uri.startswith(f"mxc://{name_a}/"), f"content_uri: {text_uri}")
    text_id = text_uri.rsplit("/", 1)[-1]
    r = await alice.download(server_name=name_a, media_id=text_id)
    check(isinstance(r, DownloadResponse) and r.body == text, f"download on A: {r}")
    check(getattr(r, "content_type", "") == "text/plain", f"content type on A: {getattr(r, 'content_type', '')}")
    check(getattr(r, "filename", None) == "notes-\u00e9t\u00e9.txt", f"file name on A: {getattr(r, 'filename', None)}")

    # Media answers tell browsers not to guess a type; OPTIONS is only the
    # CORS preflight, without the file.
    download_url = f"{url_a}/_matrix/media/r0/download/{name_a}/{text_id}"
    status, headers, body = plain_request("GET", download_url)
    check(status == 200 and headers.get("X-Content-Type-Options") == "nosniff",
          f"nosniff on a download: {status} {dict(headers)}")
    status, headers, body = plain_request("OPTIONS", download_url)
    check(status == 200 and body == b"" and headers.get("Access-Control-Allow-Origin") == "*",
          f"preflight of a download: {status} {dict(headers)} {len(body)} bytes")

    image = png(64, 48)
    r, _ = await alice.upload(io.BytesIO(image), content_type="image/png", filename="pic.png", filesize=len(image))
    check(isinstance(r, UploadResponse), f"upload image: {r}")
    image_id = getattr(r, "content_uri", "").rsplit("/", 1)[-1]

    # B's client gets A's media: B fetches them from A over the overlay.
    r = await bob.download(server_name=name_a, media_id=text_id)
    check(isinstance(r, DownloadResponse) and r.body == text, f"download on B: {r}")
    r = await bob.thumbnail(name_a, image_id, 32, 32, ResizingMethod.crop)
    check(isinstance(r, ThumbnailResponse), f"thumbnail on B: {r}")
    if isinstance(r, ThumbnailResponse):
        check(r.content_type == "image/jpeg", f"thumbnail type: {r.content_type}")
        check(jpeg_size(r.body) == (32, 32), f"thumbnail size: {jpeg_size(r.body)}")
    r = await bob.download(server_name=name_a, media_id=image_id)
    check(isinstance(r, DownloadResponse) and r.body == image, f"image on B: {r}")

    # Ten at once of a file B has not seen: one fetch, ten answers.
    payload = bytes(range(256)) * 4096
    r, _ = await alice.upload(io.BytesIO(payload), content_type="application/octet-stream", filesize=len(payload))
    burst_id = getattr(r, "content_uri", "").rsplit("/", 1)[-1]
    results = await asyncio.gather(*[bob.download(server_name=name_a, media_id=burst_id) for _ in range(10)])
    for r in results:
        check(isinstance(r, DownloadResponse) and r.body == payload, f"burst download: {r}")
    check(b.count("Fetching remote file", burst_id) == 1,
          f"fetches by B: {b.count('Fetching remote file', burst_id)}")
    check(a.count("Responding with file", burst_id) == 1,
          f"answers by A: {a.count('Responding with file', burst_id)}")

    # A does not fetch what only it has; an unknown ID of A is not found.
    r = await bob.download(server_name=name_a, media_id="unknownmedia")
    check(not isinstance(r, DownloadResponse), f"unknown media: {r}")
    await alice.close()
    await bob.close()
    return failures


def main():
    failures = []
    binary = os.path.abspath(sys.argv[1])
    # Each node in a directory of its own, media store included.
    with tempfile.TemporaryDirectory() as dir_a, tempfile.TemporaryDirectory() as dir_b:
        a = b = None
        try:
            a = Node(binary, dir_a, "a")
            b = Node(binary, dir_b, "b", a.link)
            failures = asyncio.run(run(a.url, a.server_name, b.url, a, b))
        except Failed as e:
            print(f"nodes did not start: {e}")
            return 1
        finally:
            for n in (b, a):
                if n is not None:
                    code = n.stop()
                    if code != 0:
                        failures.append(f"exit code after SIGTERM: {code}")
    for f in failures:
        print("FAIL:", f)
    if failures:
        print(a.output() if a else "")
        print(b.output() if b else "")
        return 1
    print("nio media checks passed")
    return 0


if __name__ == "__main__":
    sys.exit(main())
