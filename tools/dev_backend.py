#!/usr/bin/python3
"""A development backend for velto-relay.

Serves the relay's control WebSocket on loopback, accepts one relay key, and
prints each statistics report as one readable line. Used by ./scripts/run.sh
(with --demo, which also runs a demo host/client pair through the relay), by
the end-to-end tests and by the load benchmark.

Control on standard input, one JSON object per line:
  {"send": {...}}                          send this message to every relay
  {"pair": {"attempt_id": "a1", "client_half": 7, "host_half": 9}}
                                           send an offer and then an answer
  {"withdraw": "a1"} / {"decline": "a1"}   drop an attempt
  {"close": 1000}                          close every relay connection
With --json, every event is printed to standard output as one JSON object per
line ({"event": "connected" | "rejected" | "message" | "disconnected", ...});
otherwise events are printed as readable lines.
"""

import argparse
import asyncio
import datetime
import hmac
import http
import json
import os
import socket
import struct
import sys
import threading
import urllib.parse

import websockets

VERSION_NOTE = "velto dev backend"


def now_ts():
    return datetime.datetime.now(datetime.timezone.utc).isoformat().replace("+00:00", "Z")


def message(action, data, attempt_id="", sender="dev-backend"):
    msg = {"action": action, "ts": now_ts(), "from": sender, "data": data}
    if attempt_id:
        msg["attempt_id"] = attempt_id
    return msg


def offer(attempt_id, client_half, candidates=1):
    cands = [{"addr": "127.0.0.1", "port": 50000 + i, "short_ttl": False} for i in range(candidates)]
    return message("offer", {"ufrag": "demo", "pwd": "demo-offer-secret", "cert_hash": "00",
                             "cid": client_half, "candidates": cands}, attempt_id, "client-demo")


def answer(attempt_id, host_half, candidates=1):
    cands = [{"addr": "127.0.0.1", "port": 51000 + i, "short_ttl": False} for i in range(candidates)]
    return message("answer", {"ufrag": "demo", "pwd": "demo-answer-secret", "cert_hash": "00",
                              "cid": host_half, "candidates": cands}, attempt_id, "host-demo")


def fmt_rate(bps):
    for unit, scale in (("Gbit/s", 1e9), ("Mbit/s", 1e6), ("kbit/s", 1e3)):
        if bps >= scale:
            return f"{bps / scale:.1f} {unit}"
    return f"{bps} bit/s"


def fmt_pct(v):
    return "n/a" if v is None else f"{v:.1f}%"


def stats_line(data):
    return (f"relay stats: active connections {data.get('active_connections')}, "
            f"client {fmt_rate(data.get('client_bits_per_second', 0))}, "
            f"host {fmt_rate(data.get('host_bits_per_second', 0))}, "
            f"cpu {fmt_pct(data.get('cpu_busy_percent'))}, "
            f"memory {fmt_pct(data.get('memory_percent'))}, "
            f"disk {fmt_pct(data.get('disk_used_percent'))}, "
            f"uptime {data.get('uptime_seconds')}s, version {data.get('version')}")


