// TLS client streams against an OpenSSL echo server on loopback, with a
// throw-away CA and server certificate made at start-up. SSL_CERT_FILE points
// at that CA (and SSL_CERT_DIR at an empty folder), so the system's roots
// play no part.

#include <gtest/gtest.h>
#include <netinet/in.h>
#include <openssl/err.h>
#include <openssl/evp.h>
#include <openssl/pem.h>
#include <openssl/ssl.h>
#include <openssl/x509v3.h>
#include <poll.h>
#include <pthread.h>
#include <signal.h>
#include <sys/socket.h>
#include <unistd.h>

#include <atomic>
#include <chrono>
#include <cstdio>
#include <cstdlib>
#include <filesystem>
#include <mutex>
#include <string>
#include <thread>
#include <vector>

#include "net/crypto.h"
#include "net/dial.h"
#include "net/stream.h"
#include "net/test_util.h"
#include "sync/context.h"

namespace velto::net {
namespace {

using std::chrono::steady_clock;
using testing::Listener;
using testing::ThreadId;
using testing::WaitBlockedInPoll;

MonoTime Now() { return steady_clock::now(); }

// A key pair and a certificate.
struct Identity {
  EVP_PKEY* key = nullptr;
  X509* cert = nullptr;
  // Frees both objects together; each Identity owns its key and certificate.
  ~Identity() {
    X509_free(cert);
    EVP_PKEY_free(key);
  }
};

void addExt(X509* cert, X509* issuer, int nid, const char* value) {
  X509V3_CTX ctx;
  // Gives the issuer and subject to the extension context so "hash" and "keyid:always" can be
  // computed from their keys.
  X509V3_set_ctx(&ctx, issuer, cert, nullptr, nullptr, 0);
  X509_EXTENSION* ext = X509V3_EXT_conf_nid(nullptr, &ctx, nid, value);
  // On failure this assertion returns from addExt only; the caller carries on.
  ASSERT_NE(ext, nullptr) << value;
  X509_add_ext(cert, ext, -1);
  X509_EXTENSION_free(ext);
}

// A certificate for cn, signed by issuer (self-signed when issuer is null).
void makeIdentity(Identity* id, const char* cn, const Identity* issuer, const char* sans) {
  id->key = EVP_EC_gen("P-256");
  ASSERT_NE(id->key, nullptr);
  id->cert = X509_new();
  X509* c = id->cert;
  // Value 2 means an X.509 v3 certificate, which extensions need.
  X509_set_version(c, 2);
  uint8_t serial[8];
  ASSERT_FALSE(RandomBytes(serial));
  // Clearing the top bit keeps the 8-byte serial a positive integer.
  serial[0] &= 0x7f;
  BIGNUM* bn = BN_bin2bn(serial, sizeof serial, nullptr);
  BN_to_ASN1_INTEGER(bn, X509_get_serialNumber(c));
  BN_free(bn);
  // Valid from one hour back to one day ahead, so small clock differences do not make it not yet
  // valid.
  X509_gmtime_adj(X509_getm_notBefore(c), -3600);
  X509_gmtime_adj(X509_getm_notAfter(c), 86400);
  X509_set_pubkey(c, id->key);
  X509_NAME* name = X509_get_subject_name(c);
  X509_NAME_add_entry_by_txt(name, "CN", MBSTRING_ASC, reinterpret_cast<const unsigned char*>(cn),
                             -1, -1, 0);
  X509* issuerCert = issuer ? issuer->cert : c;
  X509_set_issuer_name(c, X509_get_subject_name(issuerCert));
  addExt(c, issuerCert, NID_subject_key_identifier, "hash");
  // With no issuer this is a self-signed CA that may sign certificates; otherwise a server leaf
  // with serverAuth and the given SANs, which the client checks names against.
  if (issuer == nullptr) {
    addExt(c, issuerCert, NID_basic_constraints, "critical,CA:TRUE");
    addExt(c, issuerCert, NID_key_usage, "critical,keyCertSign,cRLSign");
  } else {
    addExt(c, issuerCert, NID_authority_key_identifier, "keyid:always");
    addExt(c, issuerCert, NID_basic_constraints, "critical,CA:FALSE");
    addExt(c, issuerCert, NID_key_usage, "critical,digitalSignature");
    addExt(c, issuerCert, NID_ext_key_usage, "serverAuth");
    addExt(c, issuerCert, NID_subject_alt_name, sans);
  }
  // Signed by the issuer's key, or its own when self-signed.
  ASSERT_GT(X509_sign(c, issuer ? issuer->key : id->key, EVP_sha256()), 0);
}

// An echo server: accepts connections on a loopback listener, handshakes
// with the given identity and versions, and echoes until the client closes.
class EchoServer {
 public:
  EchoServer(const Identity& id, int maxVersion) : listener_("127.0.0.1") {
    ctx_ = SSL_CTX_new(TLS_server_method());
    // Always allows 1.2 up to maxVersion, so a test can limit the server to TLS 1.2.
    SSL_CTX_set_min_proto_version(ctx_, TLS1_2_VERSION);
    SSL_CTX_set_max_proto_version(ctx_, maxVersion);
    SSL_CTX_use_certificate(ctx_, id.cert);
    SSL_CTX_use_PrivateKey(ctx_, id.key);
    // The acceptor starts last, once the context holds its certificate and key.
    acceptor_ = std::thread([this] { acceptLoop(); });
  }
  ~EchoServer() {
    // Set first so the acceptor, which polls with a 100 ms timeout, sees it and leaves its loop.
    stopping_ = true;
    {
      std::lock_guard lock(mu_);
      // Shutting down open connections makes each worker's blocked SSL_read return so it can end.
      for (int fd : conns_) ::shutdown(fd, SHUT_RDWR);
    }
    ::shutdown(listener_.fd(), SHUT_RDWR);
    // The acceptor is joined before workers_ is walked, so no new worker is added during the loop.
    acceptor_.join();
    for (auto& t : workers_) t.join();
    SSL_CTX_free(ctx_);
  }

