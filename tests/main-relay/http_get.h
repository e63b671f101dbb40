// A minimal HTTP/1.0 client over loopback TCP for tests of the profiling server:
// one request per connection, read until the server closes, 10 s time-outs.
#pragma once

#include <arpa/inet.h>
#include <netinet/in.h>
#include <sys/socket.h>
#include <sys/time.h>
#include <unistd.h>

#include <optional>
#include <string>

namespace velto::relay::testing {

struct HTTPResponse {
  int status = 0;
  std::string head;  // status line and headers
  std::string body;
};

// method path to 127.0.0.1:port (or [::1]:port), without a body; nothing
// when the connection or the exchange fails.
inline std::optional<HTTPResponse> HTTPRequest(int port, const std::string& method,
                                               const std::string& path, bool v6 = false) {
  int fd = ::socket(v6 ? AF_INET6 : AF_INET, SOCK_STREAM | SOCK_CLOEXEC, 0);
  if (fd < 0) return std::nullopt;
  const timeval tv{10, 0};
  ::setsockopt(fd, SOL_SOCKET, SO_RCVTIMEO, &tv, sizeof tv);
  ::setsockopt(fd, SOL_SOCKET, SO_SNDTIMEO, &tv, sizeof tv);
  sockaddr_storage ss{};
  socklen_t len;
  if (v6) {
    auto* a = reinterpret_cast<sockaddr_in6*>(&ss);
    a->sin6_family = AF_INET6;
    a->sin6_addr = in6addr_loopback;
    a->sin6_port = htons(static_cast<uint16_t>(port));
    len = sizeof *a;
  } else {
    auto* a = reinterpret_cast<sockaddr_in*>(&ss);
    a->sin_family = AF_INET;
    a->sin_addr.s_addr = htonl(INADDR_LOOPBACK);
    a->sin_port = htons(static_cast<uint16_t>(port));
    len = sizeof *a;
  }
  if (::connect(fd, reinterpret_cast<sockaddr*>(&ss), len) != 0) {
    ::close(fd);
    return std::nullopt;
  }
  const std::string req =
      method + " " + path + " HTTP/1.0\r\nHost: localhost\r\nContent-Length: 0\r\n\r\n";
  if (::send(fd, req.data(), req.size(), MSG_NOSIGNAL) != static_cast<ssize_t>(req.size())) {
    ::close(fd);
    return std::nullopt;
  }
  std::string all;
  char buf[8192];
  for (;;) {
    ssize_t n = ::recv(fd, buf, sizeof buf, 0);
    if (n == 0) break;
    if (n < 0) {
      ::close(fd);
      return std::nullopt;
    }
    all.append(buf, static_cast<size_t>(n));
  }
  ::close(fd);
  size_t end = all.find("\r\n\r\n");
  if (end == std::string::npos || all.size() < 12) return std::nullopt;
  HTTPResponse res;
  res.head = all.substr(0, end);
  res.body = all.substr(end + 4);
  res.status = std::atoi(all.c_str() + 9);  // "HTTP/1.1 200 OK"
  return res;
}

inline std::optional<HTTPResponse> HTTPGet(int port, const std::string& path, bool v6 = false) {
  return HTTPRequest(port, "GET", path, v6);
}

}  // namespace velto::relay::testing
