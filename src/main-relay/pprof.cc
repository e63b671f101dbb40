/*
 * Provides a profiling HTTP server. ListenTCP turns a host:port text into one listening socket by
 * splitting it, parsing the port and resolving the host. PprofServer hands that socket to an
 * httplib server whose routes serve the /debug/pprof pages: threads read from /proc/self/task,
 * symbols looked up with dladdr, and CPU profiles written by gperftools to a temporary file. A
 * process-wide flag lets one CPU profile run at a time. Listen must succeed before Serve.
 * StartPprof runs both on a detached thread that logs the error when the server ends.
 */
#include "main-relay/pprof.h"

#include <arpa/inet.h>
#include <dirent.h>
#include <dlfcn.h>
#include <fcntl.h>
#include <gperftools/profiler.h>
#include <httplib.h>
#include <net/if.h>
#include <netdb.h>
#include <netinet/in.h>
#include <pthread.h>
#include <sys/socket.h>
#include <unistd.h>

#include <algorithm>
#include <atomic>
#include <cerrno>
#include <charconv>
#include <cstdio>
#include <cstdlib>
#include <cstring>
#include <fstream>
#include <sstream>
#include <system_error>
#include <thread>

#include "base/flags.h"
#include "base/log.h"

namespace velto::relay {
namespace {

// Used when seconds is absent, unparsable, zero or negative.
constexpr int kDefaultProfileSeconds = 30;
// A longer profile would hold a server thread, and keep every other profile
// out, for longer than anyone watches a relay.
constexpr int kMaxProfileSeconds = 3600;
// Pages are small and rare; a CPU profile holds one thread for its duration.
constexpr size_t kServerThreads = 4;

// Errors read "address <addr>: <why>"; ListenTCP adds "listen tcp" in front.
Error addrError(std::string_view addr, std::string_view why) {
  return Error::New("address " + std::string(addr) + ": " + std::string(why));
}

struct HostPort {
  std::string host;
  std::string port;
};

// host:port with IPv6 hosts in brackets; the checks and their wording follow
// the usual host:port splitting rules.
Result<HostPort> splitHostPort(std::string_view hp) {
  // The port follows the last colon, so in "[::1]:80" the index points at the colon before 80.
  size_t i = hp.rfind(':');
  if (i == std::string_view::npos) return addrError(hp, "missing port in address");
  size_t j = 0, k = 0;
  std::string_view host;
  // Bracketed form: the closing bracket must be followed directly by that last colon. "[::1]" and
  // "[::1]80" fail as missing port, and "[::1]:80:90" fails as too many colons.
  if (!hp.empty() && hp[0] == '[') {
    size_t end = hp.find(']');
    if (end == std::string_view::npos) return addrError(hp, "missing ']' in address");
    if (end + 1 == hp.size()) return addrError(hp, "missing port in address");
    if (end + 1 != i) {
      if (hp[end + 1] == ':') return addrError(hp, "too many colons in address");
      return addrError(hp, "missing port in address");
    }
    host = hp.substr(1, end - 1);
    // j and k are where stray brackets are searched from: after the opening bracket and after the
    // closing one. Both stay 0 for an unbracketed host, so any bracket there is refused.
    j = 1;
    k = end + 1;
  } else {
    host = hp.substr(0, i);
    // An unbracketed host that still holds a colon, as in "::1:80", is refused.
    if (host.find(':') != std::string_view::npos) {
      return addrError(hp, "too many colons in address");
    }
  }
  if (hp.find('[', j) != std::string_view::npos) return addrError(hp, "unexpected '[' in address");
  if (hp.find(']', k) != std::string_view::npos) return addrError(hp, "unexpected ']' in address");
  // The port text may be empty, as in "host:", and parsePort reads that as 0.
  return HostPort{std::string(host), std::string(hp.substr(i + 1))};
}

Result<uint16_t> parsePort(const std::string& port) {
  // An empty port gives 0, which lets the kernel pick a free port at bind time.
  if (port.empty()) return uint16_t{0};
  if (std::all_of(port.begin(), port.end(), [](char c) { return c >= '0' && c <= '9'; })) {
    // Leading zeros are fine; anything above 65535 is not.
    unsigned long v = 0;
    for (char c : port) {
      // Checking after every digit keeps the value from overflowing: "65536" fails at its last
      // digit, while "00080" gives 80.
      v = v * 10 + static_cast<unsigned long>(c - '0');
      if (v > 65535) return addrError(port, "invalid port");
    }
    return static_cast<uint16_t>(v);
  }
  // A port that is not all digits is looked up as a tcp service name.
  servent se;
  servent* res = nullptr;
  char buf[1024];
  if (::getservbyname_r(port.c_str(), "tcp", &se, buf, sizeof buf, &res) != 0 || res == nullptr) {
    return Error::New("lookup tcp/" + port + ": unknown port");
  }
  // s_port is in network byte order.
  return ntohs(static_cast<uint16_t>(res->s_port));
}

// The address to bind: an IP literal (with an optional %zone), the first
// address of a name, or nothing for every local address.
Result<std::optional<sockaddr_storage>> resolveHost(const std::string& host, uint16_t port) {
  // An empty host binds no specific address; ListenTCP then listens on every local address.
  if (host.empty()) return std::optional<sockaddr_storage>();
  sockaddr_storage ss{};
  auto* v4 = reinterpret_cast<sockaddr_in*>(&ss);
  if (::inet_pton(AF_INET, host.c_str(), &v4->sin_addr) == 1) {
    v4->sin_family = AF_INET;
    v4->sin_port = htons(port);
    return std::optional(ss);
  }
  std::string ip = host;
  std::string zone;
  // The zone after '%' is used only with IPv6 literals: "fe80::1%eth0" gives ip "fe80::1" and zone
  // "eth0".
  if (size_t pct = host.find('%'); pct != std::string::npos) {
    ip = host.substr(0, pct);
    zone = host.substr(pct + 1);
  }
  auto* v6 = reinterpret_cast<sockaddr_in6*>(&ss);
  if (::inet_pton(AF_INET6, ip.c_str(), &v6->sin6_addr) == 1) {
    v6->sin6_family = AF_INET6;
    v6->sin6_port = htons(port);
    if (!zone.empty()) {
      // The zone is first taken as an interface name, then as a decimal index, so "%2" gives scope
      // id 2.
      unsigned idx = ::if_nametoindex(zone.c_str());
      if (idx == 0) {
        auto [p, ec] = std::from_chars(zone.data(), zone.data() + zone.size(), idx);
        if (ec != std::errc() || p != zone.data() + zone.size()) {
          return Error::New("lookup " + host + ": no such network interface");
        }
      }
      v6->sin6_scope_id = idx;
    }
    return std::optional(ss);
  }
  // Any other text is resolved as a name. The first IPv4 result is preferred, and the first IPv6
  // result is used only when no IPv4 result exists.
  addrinfo hints{};
  hints.ai_family = AF_UNSPEC;
  hints.ai_socktype = SOCK_STREAM;
  addrinfo* res = nullptr;
  if (int rc = ::getaddrinfo(host.c_str(), nullptr, &hints, &res); rc != 0) {
    return Error::New("lookup " + host + ": " + ::gai_strerror(rc));
  }
  const addrinfo* pick = nullptr;
  for (const addrinfo* ai = res; ai != nullptr; ai = ai->ai_next) {
    if (ai->ai_family == AF_INET) {
      pick = ai;
      break;
    }
    if (ai->ai_family == AF_INET6 && pick == nullptr) pick = ai;
  }
  if (pick == nullptr) {
    ::freeaddrinfo(res);
    return Error::New("lookup " + host + ": no suitable address found");
  }
  // The chosen address is copied out before freeaddrinfo releases it. Its port is set afterwards
  // because the lookup was made without a service.
  std::memcpy(&ss, pick->ai_addr, pick->ai_addrlen);
  ::freeaddrinfo(res);
  // v4 and v6 both point into ss, so the family decides which port field is written.
  if (ss.ss_family == AF_INET) {
    v4->sin_port = htons(port);
  } else {
    v6->sin6_port = htons(port);
  }
  return std::optional(ss);
}

Result<int> listenOn(const sockaddr_storage& ss, bool dualStack) {
  int fd = ::socket(ss.ss_family, SOCK_STREAM | SOCK_CLOEXEC, 0);
  if (fd < 0) return Error::FromErrno("socket", errno);
  int one = 1, zero = 0;
  ::setsockopt(fd, SOL_SOCKET, SO_REUSEADDR, &one, sizeof one);
  // Only the any-address socket clears IPV6_V6ONLY, so that one IPv6 socket also accepts IPv4
  // connections.
  if (dualStack) ::setsockopt(fd, IPPROTO_IPV6, IPV6_V6ONLY, &zero, sizeof zero);
  socklen_t len = ss.ss_family == AF_INET ? sizeof(sockaddr_in) : sizeof(sockaddr_in6);
  if (::bind(fd, reinterpret_cast<const sockaddr*>(&ss), len) != 0) {
    // errno is saved before close, which may change it.
    int e = errno;
    ::close(fd);
    return Error::FromErrno("bind", e);
  }
  if (::listen(fd, SOMAXCONN) != 0) {
    int e = errno;
    ::close(fd);
    return Error::FromErrno("listen", e);
  }
  return fd;
}

// The only CPU profile that may run at a time: the profiler is process-wide.
std::atomic<bool> profiling{false};

// The profiler reports every stopped profile with a line on standard error,
// which the relay keeps for command-line errors; standard error points at
// /dev/null for the moment of the stop. Nothing else writes there once the
// relay runs.
void stopProfilerQuietly() {
  // Standard error is duplicated first so it can be restored afterwards. If either descriptor
  // cannot be made, the profiler stops with standard error left as it is.
  int saved = ::fcntl(STDERR_FILENO, F_DUPFD_CLOEXEC, 0);
  int null = ::open("/dev/null", O_WRONLY | O_CLOEXEC);
  if (saved >= 0 && null >= 0) ::dup2(null, STDERR_FILENO);
  ProfilerStop();
  if (saved >= 0 && null >= 0) ::dup2(saved, STDERR_FILENO);
  if (saved >= 0) ::close(saved);
  if (null >= 0) ::close(null);
}

// Tells browsers not to guess a different content type.
void noSniff(httplib::Response& res) { res.set_header("X-Content-Type-Options", "nosniff"); }

void plain(httplib::Response& res, int status, const std::string& body) {
  res.status = status;
  noSniff(res);
  res.set_content(body, "text/plain; charset=utf-8");
}

// Thread id, state letter and name of each thread of this process.
std::string threadsPage() {
  struct Thread {
    long tid;
    std::string state;
    std::string name;
  };
  std::vector<Thread> threads;
  // If /proc/self/task cannot be opened, the page lists zero threads.
  if (DIR* dir = ::opendir("/proc/self/task")) {
    while (dirent* e = ::readdir(dir)) {
      // Skips "." and ".."; the remaining entries are named by numeric thread id.
      if (e->d_name[0] == '.') continue;
      std::string base = std::string("/proc/self/task/") + e->d_name;
      // "?" remains for a state or name that the files did not provide.
      Thread t{std::strtol(e->d_name, nullptr, 10), "?", "?"};
      std::ifstream comm(base + "/comm");
      std::getline(comm, t.name);
      std::ifstream statFile(base + "/stat");
      std::string stat((std::istreambuf_iterator<char>(statFile)),
                       std::istreambuf_iterator<char>());
      // "tid (comm) S ...": the name may hold blanks and parentheses, so the
      // state follows the last ')'.
      if (size_t close = stat.rfind(')'); close != std::string::npos && close + 2 < stat.size()) {
        t.state = stat.substr(close + 2, 1);
      }
      threads.push_back(std::move(t));
    }
    ::closedir(dir);
  }
  // readdir gives no particular order, so the threads are sorted by id.
  std::sort(threads.begin(), threads.end(),
            [](const Thread& a, const Thread& b) { return a.tid < b.tid; });
  std::string out = "threads: " + std::to_string(threads.size()) + "\n\n";
  for (const Thread& t : threads) {
    out += std::to_string(t.tid) + " " + t.state + " " + t.name + "\n";
  }
  return out;
}

// The count shown is the one passed in, which is read from /proc at request time.
std::string indexPage(size_t threadCount) {
  std::ostringstream o;
  o << "<html>\n<head>\n<title>/debug/pprof/</title>\n</head>\n<body>\n"
       "/debug/pprof/<br>\n<br>\nProfiles:\n<table>\n"
       "<thead><td>Count</td><td>Profile</td></thead>\n"
    << "<tr><td>" << threadCount << "</td><td><a href=\"threads\">threads</a></td></tr>\n"
    << "</table>\n<br>\n"
       "<a href=\"cmdline\">cmdline</a>: the command line of this process, NUL-separated, "
       "relay key masked<br>\n"
       "<a href=\"profile\">profile</a>: CPU profile; the seconds parameter sets its duration "
       "(default 30). Read it with a pprof viewer and the relay binary<br>\n"
       "<a href=\"symbol\">symbol</a>: function names for program counters given in the query "
       "(symbol?0x1234+0x5678)<br>\n"
       "threads: every thread of the process with its state (R running, S sleeping, "
       "D disk wait, ...) and name<br>\n"
       "trace: not available<br>\n"
       "</body>\n</html>\n";
  return o.str();
}

// Scans the same directory as threadsPage but only counts the entries.
size_t countThreads() {
  size_t n = 0;
  if (DIR* dir = ::opendir("/proc/self/task")) {
    while (dirent* e = ::readdir(dir)) {
      if (e->d_name[0] != '.') n++;
    }
    ::closedir(dir);
  }
  return n;
}

// Each '+'-separated word of the query that flags::ParseInt accepts as nonzero, and that dladdr
// maps to a named symbol, adds a line "<hex> <name>". Any other word is skipped silently.
std::string symbolPage(const std::string& target) {
  std::string out = "num_symbols: 1\n";
  size_t q = target.find('?');
  // Without a query, only the header line is returned.
  if (q == std::string::npos) return out;
  std::string_view query = std::string_view(target).substr(q + 1);
  while (!query.empty()) {
    size_t plus = query.find('+');
    std::string word(query.substr(0, plus));
    // A word without a following '+' empties the query, which ends the loop after the last word.
    query = plus == std::string_view::npos ? std::string_view() : query.substr(plus + 1);
    Result<int64_t> pc = flags::ParseInt(word);
    if (!pc.ok() || *pc == 0) continue;
    Dl_info info{};
    if (::dladdr(reinterpret_cast<void*>(static_cast<uintptr_t>(*pc)), &info) == 0 ||
        info.dli_sname == nullptr) {
      continue;
    }
    char hex[32];
    std::snprintf(hex, sizeof hex, "%#llx", static_cast<unsigned long long>(*pc));
    out += std::string(hex) + " " + info.dli_sname + "\n";
  }
  return out;
}

void profilePage(const httplib::Request& req, httplib::Response& res) {
  int64_t seconds = 0;
  if (req.has_param("seconds")) {
    const std::string s = req.get_param_value("seconds");
    auto [p, ec] = std::from_chars(s.data(), s.data() + s.size(), seconds);
    // A value that does not parse whole falls back to 0 and so to the default: "10s" gives 30
    // seconds.
    if (ec != std::errc() || p != s.data() + s.size()) seconds = 0;
  }
  if (seconds <= 0) seconds = kDefaultProfileSeconds;
  // A value over the cap is refused rather than shortened: seconds=3601 gets a 400.
  if (seconds > kMaxProfileSeconds) {
    plain(res, 400,
          "profile duration exceeds " + std::to_string(kMaxProfileSeconds) + " seconds\n");
    return;
  }
  // exchange tests and claims the flag in one step, so two concurrent requests cannot both start a
  // profile. Every later return clears the flag again.
  if (profiling.exchange(true)) {
    plain(res, 500, "Could not enable CPU profiling: cpu profiling already in use\n");
    return;
  }
  const char* tmp = std::getenv("TMPDIR");
  std::string path =
      std::string(tmp != nullptr && *tmp != '\0' ? tmp : "/tmp") + "/velto-relay-cpu-XXXXXX";
  // mkstemp fills in the XXXXXX of path in place and creates the file. Its descriptor is closed
  // because ProfilerStart opens the file by name.
  int fd = ::mkstemp(path.data());
  if (fd < 0) {
    profiling = false;
    plain(res, 500, std::string("Could not enable CPU profiling: ") + std::strerror(errno) + "\n");
    return;
  }
  ::close(fd);
  // A zero return means the profiler did not start, so the empty temporary file is removed.
  if (ProfilerStart(path.c_str()) == 0) {
    ::unlink(path.c_str());
    profiling = false;
    plain(res, 500, "Could not enable CPU profiling: the profiler did not start\n");
    return;
  }
  // This server thread stays occupied for the whole duration, which is why the duration is capped.
  std::this_thread::sleep_for(std::chrono::seconds(seconds));
  stopProfilerQuietly();
  // The profile is read only after the profiler has stopped, and the file is unlinked once its
  // bytes are held in data.
  std::ifstream in(path, std::ios::binary);
  std::string data((std::istreambuf_iterator<char>(in)), std::istreambuf_iterator<char>());
  ::unlink(path.c_str());
  profiling = false;
  noSniff(res);
  res.set_header("Content-Disposition", "attachment; filename=\"profile\"");
  res.set_content(std::move(data), "application/octet-stream");
}

// httplib's pool, with its threads named after the server.
class NamedPool : public httplib::TaskQueue {
 public:
  // A pool of kServerThreads workers, which caps how many pages are served at once.
  NamedPool() : pool_(kServerThreads) {}
  void enqueue(std::function<void()> fn) override {
    pool_.enqueue([fn = std::move(fn)] {
      // Each task names its worker thread, so the server's workers can be told apart on the
      // threads page.
      pthread_setname_np(pthread_self(), "pprof-http");
      fn();
    });
  }
  void shutdown() override { pool_.shutdown(); }

