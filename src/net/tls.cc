// TLS client streams on OpenSSL.
//
// An SSL object must never be entered by two threads at once, yet a reader
// and a writer use the stream concurrently. Every SSL_* call on it is made
// under sslMu_ with a non-blocking socket, so each call is short; waiting for
// the socket (WANT_READ / WANT_WRITE) happens outside the lock through the
// SocketCore, which also brings deadlines and Close.
//
// The socket is reached through a small BIO of our own that sends with
// MSG_NOSIGNAL, so a write to a reset connection returns EPIPE instead of
// raising SIGPIPE; the process's SIGPIPE disposition is left alone.

#include <arpa/inet.h>
#include <openssl/err.h>
#include <openssl/ssl.h>
#include <openssl/x509v3.h>
#include <sys/socket.h>

#include <cerrno>
#include <climits>
#include <memory>
#include <mutex>
#include <string>

#include "net/dial.h"
#include "net/socket_core.h"
#include "sync/context.h"

namespace velto::net {

namespace {

using internal::Dir;
using internal::SocketCore;

// State behind our BIO. fd is static; lastErrno is written by whichever
// thread is inside an SSL call, so it is guarded by the stream's sslMu_.
struct BioState {
  int fd = -1;
  int lastErrno = 0;
};

int bioWrite(BIO* b, const char* data, int len) {
  auto* st = static_cast<BioState*>(BIO_get_data(b));
  BIO_clear_retry_flags(b);
  for (;;) {
    ssize_t n = ::send(st->fd, data, static_cast<size_t>(len), MSG_NOSIGNAL);
    if (n >= 0) return static_cast<int>(n);
    if (errno == EINTR) continue;
    st->lastErrno = errno;
    if (errno == EAGAIN || errno == EWOULDBLOCK) BIO_set_retry_write(b);
    return -1;
  }
}

int bioRead(BIO* b, char* buf, int len) {
  auto* st = static_cast<BioState*>(BIO_get_data(b));
  BIO_clear_retry_flags(b);
  for (;;) {
    ssize_t n = ::recv(st->fd, buf, static_cast<size_t>(len), 0);
    if (n >= 0) return static_cast<int>(n);
    if (errno == EINTR) continue;
    st->lastErrno = errno;
    if (errno == EAGAIN || errno == EWOULDBLOCK) BIO_set_retry_read(b);
    return -1;
  }
}

long bioCtrl(BIO*, int cmd, long, void*) {
  // Writes are never buffered here, so a flush always succeeds; everything
  // else is unsupported.
  return cmd == BIO_CTRL_FLUSH ? 1 : 0;
}

BIO_METHOD* socketBioMethod() {
  // Created once and kept for the life of the process.
  static BIO_METHOD* method = [] {
    BIO_METHOD* m = BIO_meth_new(BIO_get_new_index() | BIO_TYPE_SOURCE_SINK, "velto socket");
    if (m == nullptr || !BIO_meth_set_write(m, bioWrite) || !BIO_meth_set_read(m, bioRead) ||
        !BIO_meth_set_ctrl(m, bioCtrl)) {
      internal::Fatal("BIO_meth_new");
    }
    return m;
  }();
  return method;
}

// The text of the newest OpenSSL error on this thread's queue, or fallback.
// Empties the queue, so nothing is left behind for other code on the thread.
std::string sslErrorText(const char* fallback) {
  unsigned long e = ERR_peek_last_error();
  std::string text = fallback;
  if (const char* reason = e != 0 ? ERR_reason_error_string(e) : nullptr) {
    text = reason;
  } else if (e != 0) {
    char buf[256];
    ERR_error_string_n(e, buf, sizeof buf);
    text = buf;
  }
  ERR_clear_error();
  return text;
}

bool isIPLiteral(const std::string& s) {
  unsigned char buf[sizeof(in6_addr)];
  return inet_pton(AF_INET, s.c_str(), buf) == 1 || inet_pton(AF_INET6, s.c_str(), buf) == 1;
}

struct CtxFree {
  void operator()(SSL_CTX* c) const { SSL_CTX_free(c); }
};

// A client context, built per dial so that the trusted roots are read from
// the default verify paths (SSL_CERT_FILE / SSL_CERT_DIR) at dial time.
Result<std::unique_ptr<SSL_CTX, CtxFree>> newClientContext() {
  ERR_clear_error();
  std::unique_ptr<SSL_CTX, CtxFree> ctx(SSL_CTX_new(TLS_client_method()));
  if (!ctx) return Error::New("tls: " + sslErrorText("cannot create context"));
  SSL_CTX_set_min_proto_version(ctx.get(), TLS1_2_VERSION);
  SSL_CTX_set_max_proto_version(ctx.get(), TLS1_3_VERSION);
  SSL_CTX_set_verify(ctx.get(), SSL_VERIFY_PEER, nullptr);
  if (SSL_CTX_set_default_verify_paths(ctx.get()) != 1) {
    return Error::New("tls: loading trusted roots: " + sslErrorText("failed"));
  }
  SSL_CTX_set_session_cache_mode(ctx.get(), SSL_SESS_CACHE_OFF);
  // No renegotiation: SSL_write then never needs to read, and SSL_read never
  // starts a handshake behind the writer's back. A peer closing TCP without
  // close_notify is an ordinary end of stream (the framing above carries its
  // own message boundaries).
  SSL_CTX_set_options(ctx.get(),
                      SSL_OP_NO_RENEGOTIATION | SSL_OP_IGNORE_UNEXPECTED_EOF | SSL_OP_NO_TICKET);
  // SSL_write returns after each record, so a write is resumed exactly where
  // it stopped after WANT_WRITE.
  SSL_CTX_set_mode(ctx.get(), SSL_MODE_ENABLE_PARTIAL_WRITE | SSL_MODE_ACCEPT_MOVING_WRITE_BUFFER);
  return ctx;
}

class TlsStream final : public Stream {
 public:
  explicit TlsStream(int fd) : core_(fd) { bio_.fd = fd; }
  ~TlsStream() override {
    if (ssl_ != nullptr) SSL_free(ssl_);
  }

