#include "net/dial.h"

#include <arpa/inet.h>
#include <netdb.h>
#include <netinet/in.h>
#include <netinet/tcp.h>
#include <sys/socket.h>
#include <unistd.h>

#include <cerrno>
#include <cstring>
#include <mutex>
#include <string>
#include <thread>
#include <vector>

#include "net/socket_core.h"
#include "sync/context.h"
#include "sync/signal.h"

namespace velto::net {

namespace internal {

Error WaitWithContext(int fd, short events, const sync::Context& ctx,
                      std::optional<MonoTime> limit) {
  for (;;) {
    if (Error err = ctx.Err()) return err;
    std::optional<MonoTime> ctxDeadline = ctx.Deadline();
    // The context's own timer may lag its deadline by a little.
    if (Passed(ctxDeadline)) return sync::kDeadlineExceeded;
    if (Passed(limit)) return kTimeout;
    std::optional<MonoTime> until = limit;
    if (ctxDeadline && (!until || *ctxDeadline < *until)) until = ctxDeadline;
    pollfd fds[2] = {{fd, events, 0}, {ctx.Done().Fd(), POLLIN, 0}};
    timespec ts;
    int n = ::ppoll(fds, 2, TimeoutUntil(until, &ts), nullptr);
    if (n < 0) {
      if (errno == EINTR) continue;
      return Error::FromErrno("poll", errno);
    }
    if (fds[1].revents != 0) continue;  // cancelled: reported at the top
    if (fds[0].revents != 0) return Error();
  }
}

namespace {

struct Address {
  sockaddr_storage addr{};
  socklen_t len = 0;
  std::string text;  // "1.2.3.4:80", "[::1]:80"
};

std::string joinHostPort(std::string_view host, uint16_t port) {
  std::string out;
  if (host.find(':') != std::string_view::npos) {
    out.append("[").append(host).append("]");
  } else {
    out.append(host);
  }
  return out.append(":").append(std::to_string(port));
}

std::vector<Address> toAddresses(const addrinfo* list) {
  std::vector<Address> out;
  for (const addrinfo* ai = list; ai != nullptr; ai = ai->ai_next) {
    if ((ai->ai_family != AF_INET && ai->ai_family != AF_INET6) ||
        ai->ai_addrlen > sizeof(sockaddr_storage)) {
      continue;
    }
    Address a;
    std::memcpy(&a.addr, ai->ai_addr, ai->ai_addrlen);
    a.len = ai->ai_addrlen;
    char host[INET6_ADDRSTRLEN] = {};
    uint16_t port = 0;
    if (ai->ai_family == AF_INET) {
      auto* sin = reinterpret_cast<const sockaddr_in*>(ai->ai_addr);
      inet_ntop(AF_INET, &sin->sin_addr, host, sizeof host);
      port = ntohs(sin->sin_port);
    } else {
      auto* sin6 = reinterpret_cast<const sockaddr_in6*>(ai->ai_addr);
      inet_ntop(AF_INET6, &sin6->sin6_addr, host, sizeof host);
      port = ntohs(sin6->sin6_port);
    }
    a.text = joinHostPort(host, port);
    out.push_back(std::move(a));
  }
  return out;
}

// One name lookup on a helper thread, shared with it so that a caller that
// gives up (cancelled) can leave while the resolver is still busy.
struct Lookup {
  std::string host;  // static after construction
  std::string port;  // static after construction
  sync::Signal done;
  std::mutex mu;
  int rc = 0;                      // guarded by mu
  int sysErrno = 0;                // guarded by mu
  std::vector<Address> addresses;  // guarded by mu
};

Error lookupError(std::string_view host, int rc, int sysErrno) {
  std::string prefix = "lookup " + std::string(host);
  if (rc == EAI_SYSTEM) return Error::FromErrno(prefix, sysErrno);
  if (rc == EAI_NONAME || rc == EAI_NODATA) return Error::New(prefix + ": no such host");
  return Error::New(prefix + ": " + gai_strerror(rc));
}

Result<std::vector<Address>> resolve(const sync::Context& ctx, std::string_view host,
                                     uint16_t port) {
  addrinfo hints{};
  hints.ai_family = AF_UNSPEC;
  hints.ai_socktype = SOCK_STREAM;
  hints.ai_protocol = IPPROTO_TCP;
  hints.ai_flags = AI_NUMERICSERV;
  std::string hostText(host);
  std::string portText = std::to_string(port);

  // Address literals need no resolver and no thread.
  addrinfo* list = nullptr;
  hints.ai_flags |= AI_NUMERICHOST;
  if (::getaddrinfo(hostText.c_str(), portText.c_str(), &hints, &list) == 0) {
    std::vector<Address> out = toAddresses(list);
    ::freeaddrinfo(list);
    return out;
  }
  hints.ai_flags &= ~AI_NUMERICHOST;

  auto lookup = std::make_shared<Lookup>();
  lookup->host = hostText;
  lookup->port = portText;
  std::thread([lookup, hints] {
    addrinfo* result = nullptr;
    int rc = ::getaddrinfo(lookup->host.c_str(), lookup->port.c_str(), &hints, &result);
    int err = errno;
    {
      std::lock_guard lock(lookup->mu);
      lookup->rc = rc;
      lookup->sysErrno = err;
      if (rc == 0) {
        lookup->addresses = toAddresses(result);
        ::freeaddrinfo(result);
      }
    }
    lookup->done.Raise();
  }).detach();

  if (Error err = WaitWithContext(lookup->done.Fd(), POLLIN, ctx)) return err;
  std::lock_guard lock(lookup->mu);
  if (lookup->rc != 0) return lookupError(host, lookup->rc, lookup->sysErrno);
  if (lookup->addresses.empty()) return lookupError(host, EAI_NONAME, 0);
  return std::move(lookup->addresses);
}

void setSockOpt(int fd, int level, int name, int value) {
  (void)::setsockopt(fd, level, name, &value, sizeof value);
}

// Connects to one address, waiting no longer than limit or ctx allow.
Result<int> connectOne(const sync::Context& ctx, const Address& a, std::optional<MonoTime> limit) {
  int fd = ::socket(a.addr.ss_family, SOCK_STREAM | SOCK_NONBLOCK | SOCK_CLOEXEC, IPPROTO_TCP);
  if (fd < 0) return Error::FromErrno("socket", errno);
  int rc;
  do {
    rc = ::connect(fd, reinterpret_cast<const sockaddr*>(&a.addr), a.len);
  } while (rc != 0 && errno == EINTR);
  if (rc != 0) {
    if (errno != EINPROGRESS) {
      int err = errno;
      ::close(fd);
      return Error::FromErrno("connect", err);
    }
    if (Error err = WaitWithContext(fd, POLLOUT, ctx, limit)) {
      ::close(fd);
      return err;
    }
    int soErr = 0;
    socklen_t len = sizeof soErr;
    if (::getsockopt(fd, SOL_SOCKET, SO_ERROR, &soErr, &len) != 0) soErr = errno;
    if (soErr != 0) {
      ::close(fd);
      return Error::FromErrno("connect", soErr);
    }
  }
  // Small control messages must not wait for Nagle's algorithm.
  setSockOpt(fd, IPPROTO_TCP, TCP_NODELAY, 1);
  // Keep-alive probes every 15 s after 15 s idle find a dead peer on an
  // otherwise quiet connection.
  setSockOpt(fd, SOL_SOCKET, SO_KEEPALIVE, 1);
  setSockOpt(fd, IPPROTO_TCP, TCP_KEEPIDLE, 15);
  setSockOpt(fd, IPPROTO_TCP, TCP_KEEPINTVL, 15);
  return fd;
}

// The deadline for one of `left` remaining addresses: an equal share of the
// time left, but at least 2 s when that much is left, so that one address
// that never answers does not starve the others.
std::optional<MonoTime> partialDeadline(std::optional<MonoTime> deadline, size_t left) {
  if (!deadline || left <= 1) return std::nullopt;
  constexpr Duration kSaneMinimum = seconds(2);
  MonoTime now = std::chrono::steady_clock::now();
  Duration remaining = *deadline - now;
  Duration share = remaining / static_cast<int64_t>(left);
  if (share < kSaneMinimum) share = std::min(remaining, kSaneMinimum);
  return now + share;
}

// ctx's error if it has ended (or its deadline passed), else empty.
Error contextEnded(const sync::Context& ctx) {
  if (Error err = ctx.Err()) return err;
  if (Passed(ctx.Deadline())) return sync::kDeadlineExceeded;
  return Error();
}

}  // namespace

Result<int> DialFd(const sync::Context& ctx, std::string_view host, uint16_t port) {
  const std::string prefix = "dial tcp " + joinHostPort(host, port);
  if (Error err = contextEnded(ctx)) return Error::Wrap(prefix, err);
  auto addresses = resolve(ctx, host, port);
  if (!addresses.ok()) {
    if (Error err = contextEnded(ctx)) return Error::Wrap(prefix, err);
    return Error::Wrap("dial tcp", addresses.error());
  }
  Error first;
  for (size_t i = 0; i < addresses->size(); i++) {
    const Address& a = (*addresses)[i];
    auto fd = connectOne(ctx, a, partialDeadline(ctx.Deadline(), addresses->size() - i));
    if (fd.ok()) return *fd;
    if (Error err = contextEnded(ctx)) return Error::Wrap(prefix, err);
    if (!first) first = Error::Wrap("dial tcp " + a.text, fd.error());
  }
  if (!first) first = Error::Wrap(prefix, Error::New("no suitable address found"));
  return first;
}

}  // namespace internal

Result<std::unique_ptr<Stream>> DialTCP(const sync::Context& ctx, std::string_view host,
                                        uint16_t port) {
  auto fd = internal::DialFd(ctx, host, port);
  if (!fd.ok()) return fd.error();
  return internal::NewSocketStream(*fd);
}

}  // namespace velto::net