 private:
  httplib::ThreadPool pool_;
};

}  // namespace

// Runs split, port parse and host resolution in that order, wrapping each failure in "listen tcp".
// Socket, bind and listen failures are wrapped with the full address text. On success, the result
// is a listening descriptor.
Result<int> ListenTCP(std::string_view addr) {
  Result<HostPort> hp = splitHostPort(addr);
  if (!hp.ok()) return Error::Wrap("listen tcp", hp.error());
  Result<uint16_t> port = parsePort(hp->port);
  if (!port.ok()) return Error::Wrap("listen tcp", port.error());
  Result<std::optional<sockaddr_storage>> where = resolveHost(hp->host, *port);
  if (!where.ok()) return Error::Wrap("listen tcp", where.error());
  const std::string shown = "listen tcp " + std::string(addr);
  // A literal or named host gets a single socket of its own family.
  if (where->has_value()) {
    Result<int> fd = listenOn(**where, false);
    if (!fd.ok()) return Error::Wrap(shown, fd.error());
    return fd;
  }
  // Every local address: one IPv6 socket that takes IPv4 too, or plain IPv4
  // on a host without IPv6.
  sockaddr_storage ss{};
  auto* v6 = reinterpret_cast<sockaddr_in6*>(&ss);
  v6->sin6_family = AF_INET6;
  v6->sin6_addr = in6addr_any;
  v6->sin6_port = htons(*port);
  Result<int> fd = listenOn(ss, true);
  // Falls back to IPv4 only when the kernel lacks IPv6. Other errors, such as a port already in
  // use, are returned unchanged.
  if (!fd.ok() && fd.error().Errno() == EAFNOSUPPORT) {
    // ss is cleared so that no IPv6 bytes remain under the IPv4 address.
    ss = {};
    auto* v4 = reinterpret_cast<sockaddr_in*>(&ss);
    v4->sin_family = AF_INET;
    v4->sin_addr.s_addr = htonl(INADDR_ANY);
    v4->sin_port = htons(*port);
    fd = listenOn(ss, false);
  }
  if (!fd.ok()) return Error::Wrap(shown, fd.error());
  return fd;
}

// Subclasses httplib::Server so that the routes can be installed and the listening socket set and
// read through svr_sock_.
class PprofServer::Impl : public httplib::Server {
 public:
  explicit Impl(std::vector<std::string> cmdline) : cmdline_(std::move(cmdline)) {
    // httplib builds each worker pool through this factory, so the server's workers are NamedPool
    // threads.
    new_task_queue = [] { return new NamedPool(); };
    Get("/debug/pprof/", [](const httplib::Request&, httplib::Response& res) {
      res.set_content(indexPage(countThreads()), "text/html; charset=utf-8");
    });
    Get("/debug/pprof", [](const httplib::Request&, httplib::Response& res) {
      res.set_redirect("/debug/pprof/", 301);
    });
    Get("/debug/pprof/cmdline", [this](const httplib::Request&, httplib::Response& res) {
      std::string body;
      for (size_t i = 0; i < cmdline_.size(); i++) {
        // Arguments are joined with a NUL between them and no trailing NUL.
        if (i > 0) body += '\0';
        body += cmdline_[i];
      }
      plain(res, 200, body);
    });
    Get("/debug/pprof/profile", profilePage);
    Get("/debug/pprof/symbol", [](const httplib::Request& req, httplib::Response& res) {
      plain(res, 200, symbolPage(req.target));
    });
    Get("/debug/pprof/threads",
        [](const httplib::Request&, httplib::Response& res) { plain(res, 200, threadsPage()); });
    Get("/debug/pprof/trace", [](const httplib::Request&, httplib::Response& res) {
      plain(res, 501,
            "execution traces are not recorded by this program; "
            "use /debug/pprof/profile for a CPU profile\n");
    });
    // httplib tries routes in the order they are registered, so this pattern only answers
    // /debug/pprof/ paths that the earlier routes did not match.
    Get("/debug/pprof/.+", [](const httplib::Request&, httplib::Response& res) {
      plain(res, 404, "Unknown profile\n");
    });
    set_error_handler([](const httplib::Request&, httplib::Response& res) {
      // Only an empty 404 is rewritten, so a handler's own 404 body such as "Unknown profile" is
      // kept.
      if (res.body.empty() && res.status == 404) plain(res, 404, "404 page not found\n");
    });
    set_exception_handler([](const httplib::Request&, httplib::Response& res, std::exception_ptr) {
      plain(res, 500, "internal error\n");
    });
  }

