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

import argparse
import asyncio
import base64
import hashlib
import http
import json
import os
import ssl
import subprocess
import sys

import websockets

GUID = "258EAFA5-E914-47DA-95CA-C5AB0DC85B11"


def say(line):
    print(line, flush=True)


def make_certs(directory):
    def run(*args):
        subprocess.run(["openssl", *args], check=True, cwd=directory,
                       stdout=subprocess.DEVNULL, stderr=subprocess.DEVNULL)

    ec = ["-newkey", "ec", "-pkeyopt", "ec_paramgen_curve:prime256v1", "-nodes"]
    run("req", "-x509", *ec, "-keyout", "ca.key", "-out", "ca.pem", "-days", "1",
        "-subj", "/CN=goodws test CA",
        "-addext", "basicConstraints=critical,CA:TRUE",
        "-addext", "keyUsage=critical,keyCertSign,cRLSign")
    run("req", *ec, "-keyout", "server.key", "-out", "server.csr", "-subj", "/CN=localhost")
    with open(os.path.join(directory, "ext.cnf"), "w") as f:
        f.write("subjectAltName=DNS:localhost,IP:127.0.0.1\n"
                "extendedKeyUsage=serverAuth\n")
    run("x509", "-req", "-in", "server.csr", "-CA", "ca.pem", "-CAkey", "ca.key",
        "-CAcreateserial", "-out", "server.pem", "-days", "1", "-extfile", "ext.cnf")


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


def accept_for(key):
    return base64.b64encode(hashlib.sha1((key + GUID).encode()).digest()).decode()


async def raw_handler(reader, writer):
    try:
        head = await asyncio.wait_for(reader.readuntil(b"\r\n\r\n"), 10)
    except Exception:
        writer.close()
        return
    lines = head.decode("latin-1").split("\r\n")
    path = lines[0].split(" ")[1]
    key = ""
    for line in lines[1:]:
        name, _, value = line.partition(":")
        if name.strip().lower() == "sec-websocket-key":
            key = value.strip()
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


async def main():
    parser = argparse.ArgumentParser()
    parser.add_argument("--tls-dir")
    args = parser.parse_args()

    common = dict(process_request=process_request, ping_interval=None, close_timeout=5)
    ws_server = await websockets.serve(handler, "127.0.0.1", 0, **common)
    raw_server = await asyncio.start_server(raw_handler, "127.0.0.1", 0)
    wss_port = 0
    if args.tls_dir:
        make_certs(args.tls_dir)
        ctx = ssl.create_default_context(ssl.Purpose.CLIENT_AUTH)
        ctx.load_cert_chain(os.path.join(args.tls_dir, "server.pem"),
                            os.path.join(args.tls_dir, "server.key"))
        wss_server = await websockets.serve(handler, "127.0.0.1", 0, ssl=ctx, **common)
        wss_port = wss_server.sockets[0].getsockname()[1]
    ws_port = ws_server.sockets[0].getsockname()[1]
    raw_port = raw_server.sockets[0].getsockname()[1]
    say(f"READY ws={ws_port} raw={raw_port} wss={wss_port}")

    # Ends with the test process: its end of our standard input closes.
    loop = asyncio.get_running_loop()
    await loop.run_in_executor(None, sys.stdin.read)


if __name__ == "__main__":
    asyncio.run(main())