  // Runs the client handshake, bounded by ctx. Called once, before the
  // stream is shared.
  Error Handshake(const sync::Context& ctx, std::string serverName) {
    if (!serverName.empty() && serverName.back() == '.') serverName.pop_back();
    if (serverName.empty()) return Error::New("tls: server name required");
    auto sslCtx = newClientContext();
    if (!sslCtx.ok()) return sslCtx.error();
    ERR_clear_error();
    ssl_ = SSL_new(sslCtx->get());
    if (ssl_ == nullptr) return Error::New("tls: " + sslErrorText("cannot create session"));
    BIO* bio = BIO_new(socketBioMethod());
    if (bio == nullptr) return Error::New("tls: " + sslErrorText("cannot create BIO"));
    BIO_set_data(bio, &bio_);
    BIO_set_init(bio, 1);
    SSL_set_bio(ssl_, bio, bio);

    SSL_set_hostflags(ssl_, X509_CHECK_FLAG_NO_PARTIAL_WILDCARDS);
    if (isIPLiteral(serverName)) {
      // Server name indication carries host names only; an address is
      // matched against the certificate's IP entries.
      if (X509_VERIFY_PARAM_set1_ip_asc(SSL_get0_param(ssl_), serverName.c_str()) != 1) {
        return Error::New("tls: " + sslErrorText("bad server address"));
      }
    } else if (SSL_set_tlsext_host_name(ssl_, serverName.c_str()) != 1 ||
               SSL_set1_host(ssl_, serverName.c_str()) != 1) {
      return Error::New("tls: " + sslErrorText("bad server name"));
    }
    SSL_set_connect_state(ssl_);

    for (;;) {
      ERR_clear_error();
      bio_.lastErrno = 0;
      int rc = SSL_do_handshake(ssl_);
      if (rc == 1) return Error();
      int sslErr = SSL_get_error(ssl_, rc);
      short events;
      if (sslErr == SSL_ERROR_WANT_READ) {
        events = POLLIN;
      } else if (sslErr == SSL_ERROR_WANT_WRITE) {
        events = POLLOUT;
      } else {
        fatal_ = true;
        long verify = SSL_get_verify_result(ssl_);
        if (verify != X509_V_OK) {
          ERR_clear_error();
          return Error::New(std::string("tls: failed to verify certificate: ") +
                            X509_verify_cert_error_string(verify));
        }
        return Error::Wrap("tls: handshake failed", describe(sslErr, "read"));
      }
      if (Error err = internal::WaitWithContext(core_.fd(), events, ctx)) {
        return Error::Wrap("tls: handshake", err);
      }
    }
  }

  Result<size_t> Read(void* buf, size_t len) override {
    if (len == 0) return size_t{0};
    const int chunk = len > INT_MAX ? INT_MAX : static_cast<int>(len);
    for (;;) {
      if (Error err = core_.Check(Dir::kRead)) return err;
      int sslErr;
      Error err;
      {
        std::lock_guard lock(sslMu_);
        ERR_clear_error();
        bio_.lastErrno = 0;
        int n = SSL_read(ssl_, buf, chunk);
        if (n > 0) return static_cast<size_t>(n);
        sslErr = SSL_get_error(ssl_, n);
        if (sslErr == SSL_ERROR_SSL || sslErr == SSL_ERROR_SYSCALL) {
          fatal_ = true;
          err = describe(sslErr, "read");
        }
      }
      switch (sslErr) {
        case SSL_ERROR_WANT_READ:
          if (Error e = core_.Wait(Dir::kRead, POLLIN)) return e;
          continue;
        case SSL_ERROR_WANT_WRITE:
          if (Error e = core_.Wait(Dir::kRead, POLLOUT)) return e;
          continue;
        case SSL_ERROR_ZERO_RETURN:
          // After Close the socket is shut down and reads see an end of stream.
          return core_.Closed() ? kClosed : kEOF;
        default:
          if (core_.Closed()) return kClosed;
          return err ? err : Error::New("tls: " + sslErrorText("read failed"));
      }
    }
  }

