// The upgrade response-head parser: any bytes, fed at once or in pieces, give
// the same outcome, consume nothing beyond the head, and respect the size cap.
#include <cstddef>
#include <cstdint>
#include <string>

#include "ws/goodws/http.h"

namespace {

using velto::goodws::ResponseHeadParser;

struct Outcome {
  bool done = false;
  size_t used = 0;
  std::string error;
  int status = 0;
  size_t headers = 0;
};

Outcome parse(const uint8_t* data, size_t size, size_t step) {
  Outcome out;
  ResponseHeadParser p;
  size_t pos = 0;
  while (pos < size && !p.Done()) {
    size_t n = step == 0 ? size - pos : std::min(step, size - pos);
    velto::Result<size_t> used = p.Feed(std::span<const uint8_t>(data + pos, n));
    if (!used.ok()) {
      out.error = used.error().Message();
      return out;  // how much came before the error depends on the pieces
    }
    if (*used > n) __builtin_trap();
    pos += *used;
    if (*used < n && !p.Done()) __builtin_trap();  // stopped early without a reason
  }
  out.done = p.Done();
  out.used = pos;
  if (out.done) {
    out.status = p.Head().status;
    out.headers = p.Head().headers.size();
    if (out.status < 0 || out.status > 999) __builtin_trap();
    if (out.used < 2 || data[out.used - 1] != '\n') __builtin_trap();
  }
  if (out.used > velto::goodws::kMaxResponseHead) __builtin_trap();
  return out;
}

}  // namespace

extern "C" int LLVMFuzzerTestOneInput(const uint8_t* data, size_t size) {
  if (size == 0) return 0;
  size_t step = 1 + data[0] % 13;
  data += 1;
  size -= 1;
  Outcome a = parse(data, size, 0);
  Outcome b = parse(data, size, step);
  if (a.done != b.done || a.used != b.used || a.error != b.error || a.status != b.status ||
      a.headers != b.headers) {
    __builtin_trap();
  }
  return 0;
}
