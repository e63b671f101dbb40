"""Fixtures for the end-to-end tests: the development backend and the relay
binary as child processes, and UDP peers speaking the relay's datagrams."""

import json
import os
import queue
import secrets
import signal
import socket
import struct
import subprocess
import sys
import tempfile
import threading
import time

import pytest

SOURCE_DIR = os.environ.get("VELTO_SOURCE_DIR", os.path.join(os.path.dirname(__file__), "..", ".."))
BINARY_DIR = os.environ.get("VELTO_BINARY_DIR", os.path.join(SOURCE_DIR, "build"))
RELAY = os.path.join(BINARY_DIR, "velto-relay")
BACKEND = os.path.join(SOURCE_DIR, "tools", "dev_backend.py")

sys.path.insert(0, os.path.join(SOURCE_DIR, "tools"))
import dev_backend  # noqa: E402  (ClientHello and record builders)


def wait_for(pred, timeout, what):
    deadline = time.monotonic() + timeout
    while time.monotonic() < deadline:
        got = pred()
        if got:
            return got
        time.sleep(0.02)
    raise AssertionError(f"timed out after {timeout}s waiting for {what}")


class Backend:
    """tools/dev_backend.py with --json: events are collected, commands sent."""

    def __init__(self, key, reject=False):
        self.dir = tempfile.mkdtemp()
        port_file = os.path.join(self.dir, "port")
        args = [sys.executable, BACKEND, "--json", "--key", key, "--port-file", port_file]
        if reject:
            args.append("--reject")
        self.proc = subprocess.Popen(args, stdin=subprocess.PIPE, stdout=subprocess.PIPE,
                                     stderr=subprocess.DEVNULL, text=True)
        self.events = []
        self.lock = threading.Lock()
        threading.Thread(target=self._read, daemon=True).start()
        wait_for(lambda: os.path.exists(port_file), 10, "the backend's port")
        with open(port_file) as f:
            self.port = int(f.read())
        self.url = f"ws://127.0.0.1:{self.port}/relay"

    def _read(self):
        for line in self.proc.stdout:
            try:
                ev = json.loads(line)
            except ValueError:
                continue
            with self.lock:
                self.events.append(ev)

    def find(self, kind, pred=lambda e: True):
        with self.lock:
            return [e for e in self.events if e.get("event") == kind and pred(e)]

    def wait(self, kind, pred=lambda e: True, timeout=10, count=1):
        return wait_for(lambda: (lambda r: r if len(r) >= count else None)(self.find(kind, pred)),
                        timeout, f"backend event {kind}")

    def command(self, cmd):
        self.proc.stdin.write(json.dumps(cmd) + "\n")
        self.proc.stdin.flush()

    def stop(self):
        self.proc.kill()
        self.proc.wait(5)


class Relay:
    def __init__(self, key, ws_host, udp_port, level="debug"):
        self.out = tempfile.NamedTemporaryFile(prefix="relay-out-", delete=False)
        self.err = tempfile.NamedTemporaryFile(prefix="relay-err-", delete=False)
        self.key = key
        self.port = udp_port
        self.proc = subprocess.Popen(
            [RELAY, f"-key={key}", f"-ws-host={ws_host}", f"-udp-port={udp_port}", f"-log-level={level}"],
            stdout=self.out, stderr=self.err)
        self.wait_log("relay starting")

    def stdout(self):
        with open(self.out.name, errors="replace") as f:
            return f.read()

    def stderr(self):
        with open(self.err.name, errors="replace") as f:
            return f.read()

    def lines(self, msg):
        quoted = f'msg="{msg}"' if (" " in msg or "=" in msg) else f"msg={msg}"
        return [l for l in self.stdout().splitlines() if quoted in l]

    def wait_log(self, msg, timeout=10, count=1):
        return wait_for(lambda: (lambda r: r if len(r) >= count else None)(self.lines(msg)),
                        timeout, f"relay log {msg!r}\n--- stdout:\n{self.stdout()}\n--- stderr:\n{self.stderr()}")

    def stop(self, sig=signal.SIGTERM, timeout=5):
        if self.proc.poll() is None:
            self.proc.send_signal(sig)
        try:
            return self.proc.wait(timeout)
        except subprocess.TimeoutExpired:
            self.proc.kill()
            self.proc.wait(5)
            raise

    def kill(self):
        if self.proc.poll() is None:
            self.proc.kill()
            self.proc.wait(5)
        for f in (self.out, self.err):
            os.unlink(f.name)


def free_udp_port():
    s = socket.socket(socket.AF_INET6, socket.SOCK_DGRAM)
    s.setsockopt(socket.IPPROTO_IPV6, socket.IPV6_V6ONLY, 0)
    s.bind(("::", 0))
    port = s.getsockname()[1]
    s.close()
    return port


class Peer:
    """A host or client UDP socket talking to the relay."""

    def __init__(self, family, relay_port):
        self.family = family
        addr = "127.0.0.1" if family == socket.AF_INET else "::1"
        self.sock = socket.socket(family, socket.SOCK_DGRAM)
        self.sock.bind((addr, 0))
        self.sock.settimeout(2.0)
        self.relay = (addr, relay_port)

    def send(self, data):
        self.sock.sendto(data, self.relay)

    def recv(self, timeout=2.0):
        self.sock.settimeout(timeout)
        try:
            return self.sock.recvfrom(65535)[0]
        except socket.timeout:
            return None

    def close(self):
        self.sock.close()


def heyyy(cid):
    return b"heyyy" + struct.pack("<Q", cid)


client_hello = dev_backend.client_hello
cid_record = dev_backend.cid_record


@pytest.fixture
def key():
    return "vr_" + secrets.token_hex(16)


@pytest.fixture
def backend(key):
    b = Backend(key)
    yield b
    b.stop()


@pytest.fixture
def relay(key, backend):
    r = Relay(key, backend.url, free_udp_port())
    backend.wait("connected")
    yield r
    r.kill()
