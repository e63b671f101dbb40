// The process log: one line of key=value pairs per record, on standard output
// once installed. Until then records go to standard error in the plain
// "2006/01/02 15:04:05 LEVEL msg" form.
//
//   log::Info("relay starting", {{"version", kVersion}, {"udp_port", port}});
//
// The level is checked before anything is formatted, and values are held by
// reference for the duration of the call, so a disabled record costs nothing.
#pragma once

#include <cstdint>
#include <functional>
#include <initializer_list>
#include <mutex>
#include <optional>
#include <string>
#include <string_view>
#include <type_traits>
#include <variant>
#include <vector>

#include "base/clock.h"
#include "base/endpoint.h"
#include "base/error.h"

namespace velto::log {

// Levels are plain integers so that offsets such as warn+1 are levels too.
constexpr int kDebug = -4;
constexpr int kInfo = 0;
constexpr int kWarn = 4;
constexpr int kError = 8;

// Written as <nil>.
struct Nil {};

// One typed value of a record. Strings and errors are referenced, not copied:
// a Value must not outlive the call it is passed to.
class Value {
 public:
  using Rep = std::variant<Nil, std::string_view, int64_t, uint64_t, double, bool, Duration,
                           const velto::Error*, Endpoint>;

  Value(Nil) : rep_(Nil{}) {}
  Value(std::nullptr_t) : rep_(Nil{}) {}
  Value(const char* s) : rep_(std::string_view(s)) {}
  Value(std::string_view s) : rep_(s) {}
  Value(const std::string& s) : rep_(std::string_view(s)) {}
  Value(bool b) : rep_(b) {}
  template <typename I,
            std::enable_if_t<std::is_integral_v<I> && !std::is_same_v<I, bool>, int> = 0>
  Value(I i) {
    if constexpr (std::is_signed_v<I>) {
      rep_ = static_cast<int64_t>(i);
    } else {
      rep_ = static_cast<uint64_t>(i);
    }
  }
  Value(double d) : rep_(d) {}
  Value(float d) : rep_(static_cast<double>(d)) {}
  template <typename R, typename P>
  Value(std::chrono::duration<R, P> d) : rep_(std::chrono::duration_cast<Duration>(d)) {}
  // An empty Error is written as <nil>.
  Value(const velto::Error& e) : rep_(&e) {}
  Value(const Endpoint& e) : rep_(e) {}
  // An absent optional is written as <nil>.
  template <typename T>
  Value(const std::optional<T>& o) : Value(o ? Value(*o) : Value(Nil{})) {}

  const Rep& rep() const { return rep_; }

 private:
  Rep rep_;
};

struct Field {
  std::string_view key;
  Value value;
};
using Fields = std::initializer_list<Field>;

class Logger {
 public:
  // Receives each whole line, with its trailing line feed. Must be
  // thread-safe if the logger is used from several threads.
  using Sink = std::function<void(std::string_view line)>;
  enum class Format { kText, kPlain };

  Logger(int minLevel, Sink sink, Format format = Format::kText, const Clock& clock = RealClock());

  bool Enabled(int level) const { return level >= minLevel_; }
  void Log(int level, std::string_view msg, Fields fields) const;

 private:
  const int minLevel_;  // static after construction
  const Sink sink_;
  const Format format_;
  const Clock& clock_;
};

// Installs logger as the process default. Not owned: it must live until the
// process ends (or until it is replaced). Thread-safe.
void SetDefault(const Logger* logger);
const Logger& Default();

bool Enabled(int level);
void Log(int level, std::string_view msg, Fields fields = {});
inline void Debug(std::string_view msg, Fields fields = {}) { Log(kDebug, msg, fields); }
inline void Info(std::string_view msg, Fields fields = {}) { Log(kInfo, msg, fields); }
inline void Warn(std::string_view msg, Fields fields = {}) { Log(kWarn, msg, fields); }
inline void Error(std::string_view msg, Fields fields = {}) { Log(kError, msg, fields); }

// Sinks writing each line with one write(2) to standard output or error.
Logger::Sink StdoutSink();
Logger::Sink StderrSink();

// Parses a level text: a name (debug, info, warn, error, any case) and an
// optional signed decimal offset ("warn+1", "DEBUG-2"). Unusable text gives
// nothing.
std::optional<int> ParseLevel(std::string_view text);

// Collects lines in memory for tests; installs itself as the default for its
// lifetime and restores the previous default afterwards.
class Capture {
 public:
  explicit Capture(int minLevel = kDebug, const Clock& clock = RealClock());
  ~Capture();
  Capture(const Capture&) = delete;
  Capture& operator=(const Capture&) = delete;

  std::vector<std::string> Lines() const;
  // Lines whose msg= field is msg (quoted or not).
  std::vector<std::string> Find(std::string_view msg) const;
  std::string All() const;
  void Clear();

 private:
  mutable std::mutex mu_;
  std::vector<std::string> lines_;  // guarded by mu_
  Logger logger_;
  const Logger* previous_;
};

// Formatting pieces, shared with whoever writes the same kinds of text.
// Appends s, in double quotes with Go-style escapes when it is empty or holds
// a blank, '=', '"', a control character, a non-printing or space character
// outside ASCII, or invalid UTF-8.
void AppendMaybeQuoted(std::string& out, std::string_view s);
// Appends s in double quotes with backslash escapes (strconv.Quote style).
void AppendQuoted(std::string& out, std::string_view s);
// 1m0s, 15m0s, 1.5s, 500ms, 0s.
std::string FormatDuration(Duration d);
// The shortest text that reads back to d, in %g style (1e+21, 1e-05, 3.52).
void AppendFloat(std::string& out, double d);
// RFC 3339 local time with milliseconds: 2026-03-04T10:15:30.123+01:00.
void AppendTime(std::string& out, WallTime t);

}  // namespace velto::log