  // Sets the descriptor from ListenTCP where listen_after_bind looks for it.
  void Adopt(int fd) { svr_sock_ = fd; }
  int Fd() const { return svr_sock_; }

 private:
  const std::vector<std::string> cmdline_;  // static after construction
};

PprofServer::PprofServer(std::vector<std::string> cmdline)
    : impl_(std::make_unique<Impl>(std::move(cmdline))) {}

PprofServer::~PprofServer() = default;

Error PprofServer::Listen(std::string_view addr) {
  Result<int> fd = ListenTCP(addr);
  if (!fd.ok()) return fd.error();
  impl_->Adopt(*fd);
  return Error();
}

// Returns 0 when not listening or when getsockname fails. After listening on port 0, it reports
// the port the kernel picked.
int PprofServer::Port() const {
  sockaddr_storage ss{};
  socklen_t len = sizeof ss;
  int fd = impl_->Fd();
  if (fd < 0 || ::getsockname(fd, reinterpret_cast<sockaddr*>(&ss), &len) != 0) return 0;
  if (ss.ss_family == AF_INET) return ntohs(reinterpret_cast<sockaddr_in*>(&ss)->sin_port);
  return ntohs(reinterpret_cast<sockaddr_in6*>(&ss)->sin6_port);
}

Error PprofServer::Serve() {
  // Serve requires a successful Listen first.
  if (impl_->Fd() < 0) return Error::New("pprof: not listening");
  bool stopped = false;
  try {
    // Blocks while serving. A true return counts as a clean stop, false as an accept failure, and
    // an exception becomes an error carrying its message.
    bool ok = impl_->listen_after_bind();
    stopped = ok;
  } catch (const std::exception& e) {
    return Error::New(std::string("pprof: ") + e.what());
  }
  if (stopped) return Error();
  return Error::New("pprof: accept failed");
}

// Called from another thread to make Serve return.
void PprofServer::Stop() { impl_->stop(); }

void StartPprof(std::string addr, std::vector<std::string> cmdline) {
  // "pprof listening" is logged before binding, so a bind failure shows up only in the later exit
  // line.
  auto run = [addr, cmdline = std::move(cmdline)]() mutable {
    pthread_setname_np(pthread_self(), "pprof");
    log::Info("pprof listening", {{"addr", addr}});
    PprofServer server(std::move(cmdline));
    Error err = server.Listen(addr);
    // err holds the failure from Listen or from Serve. After a clean stop it is empty and is
    // logged as <nil>.
    if (!err) err = server.Serve();
    log::Error("pprof server exited", {{"error", err}});
  };
  try {
    // std::thread throws system_error when no thread can be created, and that failure is logged
    // like a server exit.
    std::thread(std::move(run)).detach();
  } catch (const std::system_error& e) {
    Error err = Error::FromErrno("start pprof thread", e.code().value());
    log::Error("pprof server exited", {{"error", err}});
  }
}

}  // namespace velto::relay
