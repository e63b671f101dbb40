// Outgoing connections: plain TCP and TLS over TCP, both bounded by a
// cancellation context.
#pragma once

#include <cstdint>
#include <memory>
#include <string_view>

#include "base/error.h"
#include "net/stream.h"

namespace velto::sync {
class Context;
}  // namespace velto::sync

namespace velto::net {

// Resolves host (a name, or an IPv4 or IPv6 literal without brackets) and
// connects to port on each resolved address in turn (IPv4 and IPv6, in the
// resolver's order) until one answers. The socket has TCP_NODELAY and TCP
// keep-alive (15 s) set.
//
// Gives up when ctx is cancelled or its deadline passes, with an error that
// wraps ctx's error ("dial tcp host:port: <ctx error>"); a context that is
// already cancelled fails at once. With a deadline and several addresses,
// each address gets an equal share of the time left (at least 2 s).
// Other failures: "dial tcp host:port: ..." with the last address's cause
// (errno kept for Errno()), or "lookup host: ..." when resolving fails.
//
// Blocks the calling thread. Name resolution runs on a helper thread so that
// cancellation is not held up by a slow resolver.
Result<std::unique_ptr<Stream>> DialTCP(const sync::Context& ctx, std::string_view host,
                                        uint16_t port);

// DialTCP, then a TLS client handshake under the same ctx.
//
// serverName is sent as SNI (unless it is an IP address literal, which is
// matched against the certificate's IP addresses instead) and checked
// against the certificate. The chain is verified against the trusted roots
// from OpenSSL's default verify paths, which honour SSL_CERT_FILE and
// SSL_CERT_DIR (read afresh on every call). Only TLS 1.2 and 1.3 are
// offered; no client certificate, ALPN or session resumption.
//
// Failures: "tls: failed to verify certificate: <reason>", "tls: handshake
// failed: <reason>", a DialTCP error, or ctx's error wrapped as
// "tls: handshake: <ctx error>".
Result<std::unique_ptr<Stream>> DialTLS(const sync::Context& ctx, std::string_view host,
                                        uint16_t port, std::string_view serverName);

}  // namespace velto::net
