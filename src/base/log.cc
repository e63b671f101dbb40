/*
 * Formats log lines and writes them through a replaceable process logger. Logger::Log builds each
 * line in one string, either in key=value text form or as a plain timestamped line, and passes it
 * whole to a sink. The value helpers decide quoting from UTF-8 content, escape with Go-style
 * sequences, and render durations, floats and times. Default() reads an atomic pointer set by
 * SetDefault and falls back to a standard-error logger; Capture swaps in a recording logger for
 * its lifetime and restores the previous pointer.
 */
#include "base/log.h"

#include <unistd.h>

#include <atomic>
#include <charconv>
#include <cmath>
#include <cstdio>
#include <cstring>
#include <ctime>

namespace velto::log {

namespace {

// The logger in force before the process log is installed: plain lines on
// standard error, info and above.
const Logger& initialLogger() {
  // Allocated once and never deleted, so Default() can still return it while other statics are
  // being torn down.
  static const Logger* logger = new Logger(kInfo, StderrSink(), Logger::Format::kPlain);
  return *logger;
}

// Holds a logger the process does not own; null means use initialLogger().
std::atomic<const Logger*> gDefault{nullptr};

void writeAll(int fd, std::string_view line) {
  while (!line.empty()) {
    ssize_t n = ::write(fd, line.data(), line.size());
    // A write interrupted by a signal is retried; any other failure drops the rest of the line.
    if (n < 0) {
      if (errno == EINTR) continue;
      return;
    }
    line.remove_prefix(static_cast<size_t>(n));
  }
}

// Decodes one UTF-8 sequence at s[i]; returns the rune and its length, or
// rune -1 with length 1 for an invalid byte.
std::pair<int32_t, size_t> decodeRune(std::string_view s, size_t i) {
  // Example: "é" is C3 A9, so len is 2, r starts at 0x03 and becomes (0x03 << 6) | 0x29 = 0xE9.
  auto b = static_cast<uint8_t>(s[i]);
  if (b < 0x80) return {b, 1};
  size_t len = 0;
  int32_t r = 0;
  int32_t min = 0;
  if ((b & 0xE0) == 0xC0) {
    len = 2, r = b & 0x1F, min = 0x80;
  } else if ((b & 0xF0) == 0xE0) {
    len = 3, r = b & 0x0F, min = 0x800;
  } else if ((b & 0xF8) == 0xF0) {
    len = 4, r = b & 0x07, min = 0x10000;
  } else {
    return {-1, 1};
  }
  // A sequence cut off by the end of the string is reported as one invalid byte, so callers
  // advance by 1 and try again.
  if (i + len > s.size()) return {-1, 1};
  for (size_t k = 1; k < len; k++) {
    auto c = static_cast<uint8_t>(s[i + k]);
    if ((c & 0xC0) != 0x80) return {-1, 1};
    r = (r << 6) | (c & 0x3F);
  }
  // Rejects overlong forms (C0 80 decodes to 0, below min 0x80), values beyond U+10FFFF and UTF-16
  // surrogates.
  if (r < min || r > 0x10FFFF || (r >= 0xD800 && r <= 0xDFFF)) return {-1, 1};
  return {r, len};
}

// Printable runes outside ASCII: everything but controls, spaces other than
// U+0020, format characters, private use and non-characters. (Unassigned code
// points count as printable here; nothing the relay logs contains them.)
bool isPrintNonASCII(int32_t r) {
  if (r < 0xA1) return false;  // C1 controls and U+00A0
  switch (r) {
    case 0xAD:
    case 0x61C:
    case 0x6DD:
    case 0x70F:
    case 0x1680:
    case 0x180E:
    case 0x2028:
    case 0x2029:
    case 0x202F:
    case 0x205F:
    case 0x3000:
    case 0xFEFF:
    case 0x110BD:
      return false;
    default:
      break;
  }
  if (r >= 0x600 && r <= 0x605) return false;
  if (r >= 0x2000 && r <= 0x200F) return false;
  if (r >= 0x202A && r <= 0x202E) return false;
  if (r >= 0x2060 && r <= 0x206F) return false;
  if (r >= 0xE000 && r <= 0xF8FF) return false;
  if (r >= 0xFFF9 && r <= 0xFFFB) return false;
  // Matches the last two code points of every plane, for example U+FFFE and U+FFFF.
  if ((r & 0xFFFE) == 0xFFFE) return false;
  if (r >= 0x1BCA0 && r <= 0x1BCA3) return false;
  if (r >= 0x1D173 && r <= 0x1D17A) return false;
  if (r >= 0xE0001 && r <= 0xE007F) return false;
  if (r >= 0xF0000) return false;
  return true;
}

bool needsQuoting(std::string_view s) {
  // An empty value is quoted so it shows as "" rather than vanishing after the '='.
  if (s.empty()) return true;
  for (size_t i = 0; i < s.size();) {
    auto b = static_cast<uint8_t>(s[i]);
    if (b < 0x80) {
      // Space, '=' and '"' would make a key=value line ambiguous, and controls would break it, so
      // any of them forces quoting.
      if (b == ' ' || b == '=' || b == '"' || b < 0x20 || b == 0x7F) return true;
      i++;
      continue;
    }
    auto [r, len] = decodeRune(s, i);
    if (r < 0 || !isPrintNonASCII(r)) return true;
    i += len;
  }
  return false;
}

// Writes exactly digits hex digits, most significant first: v 0x7 with 2 digits gives "07".
void appendHex(std::string& out, const char* prefix, uint32_t v, int digits) {
  static constexpr char kHex[] = "0123456789abcdef";
  out.append(prefix);
  for (int shift = (digits - 1) * 4; shift >= 0; shift -= 4)
    out.push_back(kHex[(v >> shift) & 0xF]);
}

// Levels between the named ones get an offset from the level below: kInfo + 2, when below kWarn,
// prints "INFO+2", and anything under kDebug prints "DEBUG" with a negative offset.
void appendLevel(std::string& out, int level) {
  const char* name;
  int base;
  if (level < kInfo) {
    name = "DEBUG", base = kDebug;
  } else if (level < kWarn) {
    name = "INFO", base = kInfo;
  } else if (level < kError) {
    name = "WARN", base = kWarn;
  } else {
    name = "ERROR", base = kError;
  }
  out.append(name);
  if (level != base) {
    char buf[16];
    int n = std::snprintf(buf, sizeof buf, "%+d", level - base);
    out.append(buf, static_cast<size_t>(n));
  }
}

template <typename I>
void appendInt(std::string& out, I v) {
  // 24 bytes hold any 64-bit integer: at most 20 digits plus a sign.
  char buf[24];
  auto [p, ec] = std::to_chars(buf, buf + sizeof buf, v);
  out.append(buf, p);
}

void appendValue(std::string& out, const Value& v) {
  std::visit(
      [&out](const auto& x) {
        using T = std::decay_t<decltype(x)>;
        if constexpr (std::is_same_v<T, Nil>) {
          out.append("<nil>");
        } else if constexpr (std::is_same_v<T, std::string_view>) {
          AppendMaybeQuoted(out, x);
        } else if constexpr (std::is_same_v<T, int64_t> || std::is_same_v<T, uint64_t>) {
          appendInt(out, x);
        } else if constexpr (std::is_same_v<T, double>) {
          AppendFloat(out, x);
        } else if constexpr (std::is_same_v<T, bool>) {
          out.append(x ? "true" : "false");
        } else if constexpr (std::is_same_v<T, Duration>) {
          out.append(FormatDuration(x));
        } else if constexpr (std::is_same_v<T, const velto::Error*>) {
          // A null pointer and an empty Error both print "<nil>".
          if (x == nullptr || !*x) {
            out.append("<nil>");
          } else {
            AppendMaybeQuoted(out, x->Message());
          }
        } else if constexpr (std::is_same_v<T, Endpoint>) {
          // 80 bytes is above the 64 bytes Endpoint::Format requires.
          char buf[80];
          AppendMaybeQuoted(out, std::string_view(buf, x.Format(buf, sizeof buf)));
        }
      },
      v.rep());
}

}  // namespace

Logger::Logger(int minLevel, Sink sink, Format format, const Clock& clock)
    : minLevel_(minLevel), sink_(std::move(sink)), format_(format), clock_(clock) {}

// The level check comes first so a disabled call does no formatting or clock read.
void Logger::Log(int level, std::string_view msg, Fields fields) const {
  if (!Enabled(level)) return;
  std::string line;
  line.reserve(128);
  WallTime now = clock_.WallNow();
  // Text form puts time, level and msg first as fields, quoting the message when needed; the plain
  // form writes the message raw after the level.
  if (format_ == Format::kText) {
    line.append("time=");
    AppendTime(line, now);
    line.append(" level=");
    appendLevel(line, level);
    line.append(" msg=");
    AppendMaybeQuoted(line, msg);
  } else {
    // The plain form has second resolution in local time; the text form keeps milliseconds through
    // AppendTime.
    std::time_t secs = std::chrono::system_clock::to_time_t(now);
    std::tm tm{};
    localtime_r(&secs, &tm);
    char buf[32];
    size_t n = std::strftime(buf, sizeof buf, "%Y/%m/%d %H:%M:%S ", &tm);
    line.append(buf, n);
    appendLevel(line, level);
    line.push_back(' ');
    line.append(msg);
  }
  // Keys go through the same quoting as values, so a key with a space stays unambiguous.
  for (const Field& f : fields) {
    line.push_back(' ');
    AppendMaybeQuoted(line, f.key);
    line.push_back('=');
    appendValue(line, f.value);
  }
  line.push_back('\n');
  // The sink receives the whole line, newline included, in one call.
  sink_(line);
}

// Release pairs with the acquire in Default(), so a thread that sees the new pointer also sees the
// logger fully built; the caller keeps ownership and must keep it alive while installed.
void SetDefault(const Logger* logger) { gDefault.store(logger, std::memory_order_release); }

const Logger& Default() {
  const Logger* l = gDefault.load(std::memory_order_acquire);
  return l != nullptr ? *l : initialLogger();
}

bool Enabled(int level) { return Default().Enabled(level); }

void Log(int level, std::string_view msg, Fields fields) { Default().Log(level, msg, fields); }

Logger::Sink StdoutSink() {
  return [](std::string_view line) { writeAll(STDOUT_FILENO, line); };
}

Logger::Sink StderrSink() {
  return [](std::string_view line) { writeAll(STDERR_FILENO, line); };
}

// Accepts a level name in any case with an optional signed offset: "WARN+2" gives kWarn + 2,
// "info" gives kInfo.
std::optional<int> ParseLevel(std::string_view text) {
  // find_first_of returns npos when there is no sign, and substr then keeps the whole text as the
  // name.
  size_t sign = text.find_first_of("+-");
  std::string_view name = text.substr(0, sign);
  auto eq = [](std::string_view a, std::string_view b) {
    if (a.size() != b.size()) return false;
    for (size_t i = 0; i < a.size(); i++) {
      char c = a[i];
      if (c >= 'A' && c <= 'Z') c = static_cast<char>(c - 'A' + 'a');
      if (c != b[i]) return false;
    }
    return true;
  };
  int level;
  if (eq(name, "debug")) {
    level = kDebug;
  } else if (eq(name, "info")) {
    level = kInfo;
  } else if (eq(name, "warn")) {
    level = kWarn;
  } else if (eq(name, "error")) {
    level = kError;
  } else {
    return std::nullopt;
  }
  if (sign == std::string_view::npos) return level;
  std::string_view off = text.substr(sign);
  // A sign with no digits, as in "debug+", is rejected.
  if (off.size() < 2) return std::nullopt;
  bool neg = off[0] == '-';
  off.remove_prefix(1);
  int value = 0;
  auto [p, ec] = std::from_chars(off.data(), off.data() + off.size(), value);
  if (ec != std::errc() || p != off.data() + off.size()) return std::nullopt;
  // from_chars must use every remaining character, so "info+2x" returns nothing.
  return neg ? level - value : level + value;
}

// Records lines in text format without their trailing newline, under the mutex, since logging may
// happen on other threads.
Capture::Capture(int minLevel, const Clock& clock)
    : logger_(
          minLevel,
          [this](std::string_view line) {
            std::lock_guard lock(mu_);
            lines_.emplace_back(line.substr(0, line.size() - 1));
          },
          Logger::Format::kText, clock),
      previous_(gDefault.load()) {
  // previous_ holds the raw pointer, possibly null, so the destructor restores the exact earlier
  // state, including falling back to the initial logger.
  SetDefault(&logger_);
}

Capture::~Capture() { SetDefault(previous_); }

std::vector<std::string> Capture::Lines() const {
  std::lock_guard lock(mu_);
  return lines_;
}

// The message is quoted the same way Log quotes it, so the search text matches what was written.
std::vector<std::string> Capture::Find(std::string_view msg) const {
  std::string plain = " msg=";
  AppendMaybeQuoted(plain, msg);
  std::vector<std::string> out;
  std::lock_guard lock(mu_);
  for (const auto& l : lines_) {
    size_t at = l.find(plain);
    if (at == std::string::npos) continue;
    size_t end = at + plain.size();
    // Requiring a space or end of line after the match stops "start" from matching a line whose
    // message is "started".
    if (end == l.size() || l[end] == ' ') out.push_back(l);
  }
  return out;
}

std::string Capture::All() const {
  std::lock_guard lock(mu_);
  std::string all;
  for (const auto& l : lines_) all.append(l).push_back('\n');
  return all;
}

void Capture::Clear() {
  std::lock_guard lock(mu_);
  lines_.clear();
}

// Quoting is all or nothing: one unprintable rune quotes the whole string.
void AppendMaybeQuoted(std::string& out, std::string_view s) {
  if (needsQuoting(s)) {
    AppendQuoted(out, s);
  } else {
    out.append(s);
  }
}

// Printable ASCII and printable non-ASCII runes are copied as is; everything else becomes an
// escape.
void AppendQuoted(std::string& out, std::string_view s) {
  out.push_back('"');
  for (size_t i = 0; i < s.size();) {
    auto b = static_cast<uint8_t>(s[i]);
    if (b < 0x80) {
      switch (b) {
        case '\a':
          out.append("\\a");
          break;
        case '\b':
          out.append("\\b");
          break;
        case '\f':
          out.append("\\f");
          break;
        case '\n':
          out.append("\\n");
          break;
        case '\r':
          out.append("\\r");
          break;
        case '\t':
          out.append("\\t");
          break;
        case '\v':
          out.append("\\v");
          break;
        case '\\':
          out.append("\\\\");
          break;
        case '"':
          out.append("\\\"");
          break;
        default:
          // Other controls and DEL become two-digit hex escapes, for example byte 0x01 gives \x01.
          if (b < 0x20 || b == 0x7F) {
            appendHex(out, "\\x", b, 2);
          } else {
            out.push_back(static_cast<char>(b));
          }
      }
      i++;
      continue;
    }
    auto [r, len] = decodeRune(s, i);
    // Each invalid byte is escaped separately with its own value, since decodeRune reports a
    // length of 1.
    if (r < 0) {
      appendHex(out, "\\x", b, 2);
    } else if (isPrintNonASCII(r)) {
      out.append(s.substr(i, len));
    } else if (r < 0x10000) {
      appendHex(out, "\\u", static_cast<uint32_t>(r), 4);
    } else {
      appendHex(out, "\\U", static_cast<uint32_t>(r), 8);
    }
    i += len;
  }
  out.push_back('"');
}

// Fills buf from the end towards the front, so units are written before their digits.
std::string FormatDuration(Duration d) {
  char buf[32];
  size_t w = sizeof buf;
  int64_t count = d.count();
  bool neg = count < 0;
  // Negation is done unsigned so the minimum int64 count keeps its full magnitude.
  uint64_t u = neg ? 0 - static_cast<uint64_t>(count) : static_cast<uint64_t>(count);
  // Writes the fraction of v / 10^prec without trailing zeros (and without
  // the point when it is zero); returns v / 10^prec.
  auto frac = [&buf, &w](uint64_t v, int prec) {
    // Trailing zeros are skipped until the first nonzero digit: frac(1500, 3) writes ".5" and
    // returns 1.
    bool print = false;
    for (int i = 0; i < prec; i++) {
      auto digit = static_cast<char>(v % 10);
      print = print || digit != 0;
      if (print) buf[--w] = static_cast<char>('0' + digit);
      v /= 10;
    }
    if (print) buf[--w] = '.';
    return v;
  };
  auto integer = [&buf, &w](uint64_t v) {
    if (v == 0) {
      buf[--w] = '0';
      return;
    }
    while (v > 0) {
      buf[--w] = static_cast<char>('0' + v % 10);
      v /= 10;
    }
  };
  constexpr uint64_t kSecond = 1000000000;
  // Below a second, the unit is chosen by size: 1500 ns gives "1.5µs", 2500000 ns gives "2.5ms".
  if (u < kSecond) {
    buf[--w] = 's';
    int prec;
    if (u == 0) {
      return "0s";
    } else if (u < 1000) {
      prec = 0;
      buf[--w] = 'n';
    } else if (u < 1000000) {
      prec = 3;
      // The two UTF-8 bytes of the micro sign are written last byte first because the buffer fills
      // backwards.
      buf[--w] = '\xB5';  // micro sign, U+00B5
      buf[--w] = '\xC2';
    } else {
      prec = 6;
      buf[--w] = 'm';
    }
    u = frac(u, prec);
    integer(u);
  } else {
    // From a second up the text is hours, minutes and seconds: 90000000000 ns gives "1m30s" and
    // 1500000000 ns gives "1.5s".
    buf[--w] = 's';
    u = frac(u, 9);
    // Seconds print even when zero, so an exact hour gives "1h0m0s".
    integer(u % 60);
    u /= 60;
    if (u > 0) {
      buf[--w] = 'm';
      integer(u % 60);
      u /= 60;
      if (u > 0) {
        buf[--w] = 'h';
        integer(u);
      }
    }
  }
  // The sign goes in front of everything, giving "-1.5s" for a negative duration.
  if (neg) buf[--w] = '-';
  return std::string(buf + w, sizeof buf - w);
}

// Prints a double in %g style with the shortest round-trip digits, using the scientific to_chars
// output as the source of digits and exponent.
void AppendFloat(std::string& out, double d) {
  if (std::isnan(d)) {
    out.append("NaN");
    return;
  }
  if (std::isinf(d)) {
    out.append(d > 0 ? "+Inf" : "-Inf");
    return;
  }
  // Shortest round-trip digits in scientific form: [-]d[.ddd]e±XX.
  char sci[64];
  // to_chars writes the exponent with a sign and at least two digits, which the parsing below
  // relies on.
  auto [end, ec] = std::to_chars(sci, sci + sizeof sci, d, std::chars_format::scientific);
  std::string_view s(sci, static_cast<size_t>(end - sci));
  bool neg = !s.empty() && s[0] == '-';
  if (neg) s.remove_prefix(1);
  size_t e = s.find('e');
  std::string digits;
  for (char c : s.substr(0, e)) {
    if (c != '.') digits.push_back(c);
  }
  int exp = 0;
  std::string_view es = s.substr(e + 1);
  if (!es.empty() && es[0] == '+') es.remove_prefix(1);
  std::from_chars(es.data(), es.data() + es.size(), exp);
  if (neg) out.push_back('-');
  // Zero returns after the sign is written, so negative zero prints "-0".
  if (d == 0) {
    out.push_back('0');
    return;
  }
  // %g with the shortest digits uses the exponent form when the exponent is
  // below -4 or at least 6.
  if (exp < -4 || exp >= 6) {
    // Example: 1e6 has exp 6 and prints "1e+06"; 1.5e-5 prints "1.5e-05".
    out.push_back(digits[0]);
    if (digits.size() > 1) {
      out.push_back('.');
      out.append(digits, 1);
    }
    out.push_back('e');
    out.push_back(exp < 0 ? '-' : '+');
    int a = exp < 0 ? -exp : exp;
    if (a < 10) out.push_back('0');
    appendInt(out, a);
    return;
  }
  // Example: 1234.5 has digits "12345" and exp 3, so point is 4 and the output is "1234.5".
  int point = exp + 1;  // digits before the decimal point
  // Example: 0.001 has exp -3, so point is -2 and the output is "0." then two zeros then "1".
  if (point <= 0) {
    out.append("0.");
    out.append(static_cast<size_t>(-point), '0');
    out.append(digits);
  } else if (static_cast<size_t>(point) >= digits.size()) {
    out.append(digits);
    out.append(static_cast<size_t>(point) - digits.size(), '0');
  } else {
    out.append(digits, 0, static_cast<size_t>(point));
    out.push_back('.');
    out.append(digits, static_cast<size_t>(point));
  }
}

// Writes local time in the form year-month-dayThour:minute:second.millis, then 'Z' for a zero UTC
// offset or a signed hh:mm offset.
void AppendTime(std::string& out, WallTime t) {
  auto since = t.time_since_epoch();
  // floor rather than truncation keeps the millisecond part non-negative for times before the
  // epoch.
  auto secs = std::chrono::floor<std::chrono::seconds>(since);
  auto millis = std::chrono::duration_cast<std::chrono::milliseconds>(since - secs).count();
  std::time_t tt = static_cast<std::time_t>(secs.count());
  std::tm tm{};
  localtime_r(&tt, &tm);
  char buf[64];
  int n = std::snprintf(buf, sizeof buf, "%04d-%02d-%02dT%02d:%02d:%02d.%03d", tm.tm_year + 1900,
                        tm.tm_mon + 1, tm.tm_mday, tm.tm_hour, tm.tm_min, tm.tm_sec,
                        static_cast<int>(millis));
  out.append(buf, static_cast<size_t>(n));
  // tm_gmtoff is seconds east of UTC: 19800 prints "+05:30", -18000 prints "-05:00".
  long off = tm.tm_gmtoff;
  if (off == 0) {
    out.push_back('Z');
    return;
  }
  char sign = off < 0 ? '-' : '+';
  if (off < 0) off = -off;
  n = std::snprintf(buf, sizeof buf, "%c%02ld:%02ld", sign, off / 3600, (off / 60) % 60);
  out.append(buf, static_cast<size_t>(n));
}

}  // namespace velto::log
