/*
 * Implements JsonWriter and the two helpers it relies on. Each value method first calls
 * beginValue, which uses the empty_ stack (one flag per open container) and afterKey_ to decide
 * whether a comma goes before it. Strings go through AppendJSONString and doubles through
 * AppendJSONNumber. A non-finite double is written as null and only its first occurrence is kept
 * as the error.
 */
#include "ws/json_writer.h"

#include <algorithm>
#include <charconv>
#include <cmath>
#include <cstring>

#include "ws/utf8.h"

namespace velto::ws {

// A value that directly follows Key takes no comma, because the key already placed one. At top
// level, where empty_ is empty, no comma is ever written.
void JsonWriter::beginValue() {
  if (afterKey_) {
    afterKey_ = false;
    return;
  }
  if (!empty_.empty()) {
    if (!empty_.back()) out_.push_back(',');
    empty_.back() = false;
  }
}

void JsonWriter::BeginObject() {
  beginValue();
  out_.push_back('{');
  empty_.push_back(true);
}

void JsonWriter::EndObject() {
  out_.push_back('}');
  empty_.pop_back();
}

void JsonWriter::BeginArray() {
  beginValue();
  out_.push_back('[');
  empty_.push_back(true);
}

void JsonWriter::EndArray() {
  out_.push_back(']');
  empty_.pop_back();
}

void JsonWriter::Key(std::string_view name) {
  beginValue();
  AppendJSONString(out_, name);
  out_.push_back(':');
  afterKey_ = true;
}

void JsonWriter::String(std::string_view s) {
  beginValue();
  AppendJSONString(out_, s);
}

void JsonWriter::Int(int64_t v) {
  beginValue();
  char buf[24];
  // 24 bytes hold the longest int64, "-9223372036854775808", which is 20 characters.
  out_.append(buf, std::to_chars(buf, buf + sizeof buf, v).ptr);
}

void JsonWriter::Uint(uint64_t v) {
  beginValue();
  char buf[24];
  out_.append(buf, std::to_chars(buf, buf + sizeof buf, v).ptr);
}

void JsonWriter::Double(double v) {
  beginValue();
  if (AppendJSONNumber(out_, v)) return;
  out_.append("null");
  if (err_.ok()) {
    // Later NaNs or infinities still write null but do not replace this first error.
    err_ = Error::New(std::isnan(v) ? "unsupported value: NaN"
                      : v > 0       ? "unsupported value: +Inf"
                                    : "unsupported value: -Inf");
  }
}

void JsonWriter::Bool(bool v) {
  beginValue();
  out_.append(v ? "true" : "false");
}

void JsonWriter::Null() {
  beginValue();
  out_.append("null");
}

void AppendJSONString(std::string& out, std::string_view s) {
  static constexpr char kHex[] = "0123456789abcdef";
  out.push_back('"');
  size_t start = 0;  // s[start, i) is still to be copied as it stands
  size_t i = 0;
  const auto flush = [&] { out.append(s.substr(start, i - start)); };
  while (i < s.size()) {
    const auto b = static_cast<unsigned char>(s[i]);
    if (b < 0x80) {
      // Such bytes extend the run that flush copies unchanged. Control bytes, the quote, the
      // backslash and the HTML-sensitive < > & end the run.
      if (b >= 0x20 && b != '"' && b != '\\' && b != '<' && b != '>' && b != '&') {
        ++i;
        continue;
      }
      flush();
      switch (b) {
        case '"':
          out.append("\\\"");
          break;
        case '\\':
          out.append("\\\\");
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
        default:
          out.append("\\u00");
          out.push_back(kHex[b >> 4]);
          out.push_back(kHex[b & 0xF]);
      }
      start = ++i;
      continue;
    }
    const Rune r = DecodeRune(s.substr(i));
    if (r.cp == -1) {
      flush();
      out.append("\\ufffd");
      start = ++i;
    } else if (r.cp == 0x2028 || r.cp == 0x2029) {
      // Valid JSON, but they end lines in JavaScript source.
      flush();
      out.append(r.cp == 0x2028 ? "\\u2028" : "\\u2029");
      start = i += r.size;
    } else {
      i += r.size;
    }
  }
  flush();
  out.push_back('"');
}

bool AppendJSONNumber(std::string& out, double d) {
  if (!std::isfinite(d)) return false;
  if (d == 0) {
    out.append(std::signbit(d) ? "-0" : "0");
    return true;
  }
  // The shortest digits that read back as d, from the scientific form
  // "-d.ddde-07"; at most 17 digits and a three-digit exponent.
  char buf[32];
  const char* end = std::to_chars(buf, buf + sizeof buf, d, std::chars_format::scientific).ptr;
  const char* e = std::find(static_cast<const char*>(buf), end, 'e');
  int exp = 0;
  // The exponent is read from after the 'e', skipping a '+' because from_chars does not accept a
  // leading plus sign.
  std::from_chars(e + (e[1] == '+' ? 2 : 1), end, exp);
  std::string_view mantissa(buf, e - buf);
  if (mantissa.front() == '-') {
    out.push_back('-');
    mantissa.remove_prefix(1);
  }
  std::string digits;  // the mantissa without its point
  for (const char c : mantissa) {
    if (c != '.') digits.push_back(c);
  }
  const double a = std::fabs(d);
  // Traced examples: 1234500 gives "1.2345e+06", so digits is "12345" and exp is 6, and the third
  // branch pads two zeros. 12.345 gives exp 1 and the split "12.345". 0.000123 gives exp -4, so
  // three zeros come after "0.".
  if (a < 1e-6 || a >= 1e21) {
    // 1e-7, 1.5e+21: the exponent without leading zeros.
    out.push_back(digits[0]);
    if (digits.size() > 1) out.append(".").append(digits, 1);
    out.append(exp < 0 ? "e-" : "e+").append(std::to_string(exp < 0 ? -exp : exp));
  } else if (exp < 0) {
    // 0.000123
    out.append("0.").append(static_cast<size_t>(-exp - 1), '0').append(digits);
  } else if (static_cast<size_t>(exp) + 1 >= digits.size()) {
    // 1234500: the digits, then zeros up to the point.
    out.append(digits).append(static_cast<size_t>(exp) + 1 - digits.size(), '0');
  } else {
    // 12.345
    out.append(digits, 0, exp + 1).append(".").append(digits, exp + 1);
  }
  return true;
}

}  // namespace velto::ws