  uint16_t port() const { return listener_.port(); }
  // The protocol version of the newest completed handshake (0 if none).
  int LastVersion() const { return lastVersion_; }
  // If true, the server handshakes and then stays silent until the client
  // closes (for blocked-read tests).
  void SetSilent(bool silent) { silent_ = silent; }

 private:
  void acceptLoop() {
    // OpenSSL's own socket BIO writes with write(2); a server writing to a
    // client that left must not kill the test. SIGPIPE is thread-directed,
    // so blocking it here (inherited by the workers) leaves the client's
    // threads with the default disposition, which the tests rely on.
    sigset_t pipe;
    sigemptyset(&pipe);
    sigaddset(&pipe, SIGPIPE);
    pthread_sigmask(SIG_BLOCK, &pipe, nullptr);
    while (!stopping_) {
      pollfd p{listener_.fd(), POLLIN, 0};
      // The short timeout keeps stopping_ checked at least every 100 ms.
      if (::poll(&p, 1, 100) <= 0) continue;
      // Accepted sockets stay blocking, so SSL_accept, SSL_read and SSL_write wait on their own.
      int fd = ::accept4(listener_.fd(), nullptr, nullptr, SOCK_CLOEXEC);
      if (fd < 0) continue;
      std::lock_guard lock(mu_);
      conns_.push_back(fd);
      // conns_ and workers_ are updated under mu_ because the destructor reads conns_ from another
      // thread.
      workers_.emplace_back([this, fd] { serve(fd); });
    }
  }