  Error Write(const void* data, size_t len) override {
    // Once a write failed after it began, part of a record may be stuck in
    // the session, and any later record would corrupt the stream.
    if (writeErr_) return writeErr_;
    auto p = static_cast<const char*>(data);
    size_t done = 0;
    bool started = false;
    while (done < len) {
      if (Error err = core_.Check(Dir::kWrite)) return fail(err, started);
      const size_t left = len - done;
      const int chunk = left > INT_MAX ? INT_MAX : static_cast<int>(left);
      int n;
      int sslErr = SSL_ERROR_NONE;
      Error err;
      {
        std::lock_guard lock(sslMu_);
        ERR_clear_error();
        bio_.lastErrno = 0;
        n = SSL_write(ssl_, p + done, chunk);
        if (n > 0) {
          writePending_ = false;
        } else {
          sslErr = SSL_get_error(ssl_, n);
          if (sslErr == SSL_ERROR_WANT_WRITE || sslErr == SSL_ERROR_WANT_READ) {
            writePending_ = true;
          } else {
            fatal_ = true;
            err = describe(sslErr, "write");
          }
        }
      }
      started = true;
      if (n > 0) {
        done += static_cast<size_t>(n);
        continue;
      }
      if (sslErr == SSL_ERROR_WANT_WRITE || sslErr == SSL_ERROR_WANT_READ) {
        short events = sslErr == SSL_ERROR_WANT_WRITE ? POLLOUT : POLLIN;
        if (Error e = core_.Wait(Dir::kWrite, events)) return fail(e, started);
        continue;
      }
      if (core_.Closed()) return fail(kClosed, started);
      return fail(err ? err : Error::New("tls: " + sslErrorText("write failed")), started);
    }
    return Error();
  }

  Error Close() override {
    // Closed first, so that a reader woken by the peer's answer to our
    // close_notify reports kClosed rather than the end of stream.
    if (core_.MarkClosed()) {
      std::lock_guard lock(sslMu_);
      // One non-blocking attempt at close_notify; never after a fatal error
      // or in the middle of a record the writer has not finished.
      if (!fatal_ && !writePending_) {
        ERR_clear_error();
        (void)SSL_shutdown(ssl_);
        ERR_clear_error();
      }
    }
    core_.Shutdown();
    return Error();
  }

  void SetReadDeadline(std::optional<MonoTime> t) override { core_.SetDeadline(Dir::kRead, t); }
  void SetWriteDeadline(std::optional<MonoTime> t) override { core_.SetDeadline(Dir::kWrite, t); }

 private:
  // An error for a failed SSL call, read under sslMu_ (it consults the BIO's
  // errno and this thread's OpenSSL error queue).
  Error describe(int sslErr, const char* op) {
    if (sslErr == SSL_ERROR_SYSCALL && ERR_peek_last_error() == 0) {
      if (bio_.lastErrno != 0) return Error::FromErrno(op, bio_.lastErrno);
      return kEOF;
    }
    return Error::New("tls: " + sslErrorText("protocol error"));
  }

  // Owned by the writer.
  Error fail(Error err, bool started) {
    if (started) writeErr_ = err;
    return err;
  }

  SocketCore core_;
  std::mutex sslMu_;
  SSL* ssl_ = nullptr;  // calls guarded by sslMu_; set once in Handshake; freed in ~TlsStream
  BioState bio_;        // fd static; lastErrno guarded by sslMu_
  bool fatal_ = false;  // guarded by sslMu_: the session failed; no close_notify
  bool writePending_ = false;  // guarded by sslMu_: a record is partly written
  Error writeErr_;             // owned by the writer
};

}  // namespace

Result<std::unique_ptr<Stream>> DialTLS(const sync::Context& ctx, std::string_view host,
                                        uint16_t port, std::string_view serverName) {
  if (serverName.empty() || serverName == ".") return Error::New("tls: server name required");
  auto fd = internal::DialFd(ctx, host, port);
  if (!fd.ok()) return fd.error();
  auto stream = std::make_unique<TlsStream>(*fd);
  if (Error err = stream->Handshake(ctx, std::string(serverName))) return err;
  return std::unique_ptr<Stream>(std::move(stream));
}

}  // namespace velto::net
