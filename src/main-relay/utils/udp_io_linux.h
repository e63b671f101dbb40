// The relay socket and batched datagram I/O on it: RelaySocket owns the UDP
// descriptor, PacketReader receives up to 32 datagrams per recvmmsg(2) and
// PacketWriter sends up to 32 per sendmmsg(2), straight from the caller's
// buffers. LogSocketBuffers reports the buffer sizes the kernel granted.
#pragma once

#include <netinet/in.h>
#include <sys/socket.h>

#include <array>
#include <atomic>
#include <cstddef>
#include <cstdint>
#include <memory>
#include <span>
#include <string_view>

#include "base/endpoint.h"
#include "base/error.h"

namespace velto::utils {

// Datagrams per batched system call.
inline constexpr size_t kBatchSize = 32;
// The largest UDP payload IPv4 or IPv6 (without jumbograms) can carry, so a
// receive buffer of this size never truncates.
inline constexpr size_t kMaxDatagramSize = 65535;

// One datagram in flight. Buf is a view of bytes owned by someone else (a
// reader's receive buffer), never a copy. Addr is the source of a received
// datagram and the destination of one to send.
struct Packet {
  std::span<uint8_t> Buf;
  Endpoint Addr;
};

// The outcome of a socket call on the per-datagram path as a plain value: an
// errno code, 0 for success. Failing calls thus cost no allocation;
// ToError() builds an Error for a log line when one is wanted.
struct SockErr {
  int code = 0;
  const char* op = "";  // the system call that failed; static text

  explicit operator bool() const { return code != 0; }
  // "op: strerror(code)", or an empty Error when code is 0.
  Error ToError() const;
};

// Returned by every operation on a RelaySocket after Close().
extern const Error ErrSocketClosed;

// The relay's UDP socket. Read waits inside recvmmsg itself, so a batch costs
// one system call; Close() wakes it by shutting the socket down for reading,
// which Linux signals to blocked receivers even on an unconnected UDP socket
// (closing the descriptor alone would not). Sends never block in the kernel:
// they wait in poll() for the socket and for a close event together, so
// Close() from any thread ends a Write or SendTo that is waiting too.
//
// Threading: Close() and Closed() may be called from any thread. Everything
// else is for one thread at a time (the start-up code, then the packet loop).
// The descriptor is released only by the destructor, which must run after
// every other thread has stopped using the socket; until then Close() keeps
// the descriptor number from being reused under a running loop.
class RelaySocket {
 public:
  ~RelaySocket();
  RelaySocket(const RelaySocket&) = delete;
  RelaySocket& operator=(const RelaySocket&) = delete;

  // Binds a UDP socket to local. When the kernel supports IPv6 the socket is
  // an AF_INET6 socket with IPV6_V6ONLY off, so IPv4 peers reach it too (as
  // IPv4-mapped addresses, which PacketReader turns back into IPv4); an IPv4
  // local address is bound in its mapped form. Without IPv6 support only an
  // IPv4 local address can be bound, to a plain AF_INET socket. The error
  // keeps the errno of the failing call (Errno() == EADDRINUSE when the port
  // is taken).
  static Result<std::unique_ptr<RelaySocket>> Listen(const Endpoint& local);
  // Listen on the wildcard address [::] (or 0.0.0.0 without IPv6) and port.
  static Result<std::unique_ptr<RelaySocket>> ListenPort(uint16_t port);

  // SO_RCVBUF and SO_SNDBUF; the kernel caps the value at net.core.rmem_max
  // and net.core.wmem_max without failing.
  Error SetReadBuffer(int bytes);
  Error SetWriteBuffer(int bytes);

  // The bound address, with the port the system chose for port 0.
  Result<Endpoint> LocalAddr() const;

  // Sends one datagram to to, waiting while the send buffer is full. After
  // Close() it fails with EBADF.
  SockErr SendTo(std::span<const uint8_t> datagram, const Endpoint& to);

  // Ends every wait in Read, Write or SendTo, now and later: they fail at
  // once from then on. Idempotent, never blocks, callable from any thread.
  void Close();
  bool Closed() const { return closed_.load(std::memory_order_acquire); }

