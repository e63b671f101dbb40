// URL and query parsing on arbitrary bytes: nothing may crash, a parsed URL
// must survive String() and a second parse unchanged, and form encoding must
// round-trip.
#include <cstdint>
#include <cstdlib>
#include <string>
#include <string_view>

#include "net/url.h"

namespace {

void check(bool ok) {
  if (!ok) std::abort();
}

bool sameParts(const velto::net::URL& a, const velto::net::URL& b) {
  return a.scheme == b.scheme && a.user == b.user && a.host == b.host && a.port == b.port &&
         a.path == b.path && a.rawQuery == b.rawQuery && a.fragment == b.fragment &&
         a.hostIsIPv6 == b.hostIsIPv6;
}

}  // namespace

extern "C" int LLVMFuzzerTestOneInput(const uint8_t* data, size_t size) {
  std::string_view in(reinterpret_cast<const char*>(data), size);

  auto u = velto::net::ParseURL(in);
  if (u.ok()) {
    auto again = velto::net::ParseURL(u->String());
    check(again.ok());
    check(sameParts(*u, *again));
    (void)u->HostPort();
    (void)u->PortNumber();
  } else {
    // The error never repeats the input (URLs carry credentials): it is a
    // fixed text with at most a position.
    std::string_view msg = u.error().Message();
    std::string_view fixed = "parse URL: syntax error";
    check(msg.substr(0, fixed.size()) == fixed);
    msg.remove_prefix(fixed.size());
    std::string_view at = " at offset ";
    if (!msg.empty()) {
      check(msg.substr(0, at.size()) == at);
      msg.remove_prefix(at.size());
      check(!msg.empty() && msg.find_first_not_of("0123456789") == std::string_view::npos);
    }
  }

  auto q = velto::net::ParseQuery(in);
  if (q.ok()) {
    auto again = velto::net::ParseQuery(velto::net::EncodeQuery(*q));
    check(again.ok());
    // Keys without values vanish from the encoding; none can come from a parse.
    check(*again == *q);
  }
  (void)velto::net::ParseQueryLenient(in);

  auto back = velto::net::QueryUnescape(velto::net::QueryEscape(in));
  check(back.ok() && *back == in);
  return 0;
}