  void serve(int fd) {
    SSL* ssl = SSL_new(ctx_);
    SSL_set_fd(ssl, fd);
    if (SSL_accept(ssl) == 1) {
      // Records the version each time a handshake completes, so LastVersion reports the latest
      // one.
      lastVersion_ = SSL_version(ssl);
      char buf[16384];
      for (;;) {
        int n = SSL_read(ssl, buf, sizeof buf);
        if (n <= 0) break;
        // Silent mode keeps reading so it notices the client close, but sends nothing back.
        if (silent_) continue;
        if (SSL_write(ssl, buf, n) != n) break;
      }
      SSL_shutdown(ssl);
    }
    SSL_free(ssl);
    // Clears errors this connection left on this thread's OpenSSL error queue.
    ERR_clear_error();
    std::lock_guard lock(mu_);
    // The fd is removed under mu_ before close, so the destructor never shuts down a number that
    // was already closed and may be reused.
    std::erase(conns_, fd);
    ::close(fd);
  }

  Listener listener_;
  SSL_CTX* ctx_ = nullptr;
  std::atomic<bool> stopping_{false};
  std::atomic<bool> silent_{false};
  std::atomic<int> lastVersion_{0};
  std::thread acceptor_;
  std::mutex mu_;
  std::vector<int> conns_;            // guarded by mu_
  std::vector<std::thread> workers_;  // guarded by mu_ while the acceptor runs
};

class TLSTest : public ::testing::Test {
 protected:
  static void SetUpTestSuite() {
    ca_ = new Identity;
    server_ = new Identity;
    rogueCA_ = new Identity;
    rogueServer_ = new Identity;
    makeIdentity(ca_, "velto test CA", nullptr, nullptr);
    makeIdentity(server_, "localhost", ca_, "DNS:localhost,IP:127.0.0.1");
    makeIdentity(rogueCA_, "velto rogue CA", nullptr, nullptr);
    makeIdentity(rogueServer_, "localhost", rogueCA_, "DNS:localhost,IP:127.0.0.1");

    // The process id in the folder name keeps parallel test runs from sharing files.
    dir_ = new std::filesystem::path(std::filesystem::temp_directory_path() /
                                     ("velto-net-tls-" + std::to_string(::getpid())));
    std::filesystem::create_directories(*dir_ / "empty");
    std::string caFile = (*dir_ / "ca.pem").string();
    FILE* f = std::fopen(caFile.c_str(), "w");
    ASSERT_NE(f, nullptr);
    PEM_write_X509(f, ca_->cert);
    std::fclose(f);
    // Set once, before any thread runs; every dial reads them afresh.
    ::setenv("SSL_CERT_FILE", caFile.c_str(), 1);
    ::setenv("SSL_CERT_DIR", (*dir_ / "empty").c_str(), 1);
  }
  static void TearDownTestSuite() {
    std::filesystem::remove_all(*dir_);
    delete dir_;
    delete ca_;
    delete server_;
    delete rogueCA_;
    delete rogueServer_;
  }

  static Result<std::unique_ptr<Stream>> Dial(const EchoServer& s, const char* serverName) {
    auto ctx = sync::Context::WithTimeout(nullptr, std::chrono::seconds(10));
    return DialTLS(*ctx, "127.0.0.1", s.port(), serverName);
  }

  // Loops because a single Read may return fewer than n bytes.
  static Result<std::string> ReadN(Stream& s, size_t n) {
    std::string out(n, '\0');
    size_t got = 0;
    while (got < n) {
      auto r = s.Read(out.data() + got, n - got);
      if (!r.ok()) return r.error();
      got += *r;
    }
    return out;
  }

