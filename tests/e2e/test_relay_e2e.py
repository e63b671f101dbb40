"""The relay end to end: control messages from a real WebSocket server, UDP
peers on loopback, statistics back to the backend, and shutdown."""

import signal
import socket

import pytest

from conftest import Backend, Peer, Relay, client_hello, cid_record, free_udp_port, heyyy, wait_for

CLIENT_HALF, HOST_HALF = 0x0000C11E, 0x00000405
CID = (CLIENT_HALF << 32) | HOST_HALF


def pair(backend, relay, attempt="a1", client_half=CLIENT_HALF, host_half=HOST_HALF):
    backend.command({"pair": {"attempt_id": attempt, "client_half": client_half, "host_half": host_half}})
    relay.wait_log("received answer", count=len(relay.lines("received answer")) + 1)


@pytest.mark.parametrize("family", [socket.AF_INET, socket.AF_INET6], ids=["ipv4", "ipv6"])
def test_host_first_pair_is_forwarded_both_ways_and_reported(family, key, backend, relay):
    pair(backend, relay)
    host, client = Peer(family, relay.port), Peer(family, relay.port)
    try:
        host.send(heyyy(CID))
        relay.wait_log("host registered")
        hello = client_hello(CID)
        client.send(hello)
        assert host.recv() == hello, "the ClientHello reaches the host unchanged"
        relay.wait_log("client registered")

        def exchange(seq):
            up = cid_record(CID, seq, b"to host %d" % seq + bytes(range(256)))
            client.send(up)
            assert host.recv() == up
            down = cid_record(CID, seq, b"to client %d" % seq)
            host.send(down)
            assert client.recv() == down

        exchange(1)

        def stats_with_traffic():
            exchange(2)
            return backend.find("message", lambda e: e["message"].get("action") == "relay_stats"
                                and e["message"]["data"]["client_bits_per_second"] > 0
                                and e["message"]["data"]["host_bits_per_second"] > 0
                                and e["message"]["data"]["active_connections"] == 1)

        reports = wait_for(stats_with_traffic, 15, "a relay_stats report with traffic")
        msg = reports[0]["message"]
        assert list(msg) == ["action", "ts", "data"]
        assert list(msg["data"]) == ["active_connections", "cpu_busy_percent", "client_bits_per_second",
                                     "disk_used_percent", "host_bits_per_second", "memory_percent",
                                     "uptime_seconds", "version"]
        assert msg["data"]["version"] == "v0.1.6"

        # A third party that knows the CID gets nothing through.
        stranger = Peer(family, relay.port)
        stranger.send(cid_record(CID, 9, b"intruder"))
        assert host.recv(0.3) is None and client.recv(0.3) is None
        stranger.close()
    finally:
        host.close()
        client.close()

    # Neither the key nor an offer's password reaches the log, even at debug.
    out, err = relay.stdout(), relay.stderr()
    assert "websocket message received" in out
    assert key not in out and key not in err
    assert "demo-offer-secret" not in out and "demo-answer-secret" not in out


def test_client_first_then_host(backend, relay):
    pair(backend, relay)
    host, client = Peer(socket.AF_INET, relay.port), Peer(socket.AF_INET, relay.port)
    try:
        hello = client_hello(CID)
        client.send(hello)
        relay.wait_log("ClientHello before host heyyy")
        assert host.recv(0.2) is None
        host.send(heyyy(CID))
        client.send(hello)
        assert host.recv() == hello
        relay.wait_log("client registered")
        rec = cid_record(CID, 1, b"x" * 100)
        host.send(rec)
        assert client.recv() == rec
    finally:
        host.close()
        client.close()


@pytest.mark.parametrize("action", ["withdraw", "decline"])
def test_withdrawn_or_declined_attempt_cannot_register(action, backend, relay):
    pair(backend, relay, attempt="gone")
    backend.command({action: "gone"})
    relay.wait_log(f"received {action}")
    host = Peer(socket.AF_INET, relay.port)
    try:
        host.send(heyyy(CID))
        relay.wait_log("heyyy cid unkown")
        assert not relay.lines("host registered")
    finally:
        host.close()


def test_probe_gets_probak(relay):
    p = Peer(socket.AF_INET6, relay.port)
    try:
        p.send(b"probe123")
        assert p.recv() == b"probak"
    finally:
        p.close()


def test_rejected_key_is_retried_only_after_the_backoff(key):
    backend = Backend(key, reject=True)
    relay = Relay(key, backend.url, free_udp_port())
    try:
        line = relay.wait_log("relay key rejected by the backend; if this persists, regenerate the key "
                              "in the admin panel and re-run install.sh --key=<new key>")[0]
        assert "level=ERROR" in line and line.endswith("retry_in=1m0s")
        wait_for(lambda: backend.find("rejected"), 5, "the rejection at the backend")
        # No redial before the back-off: the relay keeps relaying meanwhile.
        p = Peer(socket.AF_INET, relay.port)
        p.send(b"probe")
        assert p.recv() == b"probak"
        p.close()
        import time
        time.sleep(2)
        assert len(backend.find("rejected")) == 1
        assert relay.stop() == 0
    finally:
        relay.kill()
        backend.stop()


@pytest.mark.parametrize("sig", [signal.SIGTERM, signal.SIGINT], ids=["SIGTERM", "SIGINT"])
def test_signal_closes_the_control_connection_with_1000_and_exits_0(sig, backend, relay):
    assert relay.stop(sig) == 0
    backend.wait("disconnected")
    assert backend.find("disconnected")[0]["code"] == 1000
    assert relay.lines("shutting down")


def test_signal_while_backend_unreachable_exits_0(key):
    relay = Relay(key, f"ws://127.0.0.1:{free_udp_port()}/relay", free_udp_port())
    try:
        relay.wait_log("websocket connect error")
        assert relay.stop(signal.SIGTERM) == 0
    finally:
        relay.kill()


def test_unparsable_ws_host_exits_1(key):
    import subprocess
    from conftest import RELAY
    proc = subprocess.run([RELAY, f"-key={key}", "-ws-host=ws://[::1", f"-udp-port={free_udp_port()}"],
                          capture_output=True, text=True, timeout=10)
    assert proc.returncode == 1
    assert 'msg="failed to connect to websocket"' in proc.stdout
