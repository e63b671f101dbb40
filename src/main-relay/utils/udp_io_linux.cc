/*
 * Implements the relay socket and its batched I/O on Linux. Listen binds a UDP descriptor and
 * creates an eventfd beside it. Close() raises the closed_ flag, signals the eventfd and shuts the
 * socket down for reading. PacketReader::Read fills its 32 fixed receive buffers with one recvmmsg
 * and hands out views of them. PacketWriter::Write points its iovecs at the caller's bytes and
 * calls sendmmsg with MSG_DONTWAIT. When the send buffer is full, Write and SendTo wait in
 * waitReady, and every retry loop checks Closed() before each system call, so a Close() from
 * another thread ends them.
 */
#include "main-relay/utils/udp_io_linux.h"

#include <errno.h>
#include <poll.h>
#include <sys/eventfd.h>
#include <unistd.h>

#include <algorithm>
#include <cstring>
#include <string>

#include "base/log.h"

namespace velto::utils {

const Error ErrSocketClosed = Error::New("use of closed relay socket");

namespace {

// Names the kind of a source address that is not an IP address, for the
// warning of PacketReader::Read.
const char* addrKind(socklen_t len, sa_family_t family) {
  // A length of 0 means the kernel supplied no address, so sa_family holds nothing meaningful and
  // is not looked at.
  if (len == 0) return "none";
  switch (family) {
    case AF_UNSPEC:
      return "unspecified";
    case AF_UNIX:
      return "unix";
    case AF_INET:
      return "inet (truncated)";
    case AF_INET6:
      return "inet6 (truncated)";
    default:
      return "unknown family";
  }
}

bool isIPv6Wildcard(const Endpoint& e) {
  return e.family == Endpoint::Family::kV6 && e.zone == 0 &&
         std::all_of(e.addr.begin(), e.addr.end(), [](uint8_t b) { return b == 0; });
}

}  // namespace

// Code 0 gives an empty Error, so a caller can log the result without testing it first.
Error SockErr::ToError() const { return code == 0 ? Error() : Error::FromErrno(op, code); }

// ---- RelaySocket ----

Result<std::unique_ptr<RelaySocket>> RelaySocket::Listen(const Endpoint& local) {
  const std::string where = "listen udp " + local.String();
  int family = AF_INET6;
  // Blocking, for Read; every send passes MSG_DONTWAIT.
  int fd = socket(AF_INET6, SOCK_DGRAM | SOCK_CLOEXEC, 0);
  // The fallback applies only when the kernel lacks IPv6 and local can be expressed in IPv4; for a
  // specific IPv6 address the socket error is returned.
  if (fd < 0 && errno == EAFNOSUPPORT &&
      (local.family == Endpoint::Family::kV4 || isIPv6Wildcard(local))) {
    // A kernel without IPv6: serve IPv4 alone.
    family = AF_INET;
    fd = socket(AF_INET, SOCK_DGRAM | SOCK_CLOEXEC, 0);
  }
  if (fd < 0) return Error::Wrap(where, Error::FromErrno("socket", errno));
  // errno is saved before close(), which may overwrite it, and the descriptor is closed so that no
  // later failure in Listen leaks it.
  auto fail = [&](const char* op) {
    const int e = errno;
    close(fd);
    return Error::Wrap(where, Error::FromErrno(op, e));
  };

  sockaddr_storage ss{};
  socklen_t len = 0;
  if (family == AF_INET6) {
    const int off = 0;
    // Turned off explicitly rather than left to the system default, which may be on and would then
    // shut out IPv4 peers.
    if (setsockopt(fd, IPPROTO_IPV6, IPV6_V6ONLY, &off, sizeof off) != 0) {
      return fail("setsockopt IPV6_V6ONLY");
    }
    len = local.ToSockaddrIn6(reinterpret_cast<sockaddr_in6*>(&ss));
  } else if (isIPv6Wildcard(local)) {
    auto* in = reinterpret_cast<sockaddr_in*>(&ss);
    in->sin_family = AF_INET;
    in->sin_port = htons(local.port);
    in->sin_addr.s_addr = htonl(INADDR_ANY);
    len = sizeof *in;
  } else {
    len = local.ToSockaddr(&ss);
  }
  if (bind(fd, reinterpret_cast<const sockaddr*>(&ss), len) != 0) return fail("bind");

  // Non-blocking; it becomes readable once Close() writes to it, and waitReady polls it beside
  // fd_.
  const int closeFd = eventfd(0, EFD_NONBLOCK | EFD_CLOEXEC);
  if (closeFd < 0) return fail("eventfd");
  return std::unique_ptr<RelaySocket>(new RelaySocket(fd, family, closeFd));
}

Result<std::unique_ptr<RelaySocket>> RelaySocket::ListenPort(uint16_t port) {
  Endpoint any;
  any.family = Endpoint::Family::kV6;
  any.port = port;
  return Listen(any);
}

// Both descriptors are released only here, after every user of the socket has stopped.
RelaySocket::~RelaySocket() {
  close(fd_);
  close(closeFd_);
}

Error RelaySocket::SetReadBuffer(int bytes) {
  if (Closed()) return ErrSocketClosed;
  if (setsockopt(fd_, SOL_SOCKET, SO_RCVBUF, &bytes, sizeof bytes) != 0) {
    return Error::FromErrno("setsockopt SO_RCVBUF", errno);
  }
  return Error();
}

Error RelaySocket::SetWriteBuffer(int bytes) {
  if (Closed()) return ErrSocketClosed;
  if (setsockopt(fd_, SOL_SOCKET, SO_SNDBUF, &bytes, sizeof bytes) != 0) {
    return Error::FromErrno("setsockopt SO_SNDBUF", errno);
  }
  return Error();
}

Result<Endpoint> RelaySocket::LocalAddr() const {
  sockaddr_storage ss{};
  socklen_t len = sizeof ss;
  if (getsockname(fd_, reinterpret_cast<sockaddr*>(&ss), &len) != 0) {
    return Error::FromErrno("getsockname", errno);
  }
  return Endpoint::FromSockaddr(reinterpret_cast<const sockaddr*>(&ss), len);
}

void RelaySocket::Close() {
  // exchange lets only the first call go on, so the eventfd write and the shutdown happen once.
  if (closed_.exchange(true, std::memory_order_acq_rel)) return;
  const uint64_t one = 1;
  // The eventfd counter can't overflow from a single write; nothing to
  // handle on failure.
  [[maybe_unused]] ssize_t n = write(closeFd_, &one, sizeof one);
  // Wakes a Read blocked in recvmmsg, and makes every later receive return at
  // once. On an unconnected socket it fails with ENOTCONN but still takes
  // effect.
  shutdown(fd_, SHUT_RD);
}

int RelaySocket::waitReady(short events) const {
  pollfd fds[2] = {{fd_, events, 0}, {closeFd_, POLLIN, 0}};
  for (;;) {
    // Timeout -1 waits without limit; EINTR restarts the wait.
    if (poll(fds, 2, -1) < 0) {
      if (errno == EINTR) continue;
      return errno;
    }
    // A close event wins even when fd_ is ready at the same time.
    return fds[1].revents != 0 ? -1 : 0;
  }
}

SockErr RelaySocket::SendTo(std::span<const uint8_t> datagram, const Endpoint& to) {
  sockaddr_storage ss;
  // The destination is built once, outside the retry loop; an AF_INET6 socket needs the mapped
  // form even for IPv4 peers.
  const socklen_t len = family_ == AF_INET6 ? to.ToSockaddrIn6(reinterpret_cast<sockaddr_in6*>(&ss))
                                            : to.ToSockaddr(&ss);
  for (;;) {
    if (Closed()) return {EBADF, "sendto"};
    if (sendto(fd_, datagram.data(), datagram.size(), MSG_DONTWAIT,
               reinterpret_cast<const sockaddr*>(&ss), len) >= 0) {
      return {};
    }
    const int e = errno;
    if (e == EINTR) continue;
    if (e != EAGAIN && e != EWOULDBLOCK) return {e, "sendto"};
    // Only EAGAIN/EWOULDBLOCK lead to a wait; after a wait the send is retried from the top, which
    // checks Closed() again.
    const int w = waitReady(POLLOUT);
    if (w < 0) return {EBADF, "sendto"};
    if (w > 0) return {w, "poll"};
  }
}

// ---- PacketReader ----

PacketReader::PacketReader(RelaySocket& sock)
    : sock_(sock), bufs_(std::make_unique_for_overwrite<uint8_t[]>(kBatchSize * kMaxDatagramSize)) {
  // Slots are wired once here; Read only resets the fields the kernel overwrites.
  for (size_t i = 0; i < kBatchSize; i++) {
    iovs_[i] = {bufs_.get() + i * kMaxDatagramSize, kMaxDatagramSize};
    messages_[i] = {};
    messages_[i].msg_hdr.msg_name = &names_[i];
    messages_[i].msg_hdr.msg_namelen = sizeof names_[i];
    messages_[i].msg_hdr.msg_iov = &iovs_[i];
    messages_[i].msg_hdr.msg_iovlen = 1;
  }
}

Result<size_t> PacketReader::Read(std::span<Packet> out) {
  const size_t n = std::min(out.size(), kBatchSize);
  if (n == 0) return size_t{0};
  int count = 0;
  for (;;) {
    if (sock_.Closed()) return ErrSocketClosed;
    for (size_t i = 0; i < n; i++) {
      // recvmmsg replaces msg_namelen with the length it wrote; without this reset a later source
      // address would be limited to an earlier, shorter length.
      messages_[i].msg_hdr.msg_namelen = sizeof names_[i];
      messages_[i].msg_len = 0;
    }
    // MSG_WAITFORONE: wait for one datagram, then take whatever else is
    // already queued.
    count =
        recvmmsg(sock_.fd_, messages_.data(), static_cast<unsigned>(n), MSG_WAITFORONE, nullptr);
    // Close() ends the wait with an empty message from nowhere.
    if (sock_.Closed()) return ErrSocketClosed;
    if (count > 0) break;
    // EINTR, and a count of 0 while the socket is still open, both repeat the receive.
    if (count < 0 && errno != EINTR) return Error::FromErrno("recvmmsg", errno);
  }

  for (size_t i = 0; i < static_cast<size_t>(count); i++) {
    const msghdr& h = messages_[i].msg_hdr;
    const auto* sa = reinterpret_cast<const sockaddr*>(&names_[i]);
    // No address at all, as with the wakeup that Close() causes, yields an unset Endpoint.
    const Endpoint src = h.msg_namelen > 0 ? Endpoint::FromSockaddr(sa, h.msg_namelen) : Endpoint();
    if (!src.IsSet()) {
      log::Warn("PacketReader: unexpected addr type",
                {{"type", addrKind(h.msg_namelen, sa->sa_family)}});
      // An empty entry keeps out[i] matched to slot i; the returned count still includes it, and
      // callers skip empty packets.
      out[i] = Packet{};
      continue;
    }
    // A truncated datagram (MSG_TRUNC) can't happen: the buffer holds any
    // UDP payload. msg_len is capped anyway so the view stays in its buffer.
    const size_t len = std::min<size_t>(messages_[i].msg_len, kMaxDatagramSize);
    // Slot i starts i * 65535 bytes into bufs_; slot 2, for example, starts at byte 131070.
    out[i] = Packet{std::span<uint8_t>(bufs_.get() + i * kMaxDatagramSize, len), src};
  }
  return static_cast<size_t>(count);
}

// ---- PacketWriter ----

PacketWriter::PacketWriter(RelaySocket& sock) : sock_(sock) {
  for (size_t i = 0; i < kBatchSize; i++) {
    bufView_[i] = {nullptr, 0};
    messages_[i] = {};
    messages_[i].msg_hdr.msg_name = &addrs_[i];
    messages_[i].msg_hdr.msg_iov = &bufView_[i];
    messages_[i].msg_hdr.msg_iovlen = 1;
  }
}

SockErr PacketWriter::Write(std::span<const Packet> packets) {
  const size_t n = std::min(packets.size(), kBatchSize);
  if (n == 0) return {};
  for (size_t i = 0; i < n; i++) {
    const Packet& p = packets[i];
    // The iovec views the caller's bytes directly, with no copy.
    bufView_[i] = {p.Buf.data(), p.Buf.size()};
    // The length is set per packet, because each destination may have a different address form.
    messages_[i].msg_hdr.msg_namelen =
        sock_.family_ == AF_INET6
            ? p.Addr.ToSockaddrIn6(reinterpret_cast<sockaddr_in6*>(&addrs_[i]))
            : p.Addr.ToSockaddr(&addrs_[i]);
  }

  size_t sent = 0;
  // For example, with n = 10 and a first call that sends 6, the next call starts at messages_[6]
  // with 4 messages.
  while (sent < n) {
    if (sock_.Closed()) return {EBADF, "sendmmsg"};
    const int k =
        sendmmsg(sock_.fd_, &messages_[sent], static_cast<unsigned>(n - sent), MSG_DONTWAIT);
    if (k > 0) {
      sent += static_cast<size_t>(k);
      continue;
    }
    // A call that sends nothing leaves the loop; the rest of the batch is dropped and success is
    // returned.
    if (k == 0) {
      log::Debug("PacketWriter: WriteBatch returned 0", {{"remaining", n - sent}});
      break;
    }
    const int e = errno;
    if (e == EINTR) continue;
    if (e != EAGAIN && e != EWOULDBLOCK) return {e, "sendmmsg"};
    // Waits for room in the send buffer, then retries from sent.
    const int w = sock_.waitReady(POLLOUT);
    if (w < 0) return {EBADF, "sendmmsg"};
    if (w > 0) return {w, "poll"};
  }
  // The views point into the caller's buffers; drop them.
  for (size_t i = 0; i < n; i++) bufView_[i] = {nullptr, 0};
  return {};
}

std::unique_ptr<PacketReader> NewPacketReader(RelaySocket& sock) {
  return std::make_unique<PacketReader>(sock);
}

std::unique_ptr<PacketWriter> NewPacketWriter(RelaySocket& sock) {
  return std::make_unique<PacketWriter>(sock);
}

// ---- socket buffers ----

void LogSocketBuffers(const RelaySocket& sock, int requested) {
  Error err;
  int read = 0;
  int write = 0;
  socklen_t len = sizeof read;
  if (sock.Closed()) {
    err = ErrSocketClosed;
  } else if (getsockopt(sock.Fd(), SOL_SOCKET, SO_RCVBUF, &read, &len) != 0) {
    err = Error::FromErrno("getsockopt SO_RCVBUF", errno);
  } else if (len = sizeof write; getsockopt(sock.Fd(), SOL_SOCKET, SO_SNDBUF, &write, &len) != 0) {
    err = Error::FromErrno("getsockopt SO_SNDBUF", errno);
  }
  if (err) {
    log::Warn("failed to read UDP socket buffer sizes", {{"error", err}});
    return;
  }
  LogSocketBufferSizes(read, write, requested);
}

void LogSocketBufferSizes(int kernelRead, int kernelWrite, int requested) {
  // The kernel reports twice the size set with the option: the other half
  // is its bookkeeping overhead.
  const int read = kernelRead / 2;
  const int write = kernelWrite / 2;
  // A warning is logged when either buffer falls short of requested.
  if (requested > read || requested > write) {
    log::Warn(
        "UDP socket buffers smaller than requested; raise net.core.rmem_max and "
        "net.core.wmem_max (see readme)",
        {{"read", read}, {"write", write}, {"requested", requested}});
    return;
  }
  log::Info("UDP socket buffers", {{"read", read}, {"write", write}});
}

}  // namespace velto::utils
