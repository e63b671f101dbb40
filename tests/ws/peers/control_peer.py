#!/usr/bin/python3
"""Backend stand-ins for the control connection tests, on 127.0.0.1.

Starts three servers on ephemeral ports and prints one line
"READY ws=<port> raw=<port> wss=<port>" (wss=0 without --tls-dir):

- ws / wss: the `websockets` package's server; what a connection gets
  depends on the request path (see `action_for` and `handler`).
- raw: a hand-written server for what `websockets` will not do: "/nopong"
  completes the upgrade and then never answers a ping, "/silent" never
  answers the upgrade at all.

Every line the tests wait for starts with the connection's token (the
"token" query parameter), so that tests sharing this process never read each
other's lines: "<token> <WHAT> <details>". Times are CLOCK_MONOTONIC
nanoseconds, the clock the tests read too.

  REQUEST <json>          an upgrade request: path with query, header pairs, t
  OPEN <t>                a connection was accepted
  CLOSING <t>             the server is about to close it
  CLOSED <t> <code>       it ended; code is the client's close code (1006: none)
  RECEIVED <attempt_id>   /record got a message
  PONG_OK, PONG_MISSING   /ping's ping was (not) answered
  FLOOD_SENT              /flood/N has sent its N messages
  RAW_PING <payload> <t>  /nopong got a ping

With --tls-dir DIR, a throwaway CA and a server certificate for localhost and
127.0.0.1 are made there with the openssl command; DIR/ca.pem is the CA.
Runs until killed, or until its standard input closes.
"""

import asyncio
import collections
import http
import json
import os
import sys
import time
import urllib.parse

import websockets

sys.path.insert(0, os.path.join(os.path.dirname(os.path.abspath(__file__)), "..", "..", "support"))
from peers_common import accept_for, main, read_upgrade  # noqa: E402

# Dials so far per (token, path): the index picks the action of a "/seq/" path.
dials = collections.Counter()


def say(token, *words):
    print(token, *words, flush=True)


def now():
    return time.monotonic_ns()


def token_of(path):
    query = urllib.parse.urlsplit(path).query
    return urllib.parse.parse_qs(query).get("token", ["-"])[0]


def action_for(route, index):
    """What connection number `index` (from 0) on `route` gets.

    "/seq/a,b,c": connection i gets item i (the last one repeats): a number
    is an HTTP status to refuse the upgrade with, "c<ms>" accepts and closes
    after ms milliseconds, "h" accepts and holds until the client closes.
    Other paths name one behaviour for every connection.
    """
    fixed = {"/hold": "h", "/close": "c0", "/forbidden": "403", "/unauthorized": "401"}
    if route in fixed:
        return fixed[route]
    if route.startswith("/seq/"):
        items = route[len("/seq/"):].split(",")
        return items[min(index, len(items) - 1)]
    return route  # handled by name in `handler`


class Protocol(websockets.WebSocketServerProtocol):
    async def process_request(self, path, request_headers):
        self.token = token_of(path)
        self.route = urllib.parse.urlsplit(path).path
        index = dials[(self.token, self.route)]
        dials[(self.token, self.route)] += 1
        info = {"path": path, "headers": list(request_headers.raw_items()), "t": now()}
        say(self.token, "REQUEST", json.dumps(info))
        self.action = action_for(self.route, index)
        if self.action.isdigit():
            return http.HTTPStatus(int(self.action)), [("Content-Type", "text/plain")], b"no\n"
        return None


def message(action, data, **fields):
    return json.dumps({"action": action, **fields, "data": data})


async def handler(ws, path):
    token, action = ws.token, ws.action
    say(token, "OPEN", now())
    try:
        if action.startswith("c"):
            await asyncio.sleep(int(action[1:]) / 1000)
            say(token, "CLOSING", now())
            await ws.close(code=1000, reason="bye")
        elif action == "/record":
            async for text in ws:
                attempt = json.loads(text).get("attempt_id", "")
                say(token, "RECEIVED", attempt)
                if attempt == "close-me":
                    say(token, "CLOSING", now())
                    await ws.close(code=1000, reason="as asked")
        elif action == "/ping":
            waiter = await ws.ping(b"abc123")
            try:
                await asyncio.wait_for(waiter, 5)
                say(token, "PONG_OK")
            except asyncio.TimeoutError:
                say(token, "PONG_MISSING")
        elif action == "/messages":
            await ws.send("not json")
            await ws.send(message("sync", {}))  # no "ts": stamped on receipt
            offer = {"ufrag": "uf-1", "pwd": "s3cr3t-pwd", "cert_hash": "h", "cid": 7,
                     "candidates": [{"addr": "192.0.2.1", "port": 5000, "short_ttl": False}]}
            await ws.send(message("offer", offer, ts="2026-03-01T12:00:03Z", attempt_id="a1"))
        elif action.startswith("/flood/"):
            for i in range(int(action[len("/flood/"):])):
                await ws.send(message("sync", {}, attempt_id=f"f{i}"))
            say(token, "FLOOD_SENT")
        await ws.wait_closed()
    except websockets.ConnectionClosed:
        pass
    finally:
        say(token, "CLOSED", now(), ws.close_code if ws.close_code is not None else 1006)


async def raw_handler(reader, writer):
    request = await read_upgrade(reader, writer)
    if request is None:
        return
    path, headers, key = request
    token = token_of(path)
    say(token, "REQUEST", json.dumps({"path": path, "headers": headers, "t": now()}))
    route = urllib.parse.urlsplit(path).path
    code = 1006
    try:
        if route == "/nopong":
            writer.write(("HTTP/1.1 101 Switching Protocols\r\nUpgrade: websocket\r\n"
                          "Connection: Upgrade\r\nSec-WebSocket-Accept: " + accept_for(key) +
                          "\r\n\r\n").encode())
            await writer.drain()
            say(token, "OPEN", now())
            while True:
                b0, b1 = await reader.readexactly(2)
                n = b1 & 0x7F
                if n == 126:
                    n = int.from_bytes(await reader.readexactly(2), "big")
                elif n == 127:
                    n = int.from_bytes(await reader.readexactly(8), "big")
                mask = await reader.readexactly(4) if b1 & 0x80 else b"\0\0\0\0"
                payload = bytes(b ^ mask[i % 4] for i, b in enumerate(await reader.readexactly(n)))
                opcode = b0 & 0x0F
                if opcode == 0x9:
                    say(token, "RAW_PING", payload.decode("latin-1"), now())
                elif opcode == 0x8:
                    code = int.from_bytes(payload[:2], "big") if len(payload) >= 2 else 1005
                    break
        else:  # "/silent": says nothing until the client gives up
            await reader.read()
    except (asyncio.IncompleteReadError, ConnectionError):
        pass
    say(token, "CLOSED", now(), code)
    writer.close()


if __name__ == "__main__":
    # No pings of the server's own; pings from the client are answered.
    main(handler, raw_handler, "control test CA",
         create_protocol=Protocol, ping_interval=None, close_timeout=2)
