"""What the Python test peers share: a throwaway CA and server certificate,
the raw server's reading of an upgrade request, and the start-up that serves
ws, raw and wss on 127.0.0.1 and prints "READY ws=<port> raw=<port> wss=<port>".

A peer script imports it after putting this folder on sys.path.
"""

import argparse
import asyncio
import base64
import hashlib
import os
import ssl
import subprocess
import sys

import websockets

GUID = "258EAFA5-E914-47DA-95CA-C5AB0DC85B11"


def accept_for(key):
    """The Sec-WebSocket-Accept value that answers key."""
    return base64.b64encode(hashlib.sha1((key + GUID).encode()).digest()).decode()


def make_certs(directory, ca_name):
    """Makes a CA (ca.pem, named ca_name) and a server certificate for
    localhost and 127.0.0.1 signed by it (server.pem, server.key) in directory,
    with the openssl command."""
    def run(*args):
        subprocess.run(["openssl", *args], check=True, cwd=directory,
                       stdout=subprocess.DEVNULL, stderr=subprocess.DEVNULL)

    ec = ["-newkey", "ec", "-pkeyopt", "ec_paramgen_curve:prime256v1", "-nodes"]
    run("req", "-x509", *ec, "-keyout", "ca.key", "-out", "ca.pem", "-days", "1",
        "-subj", "/CN=" + ca_name,
        "-addext", "basicConstraints=critical,CA:TRUE",
        "-addext", "keyUsage=critical,keyCertSign,cRLSign")
    run("req", *ec, "-keyout", "server.key", "-out", "server.csr", "-subj", "/CN=localhost")
    with open(os.path.join(directory, "ext.cnf"), "w") as f:
        f.write("subjectAltName=DNS:localhost,IP:127.0.0.1\nextendedKeyUsage=serverAuth\n")
    run("x509", "-req", "-in", "server.csr", "-CA", "ca.pem", "-CAkey", "ca.key",
        "-CAcreateserial", "-out", "server.pem", "-days", "1", "-extfile", "ext.cnf")


async def read_upgrade(reader, writer):
    """Reads a request head: (path, [[name, value], ...], Sec-WebSocket-Key or "").
    None, with the connection closed, when no complete head comes within 10 s."""
    try:
        head = await asyncio.wait_for(reader.readuntil(b"\r\n\r\n"), 10)
    except Exception:
        writer.close()
        return None
    lines = head.decode("latin-1").split("\r\n")
    path = lines[0].split(" ")[1]
    headers = []
    key = ""
    for line in lines[1:]:
        if not line:
            continue
        name, _, value = line.partition(":")
        headers.append([name.strip(), value.strip()])
        if name.strip().lower() == "sec-websocket-key":
            key = value.strip()
    return path, headers, key


async def serve(handler, raw_handler, tls_dir, ca_name, **options):
    """Serves handler (the `websockets` server, with options) on ws and, with
    tls_dir, on wss; raw_handler (an asyncio stream server) on raw. Prints the
    READY line, then runs until standard input closes: the test process holds
    its other end."""
    ws_server = await websockets.serve(handler, "127.0.0.1", 0, **options)
    raw_server = await asyncio.start_server(raw_handler, "127.0.0.1", 0)
    wss_port = 0
    if tls_dir:
        make_certs(tls_dir, ca_name)
        ctx = ssl.create_default_context(ssl.Purpose.CLIENT_AUTH)
        ctx.load_cert_chain(os.path.join(tls_dir, "server.pem"),
                            os.path.join(tls_dir, "server.key"))
        wss_server = await websockets.serve(handler, "127.0.0.1", 0, ssl=ctx, **options)
        wss_port = wss_server.sockets[0].getsockname()[1]
    ws_port = ws_server.sockets[0].getsockname()[1]
    raw_port = raw_server.sockets[0].getsockname()[1]
    print(f"READY ws={ws_port} raw={raw_port} wss={wss_port}", flush=True)
    await asyncio.get_running_loop().run_in_executor(None, sys.stdin.read)


def main(handler, raw_handler, ca_name, **options):
    """Runs serve() with the --tls-dir DIR of the command line."""
    parser = argparse.ArgumentParser()
    parser.add_argument("--tls-dir")
    args = parser.parse_args()
    asyncio.run(serve(handler, raw_handler, args.tls_dir, ca_name, **options))
