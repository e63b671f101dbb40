/*
 * Builds immutable, shared error records: New starts a fresh identity, Wrap and WithCause link a
 * new record to an existing one, and FromErrno records a system-call code. Is and Errno walk that
 * cause chain from the outermost record inwards.
 */
#include "base/error.h"

#include <cstring>

namespace velto {

namespace {
// Message() returns a reference, so an empty Error needs a string that outlives every call.
const std::string kEmpty;
}  // namespace

Error Error::New(std::string message) {
  auto rep = std::make_shared<Rep>();
  rep->message = std::move(message);
  return Error(std::move(rep));
}

Error Error::Wrap(std::string_view prefix, const Error& cause) {
  auto rep = std::make_shared<Rep>();
  // The 2 is the ": " separator between prefix and cause message.
  rep->message.reserve(prefix.size() + 2 + cause.Message().size());
  rep->message.append(prefix).append(": ").append(cause.Message());
  rep->cause = cause.rep_;
  return Error(std::move(rep));
}

Error Error::WithCause(std::string message, const Error& cause) {
  auto rep = std::make_shared<Rep>();
  rep->message = std::move(message);
  rep->cause = cause.rep_;
  return Error(std::move(rep));
}

Error Error::FromErrno(std::string_view op, int code) {
  auto rep = std::make_shared<Rep>();
  char buf[128];
  const char* text = strerror_r(code, buf, sizeof buf);
  rep->message.append(op).append(": ").append(text);
  rep->code = code;
  return Error(std::move(rep));
}

const std::string& Error::Message() const { return rep_ ? rep_->message : kEmpty; }

Error Error::Cause() const { return rep_ ? Error(rep_->cause) : Error(); }

// An empty target matches only an empty error; otherwise each record in the chain is compared by
// address, so equal messages from different New calls never match.
bool Error::Is(const Error& target) const {
  if (!target.rep_) return !rep_;
  for (const Rep* r = rep_.get(); r != nullptr; r = r->cause.get()) {
    if (r == target.rep_.get()) return true;
  }
  return false;
}

// The outermost nonzero code wins, so a wrapping error's own code hides any deeper one.
int Error::Errno() const {
  for (const Rep* r = rep_.get(); r != nullptr; r = r->cause.get()) {
    if (r->code != 0) return r->code;
  }
  return 0;
}

}  // namespace velto
