#!/usr/bin/python3
"""Independent WebSocket peers for the goodws tests, on 127.0.0.1.

Starts three servers on ephemeral ports and prints one line
"READY ws=<port> raw=<port> wss=<port>" (wss=0 without --tls-dir):

- ws / wss: the `websockets` package's server. Every connection first gets a
  text message with the upgrade request as the server saw it (JSON: path and
  header pairs); what follows depends on the path (see `handler`).
  "/forbidden" and "/unauthorized" are refused with 403 and 401.
- raw: a plain asyncio server that answers the upgrade with malformed or
  unusual responses, chosen by path (see `raw_handler`).

Events the test waits for are printed as lines: "CLOSE_CODE <n>".
With --tls-dir DIR, a throwaway CA and a server certificate for localhost and
127.0.0.1 are made there with the openssl command, and DIR/ca.pem is the CA.
Runs until killed, or until its standard input closes.
"""

import asyncio
import http
import json
import os
import sys

sys.path.insert(0, os.path.join(os.path.dirname(os.path.abspath(__file__)), "..", "..", "support"))
from peers_common import accept_for, main, read_upgrade  # noqa: E402


def say(line):
    print(line, flush=True)


async def process_request(path, headers):
    if path.startswith("/forbidden"):
        return http.HTTPStatus.FORBIDDEN, [("Content-Type", "text/plain")], b"forbidden\n"
    if path.startswith("/unauthorized"):
        return http.HTTPStatus.UNAUTHORIZED, [], b""
    return None


async def handler(ws, path):
    await ws.send(json.dumps({"path": path, "headers": list(ws.request_headers.raw_items())}))
    route = path.split("?")[0]
    if route == "/echo":
        # Echoes text messages until the client closes.
        async for msg in ws:
            await ws.send(msg)
    elif route == "/ping":
        # Pings with a payload of its own; reports whether the pong matched.
        waiter = await ws.ping(b"abc123")
        try:
            await asyncio.wait_for(waiter, 5)
            await ws.send("pong-ok")
        except asyncio.TimeoutError:
            await ws.send("pong-missing")
        await ws.wait_closed()
    elif route == "/close":
        # Closes at once and reports the code of the client's answer.
        await ws.close(code=1000, reason="bye")
        say(f"CLOSE_CODE {ws.close_code}")
    elif route == "/mixed":
        # A fragmented text message, a binary message, then a plain one.
        await ws.send(["frag", "mented ", "text"])
        await ws.send(b"\x00binary")
        await ws.send([b"\x01", b"\x02"])
        await ws.send("after binary")
        await ws.wait_closed()
    else:
        await ws.close(code=4000, reason="unknown route")


async def raw_handler(reader, writer):
    request = await read_upgrade(reader, writer)
    if request is None:
        return
    path, _, key = request
    ok = "HTTP/1.1 101 Switching Protocols\r\nUpgrade: websocket\r\nConnection: Upgrade\r\n"
    if path == "/noaccept":
        writer.write((ok + "\r\n").encode())
    elif path == "/badaccept":
        writer.write((ok + "Sec-WebSocket-Accept: " + accept_for(key + "x") + "\r\n\r\n").encode())
    elif path == "/frame":
        # The 101 and a first frame in one segment.
        frame = b"\x81\x0bfirst frame"
        writer.write((ok + "Sec-WebSocket-Accept: " + accept_for(key) + "\r\n\r\n").encode() + frame)
    elif path == "/garbage":
        writer.write(b"SSH-2.0-not-http\r\n\r\n")
    elif path == "/silent":
        await reader.read()  # says nothing until the client gives up
    try:
        await writer.drain()
        await asyncio.wait_for(reader.read(), 10)
    except Exception:
        pass
    writer.close()


if __name__ == "__main__":
    main(handler, raw_handler, "goodws test CA",
         process_request=process_request, ping_interval=None, close_timeout=5)