class Backend:
    def __init__(self, args):
        self.args = args
        self.key = args.key
        self.relays = set()
        self.connected = asyncio.Event()

    def emit(self, event, **fields):
        if self.args.json:
            print(json.dumps({"event": event, **fields}), flush=True)
            return
        if event == "message":
            msg = fields["message"]
            if msg.get("action") == "relay_stats":
                print(stats_line(msg.get("data") or {}), flush=True)
            else:
                print(f"from relay: {msg.get('action')}", flush=True)
        elif event == "connected":
            print(f"relay connected from {fields.get('peer')}", flush=True)
        elif event == "rejected":
            print(f"relay rejected: {fields.get('reason')}", flush=True)
        elif event == "disconnected":
            print(f"relay disconnected (code {fields.get('code')})", flush=True)
        elif event == "sent":
            msg = fields["message"]
            print(f"to relay: {msg.get('action')} attempt {msg.get('attempt_id', '')} "
                  f"cid half {(msg.get('data') or {}).get('cid', '')}", flush=True)
        else:
            print(f"{event}: {fields}", flush=True)

    def authorised(self, path, headers):
        query = urllib.parse.parse_qs(urllib.parse.urlsplit(path).query, keep_blank_values=True)
        token = (query.get("token") or [""])[0]
        bearer = headers.get("Authorization", "")
        want = "Bearer " + self.key
        return hmac.compare_digest(bearer.encode(), want.encode()) and \
            hmac.compare_digest(token.encode(), self.key.encode())

    async def process_request(self, path, headers):
        if self.args.reject or not self.authorised(path, headers):
            self.emit("rejected", reason="relay key not accepted", path=urllib.parse.urlsplit(path).path)
            return http.HTTPStatus.FORBIDDEN, [], b"relay key not accepted\n"
        return None

    async def handler(self, ws, path):
        self.relays.add(ws)
        self.emit("connected", peer=str(ws.remote_address[0]), path=urllib.parse.urlsplit(path).path,
                  query_keys=sorted(urllib.parse.parse_qs(urllib.parse.urlsplit(path).query,
                                                          keep_blank_values=True)))
        self.connected.set()
        try:
            async for raw in ws:
                if isinstance(raw, bytes):
                    continue
                try:
                    msg = json.loads(raw)
                except ValueError:
                    self.emit("bad_message", text=raw[:200])
                    continue
                self.emit("message", message=msg)
        except websockets.ConnectionClosed:
            pass
        finally:
            self.relays.discard(ws)
            if not self.relays:
                self.connected.clear()
            self.emit("disconnected", code=ws.close_code)

    async def send(self, msg):
        text = json.dumps(msg)
        for ws in list(self.relays):
            try:
                await ws.send(text)
            except websockets.ConnectionClosed:
                pass
        self.emit("sent", message=msg)

    async def command(self, cmd):
        if "send" in cmd:
            await self.send(cmd["send"])
        elif "pair" in cmd:
            p = cmd["pair"]
            await self.send(offer(p["attempt_id"], p["client_half"]))
            await self.send(answer(p["attempt_id"], p["host_half"]))
        elif "pairs" in cmd:
            # Bulk set-up for load tests: [[attempt_id, client_half, host_half], ...]
            for attempt_id, client_half, host_half in cmd["pairs"]:
                for msg in (offer(attempt_id, client_half), answer(attempt_id, host_half)):
                    for ws in list(self.relays):
                        await ws.send(json.dumps(msg))
            self.emit("pairs_sent", count=len(cmd["pairs"]))
        elif "withdraw" in cmd:
            await self.send(message("withdraw", {}, cmd["withdraw"]))
        elif "decline" in cmd:
            await self.send(message("decline", {}, cmd["decline"]))
        elif "close" in cmd:
            for ws in list(self.relays):
                await ws.close(code=int(cmd["close"]))

    async def read_commands(self):
        # A daemon thread reads standard input, whatever it is (a pipe, a
        # terminal, /dev/null), and hands each line to the event loop.
        loop = asyncio.get_running_loop()
        lines = asyncio.Queue()

        def pump():
            for line in sys.stdin:
                loop.call_soon_threadsafe(lines.put_nowait, line)
            loop.call_soon_threadsafe(lines.put_nowait, None)

        threading.Thread(target=pump, daemon=True).start()
        while True:
            line = await lines.get()
            if line is None:
                return
            line = line.strip()
            if not line:
                continue
            try:
                await self.command(json.loads(line))
            except (ValueError, KeyError, TypeError) as e:
                self.emit("bad_command", error=str(e))


# The demo pair: a host and a client that register with the relay the way the
# real peers do ("heyyy" with the CID, then a DTLS ClientHello carrying the CID
# in its connection_id extension) and then exchange connection-ID records.

def client_hello(cid):
    body = bytearray()
    body += struct.pack(">H", 0xFEFD) + os.urandom(32)  # version, random
    body += b"\x00"                                     # session id length
    body += b"\x00"                                     # cookie length
    body += struct.pack(">H", 2) + b"\xc0\x2b"          # cipher suites
    body += b"\x01\x00"                                 # compression methods
    ext = struct.pack(">HHB", 54, 9, 8) + struct.pack("<Q", cid)
    body += struct.pack(">H", len(ext)) + ext
    hs = struct.pack(">B", 1) + len(body).to_bytes(3, "big") + struct.pack(">H", 0) + \
        (0).to_bytes(3, "big") + len(body).to_bytes(3, "big") + body
    return struct.pack(">BHH", 22, 0xFEFD, 0) + (0).to_bytes(6, "big") + struct.pack(">H", len(hs)) + hs


