// The benchmark's baseline: the least a batched UDP forwarder can do on this
// machine. It receives up to 32 datagrams with one recvmmsg and sends them
// all with one sendmmsg to one fixed destination: no parsing, no table, no
// per-datagram decision. Its socket is set up as the relay's is (dual-stack
// IPv6 on the wildcard address, 8 MiB buffers requested, 32 receive buffers
// of 65,535 bytes with source addresses), so that the difference between the
// two is the relay's own work.
//
//   velto-baseline-forwarder -port=N -dest=127.0.0.1:M
//   velto-baseline-forwarder -port=N -reflect
//
// With -reflect it sends each datagram back to its own source instead: still
// no parsing and no table, but as many destinations as the relay has
// Endpoints, so that the kernel's per-destination work on the send path (route
// and socket lookups, IP identifiers) is the same as the relay's.
//
// Prints "port N" once it is listening; runs until killed.
#include <arpa/inet.h>
#include <netinet/in.h>
#include <sys/socket.h>
#include <unistd.h>

#include <cerrno>
#include <cstdio>
#include <cstdlib>
#include <cstring>
#include <memory>
#include <string>
#include <string_view>

namespace {

constexpr unsigned kBatch = 32;
constexpr size_t kBufSize = 65535;
constexpr int kSocketBuffer = 8 << 20;

// The destination in the IPv4-mapped IPv6 form (::ffff:a.b.c.d), which is
// how the relay addresses IPv4 peers on its dual-stack socket.
bool parseDest(std::string_view text, sockaddr_in6* out) {
  const size_t colon = text.rfind(':');
  if (colon == std::string_view::npos) return false;
  const std::string host(text.substr(0, colon));
  const int port = std::atoi(std::string(text.substr(colon + 1)).c_str());
  if (port <= 0 || port > 65535) return false;
  in_addr v4{};
  if (inet_pton(AF_INET, host.c_str(), &v4) != 1) return false;
  std::memset(out, 0, sizeof *out);
  out->sin6_family = AF_INET6;
  out->sin6_port = htons(static_cast<uint16_t>(port));
  out->sin6_addr.s6_addr[10] = 0xff;
  out->sin6_addr.s6_addr[11] = 0xff;
  std::memcpy(&out->sin6_addr.s6_addr[12], &v4, 4);
  return true;
}

}  // namespace

int main(int argc, char** argv) {
  int port = 0;
  sockaddr_in6 dest{};
  bool haveDest = false;
  bool reflect = false;
  for (int i = 1; i < argc; i++) {
    const std::string_view a = argv[i];
    if (a == "-reflect") {
      reflect = true;
    } else if (a.starts_with("-port=")) {
      port = std::atoi(argv[i] + 6);
    } else if (a.starts_with("-dest=")) {
      haveDest = parseDest(a.substr(6), &dest);
    } else {
      std::fprintf(stderr, "usage: %s -port=N (-dest=IPv4:PORT | -reflect)\n", argv[0]);
      return 2;
    }
  }
  if (!haveDest && !reflect) {
    std::fprintf(stderr, "-dest=IPv4:PORT or -reflect is required\n");
    return 2;
  }

  const int fd = socket(AF_INET6, SOCK_DGRAM | SOCK_CLOEXEC, 0);
  const int off = 0;
  if (fd < 0 || setsockopt(fd, IPPROTO_IPV6, IPV6_V6ONLY, &off, sizeof off) != 0) {
    std::perror("socket");
    return 1;
  }
  setsockopt(fd, SOL_SOCKET, SO_RCVBUF, &kSocketBuffer, sizeof kSocketBuffer);
  setsockopt(fd, SOL_SOCKET, SO_SNDBUF, &kSocketBuffer, sizeof kSocketBuffer);
  sockaddr_in6 local{};
  local.sin6_family = AF_INET6;
  local.sin6_addr = in6addr_any;
  local.sin6_port = htons(static_cast<uint16_t>(port));
  socklen_t len = sizeof local;
  if (bind(fd, reinterpret_cast<sockaddr*>(&local), sizeof local) != 0 ||
      getsockname(fd, reinterpret_cast<sockaddr*>(&local), &len) != 0) {
    std::perror("bind");
    return 1;
  }
  std::printf("port %u\n", ntohs(local.sin6_port));
  std::fflush(stdout);

  auto bufs = std::make_unique<uint8_t[]>(kBatch * kBufSize);
  iovec inIov[kBatch], outIov[kBatch];
  sockaddr_storage from[kBatch];
  mmsghdr in[kBatch], out[kBatch];
  std::memset(in, 0, sizeof in);
  std::memset(out, 0, sizeof out);
  for (unsigned i = 0; i < kBatch; i++) {
    inIov[i] = {&bufs[i * kBufSize], kBufSize};
    in[i].msg_hdr.msg_iov = &inIov[i];
    in[i].msg_hdr.msg_iovlen = 1;
    in[i].msg_hdr.msg_name = &from[i];
    out[i].msg_hdr.msg_iov = &outIov[i];
    out[i].msg_hdr.msg_iovlen = 1;
    if (reflect) {
      out[i].msg_hdr.msg_name = &from[i];
    } else {
      out[i].msg_hdr.msg_name = &dest;
      out[i].msg_hdr.msg_namelen = sizeof dest;
    }
  }

  for (;;) {
    for (unsigned i = 0; i < kBatch; i++) in[i].msg_hdr.msg_namelen = sizeof from[i];
    const int n = recvmmsg(fd, in, kBatch, MSG_WAITFORONE, nullptr);
    if (n < 0) {
      if (errno == EINTR) continue;
      std::perror("recvmmsg");
      return 1;
    }
    for (int i = 0; i < n; i++) {
      outIov[i] = {inIov[i].iov_base, in[i].msg_len};
      if (reflect) out[i].msg_hdr.msg_namelen = in[i].msg_hdr.msg_namelen;
    }
    int sent = 0;
    while (sent < n) {
      const int r = sendmmsg(fd, &out[sent], static_cast<unsigned>(n - sent), 0);
      if (r < 0) {
        if (errno == EINTR) continue;
        break;  // the rest of the batch is dropped, as the relay does
      }
      sent += r;
    }
  }
}