  // The descriptor, for getsockopt/setsockopt and tests. Do not close it.
  int Fd() const { return fd_; }
  // AF_INET6, or AF_INET on a kernel without IPv6.
  int Family() const { return family_; }

 private:
  friend class PacketReader;
  friend class PacketWriter;

  RelaySocket(int fd, int family, int closeFd) : fd_(fd), family_(family), closeFd_(closeFd) {}

  // Waits until fd_ is ready for events (POLLOUT) or Close() is called: 0
  // when ready, -1 when closed, poll's errno if it fails.
  int waitReady(short events) const;

  const int fd_;       // static after construction; closed by the destructor
  const int family_;   // static after construction
  const int closeFd_;  // eventfd, readable once Close() was called
  std::atomic<bool> closed_{false};
};

// Receives batches of datagrams from a RelaySocket. Owns 32 receive buffers
// of 65,535 bytes in one contiguous block, allocated once. Not thread-safe;
// neither copyable nor movable (its message slots point into itself).
class PacketReader {
 public:
  explicit PacketReader(RelaySocket& sock);
  PacketReader(const PacketReader&) = delete;
  PacketReader& operator=(const PacketReader&) = delete;

  // Receives at least one and up to min(out.size(), 32) datagrams with one
  // recvmmsg(2) (MSG_WAITFORONE), waiting until one arrives or the socket is
  // closed. Entry i of out then views receive buffer i, so the packets stay
  // valid until the next Read. Sources are normalised: an IPv4-mapped
  // address becomes the IPv4 address. A datagram whose source is not an IP
  // address comes back as an empty packet (and a warning). With an empty out
  // it returns 0 at once. Errors: ErrSocketClosed after Close(), otherwise
  // the failing system call's.
  Result<size_t> Read(std::span<Packet> out);

 private:
  RelaySocket& sock_;
  std::unique_ptr<uint8_t[]> bufs_;  // kBatchSize * kMaxDatagramSize bytes
  std::array<iovec, kBatchSize> iovs_;
  std::array<sockaddr_storage, kBatchSize> names_;
  std::array<mmsghdr, kBatchSize> messages_;  // slot i bound to iovs_[i] and names_[i]
};

// Sends batches of datagrams on a RelaySocket, each to its own destination.
// Keeps no reference to the packets' bytes after Write returns. Not
// thread-safe; neither copyable nor movable.
class PacketWriter {
 public:
  explicit PacketWriter(RelaySocket& sock);
  PacketWriter(const PacketWriter&) = delete;
  PacketWriter& operator=(const PacketWriter&) = delete;

  // Sends the first min(packets.size(), 32) packets with sendmmsg(2),
  // repeating the call for the rest of the batch after a partial send and
  // waiting while the send buffer is full; packets beyond 32 are ignored. On
  // failure returns the error at once: the packets before the failing one
  // were sent, it and the rest are dropped. A call that sends nothing ends
  // the batch with a debug line and success. No system call for an empty
  // list. EBADF after Close().
  SockErr Write(std::span<const Packet> packets);

 private:
  RelaySocket& sock_;
  std::array<iovec, kBatchSize> bufView_;
  std::array<sockaddr_storage, kBatchSize> addrs_;
  std::array<mmsghdr, kBatchSize> messages_;  // slot i bound to bufView_[i] and addrs_[i]
};

std::unique_ptr<PacketReader> NewPacketReader(RelaySocket& sock);
std::unique_ptr<PacketWriter> NewPacketWriter(RelaySocket& sock);

// Reads SO_RCVBUF and SO_SNDBUF of sock and logs them against requested
// (bytes): info "UDP socket buffers" when both reach it, otherwise a warning
// naming the sysctls to raise. Called once at start-up.
void LogSocketBuffers(const RelaySocket& sock, int requested);
// The logging half of LogSocketBuffers, given the values the kernel reported
// (twice the usable sizes).
void LogSocketBufferSizes(int kernelRead, int kernelWrite, int requested);

}  // namespace velto::utils
