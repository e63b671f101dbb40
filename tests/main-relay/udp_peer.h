// A plain UDP socket on a loopback address, playing a host, a client or a
// third party against the relay socket in tests. Receives time out, so a
// missing datagram fails the test instead of hanging it.
#pragma once

#include <errno.h>
#include <gtest/gtest.h>
#include <netinet/in.h>
#include <sys/socket.h>
#include <sys/time.h>
#include <unistd.h>

#include <cstdint>
#include <optional>
#include <vector>

#include "base/endpoint.h"

namespace velto::relay::testing {

class UDPPeer {
 public:
  struct Datagram {
    std::vector<uint8_t> bytes;
    Endpoint from;
  };

  // On 127.0.0.1 (AF_INET) or ::1 (AF_INET6), port chosen by the system.
  explicit UDPPeer(bool v6) {
    fd_ = socket(v6 ? AF_INET6 : AF_INET, SOCK_DGRAM | SOCK_CLOEXEC, 0);
    EXPECT_GE(fd_, 0);
    sockaddr_storage ss{};
    socklen_t len = 0;
    if (v6) {
      auto* in6 = reinterpret_cast<sockaddr_in6*>(&ss);
      in6->sin6_family = AF_INET6;
      in6->sin6_addr = in6addr_loopback;
      len = sizeof *in6;
    } else {
      auto* in = reinterpret_cast<sockaddr_in*>(&ss);
      in->sin_family = AF_INET;
      in->sin_addr.s_addr = htonl(INADDR_LOOPBACK);
      len = sizeof *in;
    }
    EXPECT_EQ(bind(fd_, reinterpret_cast<sockaddr*>(&ss), len), 0);
    const timeval tv{5, 0};
    setsockopt(fd_, SOL_SOCKET, SO_RCVTIMEO, &tv, sizeof tv);
    const int big = 1 << 20;
    setsockopt(fd_, SOL_SOCKET, SO_RCVBUF, &big, sizeof big);
    len = sizeof ss;
    getsockname(fd_, reinterpret_cast<sockaddr*>(&ss), &len);
    addr_ = Endpoint::FromSockaddr(reinterpret_cast<sockaddr*>(&ss), len);
  }
  ~UDPPeer() { close(fd_); }
  UDPPeer(const UDPPeer&) = delete;
  UDPPeer& operator=(const UDPPeer&) = delete;

  const Endpoint& Addr() const { return addr_; }

  void SendTo(const std::vector<uint8_t>& b, const Endpoint& to) {
    sockaddr_storage ss;
    const socklen_t len = to.ToSockaddr(&ss);
    ASSERT_EQ(sendto(fd_, b.data(), b.size(), 0, reinterpret_cast<sockaddr*>(&ss), len),
              static_cast<ssize_t>(b.size()))
        << strerror(errno);
  }

  // The next datagram, or nothing after 5 s.
  std::optional<Datagram> Recv() { return recv(0); }
  // A datagram that is already queued, if any.
  std::optional<Datagram> RecvNow() { return recv(MSG_DONTWAIT); }

 private:
  std::optional<Datagram> recv(int flags) {
    std::vector<uint8_t> buf(65536);
    sockaddr_storage ss{};
    socklen_t len = sizeof ss;
    const ssize_t n =
        recvfrom(fd_, buf.data(), buf.size(), flags, reinterpret_cast<sockaddr*>(&ss), &len);
    if (n < 0) return std::nullopt;
    buf.resize(static_cast<size_t>(n));
    return Datagram{std::move(buf), Endpoint::FromSockaddr(reinterpret_cast<sockaddr*>(&ss), len)};
  }

  int fd_ = -1;
  Endpoint addr_;
};

}  // namespace velto::relay::testing