  static inline Identity* ca_ = nullptr;
  static inline Identity* server_ = nullptr;
  static inline Identity* rogueCA_ = nullptr;
  static inline Identity* rogueServer_ = nullptr;
  static inline std::filesystem::path* dir_ = nullptr;
};

TEST_F(TLSTest, TrustedServerEchoes) {
  struct Case {
    const char* name;
    int maxVersion;
    const char* serverName;
  };
  constexpr Case kCases[] = {
      {"TLS 1.3", TLS1_3_VERSION, "localhost"},
      {"TLS 1.2 only", TLS1_2_VERSION, "localhost"},
      {"IP address as server name", TLS1_3_VERSION, "127.0.0.1"},
  };
  for (const Case& c : kCases) {
    SCOPED_TRACE(c.name);
    EchoServer server(*server_, c.maxVersion);
    auto s = Dial(server, c.serverName);
    ASSERT_TRUE(s.ok()) << s.error().Message();
    ASSERT_FALSE((*s)->Write("hello tls", 9));
    auto got = ReadN(**s, 9);
    ASSERT_TRUE(got.ok()) << got.error().Message();
    EXPECT_EQ(*got, "hello tls");
    // The server records the version it agreed, so this shows the client went up to TLS 1.3 or
    // fell back to 1.2 as offered.
    EXPECT_EQ(server.LastVersion(), c.maxVersion);
    ASSERT_FALSE((*s)->Close());
    char buf[1];
    // After Close, Read fails with kClosed.
    EXPECT_EQ((*s)->Read(buf, 1).error(), kClosed);
  }
}

TEST_F(TLSTest, VerificationFailures) {
  struct Case {
    const char* name;
    const Identity* identity;
    const char* serverName;
    const char* error;
  };
  const Case kCases[] = {
      {"untrusted CA", rogueServer_, "localhost",
       "tls: failed to verify certificate: unable to get local issuer certificate"},
      {"wrong host name", server_, "relay.example.com",
       "tls: failed to verify certificate: hostname mismatch"},
      {"wrong address", server_, "127.0.0.2",
       "tls: failed to verify certificate: IP address mismatch"},
  };
  for (const Case& c : kCases) {
    SCOPED_TRACE(c.name);
    EchoServer server(*c.identity, TLS1_3_VERSION);
    auto s = Dial(server, c.serverName);
    ASSERT_FALSE(s.ok());
    EXPECT_EQ(s.error().Message(), c.error);
  }
  EchoServer server(*server_, TLS1_3_VERSION);
  // An empty server name is refused with its own message.
  auto s = Dial(server, "");
  ASSERT_FALSE(s.ok());
  EXPECT_EQ(s.error().Message(), "tls: server name required");
}

TEST_F(TLSTest, HandshakeStopsWhenContextIsCancelled) {
  // A plain TCP listener that never answers the ClientHello.
  Listener mute("127.0.0.1");
  ASSERT_TRUE(mute.ok());
  auto ctx = sync::Context::WithCancel(nullptr);
  std::atomic<pid_t> tid{0};
  Result<std::unique_ptr<Stream>> r = Error::New("not run");
  std::thread t([&] {
    tid = ThreadId();
    r = DialTLS(*ctx, "127.0.0.1", mute.port(), "localhost");
  });
  while (tid == 0) std::this_thread::yield();
  // Cancelling only after the thread sits in poll shows that Cancel ends a wait already under way.
  EXPECT_TRUE(WaitBlockedInPoll(tid));
  ctx->Cancel();
  t.join();
  ASSERT_FALSE(r.ok());
  EXPECT_TRUE(r.error().Is(sync::kCanceled)) << r.error().Message();
  // The cancellation error is wrapped with the handshake prefix.
  EXPECT_EQ(r.error().Message(), "tls: handshake: context canceled");
}

TEST_F(TLSTest, DeadlinesAndCloseWakeBlockedRead) {
  EchoServer server(*server_, TLS1_3_VERSION);
  // The server never answers, so every Read waits until a deadline or Close ends it.
  server.SetSilent(true);
  auto dialed = Dial(server, "localhost");
  ASSERT_TRUE(dialed.ok()) << dialed.error().Message();
  Stream& s = **dialed;
  char buf[16];

  s.SetReadDeadline(Now() + std::chrono::milliseconds(20));
  // With no data, a 20 ms deadline ends Read with kTimeout.
  EXPECT_EQ(s.Read(buf, sizeof buf).error(), kTimeout);

  // A blocked Read wakes for a deadline set from another thread, and the
  // stream stays usable afterwards.
  s.SetReadDeadline(std::nullopt);
  // Round 0 wakes the blocked Read with a deadline of now and expects kTimeout; round 1 wakes it
  // with Close and expects kClosed.
  for (int round = 0; round < 2; round++) {
    std::atomic<pid_t> tid{0};
    Error err;
    std::thread t([&] {
      tid = ThreadId();
      err = s.Read(buf, sizeof buf).error();
    });
    while (tid == 0) std::this_thread::yield();
    EXPECT_TRUE(WaitBlockedInPoll(tid));
    MonoTime woke = Now();
    if (round == 0) {
      s.SetReadDeadline(woke);
    } else {
      ASSERT_FALSE(s.Close());
    }
    t.join();
    EXPECT_LT(Now() - woke, std::chrono::milliseconds(500));
    EXPECT_EQ(err, round == 0 ? kTimeout : kClosed) << "round " << round << ": " << err.Message();
    // Clears the deadline so round 1 can only be woken by Close.
    s.SetReadDeadline(std::nullopt);
  }
  // The stream stays closed for writes too.
  EXPECT_EQ(s.Write("x", 1), kClosed);
}

TEST_F(TLSTest, ConcurrentReaderAndWriter) {
  EchoServer server(*server_, TLS1_3_VERSION);
  auto dialed = Dial(server, "localhost");
  ASSERT_TRUE(dialed.ok()) << dialed.error().Message();
  Stream& s = **dialed;

  // Enough data that both directions block on full buffers at times.
  std::string data(3 << 20, '\0');
  // 3 MiB of random bytes, so any lost, repeated or reordered byte shows up when the echo is
  // compared.
  ASSERT_FALSE(RandomBytes(std::span(reinterpret_cast<uint8_t*>(data.data()), data.size())));

  std::atomic<bool> done{false};
  Error writeErr;
  std::thread writer([&] {
    size_t off = 0;
    size_t step = 1;
    while (off < data.size() && !writeErr) {
      size_t n = std::min(step, data.size() - off);
      writeErr = s.Write(data.data() + off, n);
      off += n;
      // Sizes run 1, 4, 13, 40, 121, ... and wrap below 40000 (29524 is followed by 8573), so
      // writes both split and span TLS records.
      step = step * 3 % 40000 + 1;  // varied sizes, across record boundaries
    }
  });
  // Deadlines moved from a third thread keep kicking both sides awake.
  std::thread kicker([&] {
    while (!done) {
      // Each move pushes the deadline 30 s ahead, so it never expires; only the wake-ups matter.
      s.SetDeadline(Now() + std::chrono::seconds(30));
      std::this_thread::sleep_for(std::chrono::microseconds(200));
    }
  });
  auto echoed = ReadN(s, data.size());
  // Set once all data is echoed, which stops the kicker.
  done = true;
  writer.join();
  kicker.join();
  EXPECT_FALSE(writeErr) << writeErr.Message();
  ASSERT_TRUE(echoed.ok()) << echoed.error().Message();
  EXPECT_TRUE(*echoed == data);
}

TEST_F(TLSTest, ServerGoneEndsStreamWithoutSigpipe) {
  auto server = std::make_unique<EchoServer>(*server_, TLS1_3_VERSION);
  auto dialed = Dial(*server, "localhost");
  ASSERT_TRUE(dialed.ok()) << dialed.error().Message();
  Stream& s = **dialed;
  ASSERT_FALSE(s.Write("ping", 4));
  ASSERT_TRUE(ReadN(s, 4).ok());
  server.reset();  // closes the connection (close_notify, then FIN)

  char buf[8];
  auto r = s.Read(buf, sizeof buf);
  ASSERT_FALSE(r.ok());
  // The server's shutdown reaches the client as kEOF.
  EXPECT_EQ(r.error(), kEOF) << r.error().Message();
  Error err;
  // Retries up to 100 times 1 ms apart, since early writes may still be accepted. The test threads
  // keep the default SIGPIPE action, so a SIGPIPE would end the process instead of returning an
  // error.
  for (int i = 0; i < 100 && !err; i++) {
    err = s.Write("data", 4);
    if (!err) std::this_thread::sleep_for(std::chrono::milliseconds(1));
  }
  EXPECT_TRUE(err);
}

}  // namespace
}  // namespace velto::net