def cid_record(cid, seq, payload):
    return struct.pack(">BHH", 25, 0xFEFD, 1) + seq.to_bytes(6, "big") + struct.pack("<Q", cid) + \
        struct.pack(">H", len(payload)) + payload


async def demo_pair(backend, relay_addr):
    await backend.connected.wait()
    client_half, host_half = 0x0000C11E, 0x00000405
    cid = (client_half << 32) | host_half
    await backend.command({"pair": {"attempt_id": "demo-attempt", "client_half": client_half,
                                    "host_half": host_half}})
    await asyncio.sleep(0.3)
    family = socket.AF_INET6 if ":" in relay_addr[0] else socket.AF_INET
    host = socket.socket(family, socket.SOCK_DGRAM)
    client = socket.socket(family, socket.SOCK_DGRAM)
    for s in (host, client):
        s.setblocking(False)
        s.connect(relay_addr)
    loop = asyncio.get_running_loop()

    async def recv(sock):
        try:
            return await asyncio.wait_for(loop.sock_recv(sock, 65535), 1.0)
        except asyncio.TimeoutError:
            return None

    host.send(b"heyyy" + struct.pack("<Q", cid))
    await asyncio.sleep(0.1)
    client.send(client_hello(cid))
    got = await recv(host)
    print(f"demo: host received the client's ClientHello ({len(got) if got else 0} bytes)"
          if got else "demo: the ClientHello did not arrive at the host", flush=True)
    seq = 1
    while True:
        client.send(cid_record(cid, seq, b"hello host " + str(seq).encode()))
        at_host = await recv(host)
        host.send(cid_record(cid, seq, b"hello client " + str(seq).encode()))
        at_client = await recv(client)
        print(f"demo: record {seq} forwarded client->host {'ok' if at_host else 'LOST'}, "
              f"host->client {'ok' if at_client else 'LOST'}", flush=True)
        seq += 1
        await asyncio.sleep(1.0)


async def main():
    ap = argparse.ArgumentParser(description=VERSION_NOTE)
    ap.add_argument("--listen", default="127.0.0.1:0", help="host:port to serve on (port 0 picks one)")
    ap.add_argument("--key", default=os.environ.get("VELTO_DEV_KEY", ""),
                    help="the relay key to accept (default: $VELTO_DEV_KEY)")
    ap.add_argument("--port-file", help="write the chosen port to this file")
    ap.add_argument("--json", action="store_true", help="print events as JSON lines")
    ap.add_argument("--reject", action="store_true", help="answer every upgrade with HTTP 403")
    ap.add_argument("--certfile", help="serve wss with this certificate chain")
    ap.add_argument("--keyfile", help="private key for --certfile")
    ap.add_argument("--demo", metavar="RELAY_UDP", help="run a demo host/client pair through this relay address")
    args = ap.parse_args()
    if not args.key and not args.reject:
        ap.error("--key (or VELTO_DEV_KEY) is required")

    backend = Backend(args)
    host, _, port = args.listen.rpartition(":")
    host = host.strip("[]")
    ssl_ctx = None
    if args.certfile:
        import ssl
        ssl_ctx = ssl.SSLContext(ssl.PROTOCOL_TLS_SERVER)
        ssl_ctx.load_cert_chain(args.certfile, args.keyfile)
    async with websockets.serve(backend.handler, host, int(port), process_request=backend.process_request,
                                ssl=ssl_ctx, max_size=64 << 20) as server:
        bound = server.sockets[0].getsockname()[1]
        scheme = "wss" if ssl_ctx else "ws"
        if args.port_file:
            with open(args.port_file + ".tmp", "w") as f:
                f.write(str(bound))
            os.replace(args.port_file + ".tmp", args.port_file)
        backend.emit("listening", port=bound, url=f"{scheme}://{host}:{bound}/relay")
        tasks = [asyncio.create_task(backend.read_commands())]
        if args.demo:
            rhost, _, rport = args.demo.rpartition(":")
            tasks.append(asyncio.create_task(demo_pair(backend, (rhost.strip("[]"), int(rport)))))
        await asyncio.Future()


if __name__ == "__main__":
    try:
        asyncio.run(main())
    except KeyboardInterrupt:
        pass
