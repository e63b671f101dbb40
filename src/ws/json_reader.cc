#include "ws/json_reader.h"

#include <nlohmann/json.hpp>
#include <string>
#include <utility>

#include "ws/utf8.h"

namespace velto::ws::json {

namespace {

int hexValue(char c) {
  if (c >= '0' && c <= '9') return c - '0';
  if (c >= 'a' && c <= 'f') return c - 'a' + 10;
  if (c >= 'A' && c <= 'F') return c - 'A' + 10;
  return -1;
}

// The value of the \uXXXX escape at s[i], or -1 when there is none.
int escapeAt(std::string_view s, size_t i) {
  if (i + 6 > s.size() || s[i] != '\\' || s[i + 1] != 'u') return -1;
  int v = 0;
  for (size_t k = i + 2; k < i + 6; ++k) {
    const int h = hexValue(s[k]);
    if (h < 0) return -1;
    v = v * 16 + h;
  }
  return v;
}

// Copies text with the two repairs that JSON readers commonly make and
// nlohmann's reader refuses: inside strings, each byte that is not part of
// valid UTF-8 becomes U+FFFD, and so does a \u escape of a surrogate that has
// no partner. Everything else, malformed input included, is copied as it
// stands for the parser to judge.
std::string repairStrings(std::string_view s) {
  std::string out;
  out.reserve(s.size());
  bool inString = false;
  size_t i = 0;
  while (i < s.size()) {
    const char c = s[i];
    if (!inString) {
      if (c == '"') inString = true;
      out.push_back(c);
      ++i;
      continue;
    }
    if (c == '"') {
      inString = false;
      out.push_back(c);
      ++i;
    } else if (c == '\\') {
      const int cp = escapeAt(s, i);
      if (cp >= 0xD800 && cp <= 0xDBFF) {
        const int low = escapeAt(s, i + 6);
        if (low >= 0xDC00 && low <= 0xDFFF) {
          out.append(s.substr(i, 12));
          i += 12;
        } else {
          out.append("\\ufffd");
          i += 6;
        }
      } else if (cp >= 0xDC00 && cp <= 0xDFFF) {
        out.append("\\ufffd");
        i += 6;
      } else {
        // Any other escape: copy the backslash and the character after it,
        // so an escaped quote does not end the string.
        out.append(s.substr(i, 2));
        i += 2;
      }
    } else if (static_cast<unsigned char>(c) < 0x80) {
      out.push_back(c);
      ++i;
    } else {
      const Rune r = DecodeRune(s.substr(i));
      if (r.cp == -1) {
        out.append("\xEF\xBF\xBD");
      } else {
        out.append(s.substr(i, r.size));
      }
      i += r.size;
    }
  }
  return out;
}

// Builds the tree from nlohmann's parse events. Containers under
// construction are reached through stack_; a parent is never changed while a
// child is open, so the pointers stay valid.
class TreeBuilder {
 public:
  using json = nlohmann::json;

  explicit TreeBuilder(size_t size) : size_(size) {}

  bool null() { return put(Value{nullptr}); }
  bool boolean(bool b) { return put(Value{b}); }
  bool number_integer(json::number_integer_t n) { return put(Value{static_cast<int64_t>(n)}); }
  bool number_unsigned(json::number_unsigned_t n) { return put(Value{static_cast<uint64_t>(n)}); }
  bool number_float(json::number_float_t d, const json::string_t&) { return put(Value{d}); }
  bool string(json::string_t& s) { return put(Value{std::move(s)}); }
  bool binary(json::binary_t&) { return fail("binary values are not JSON"); }
  bool start_object(size_t) { return open(Value{Value::Object{}}); }
  bool key(json::string_t& k) {
    std::get<Value::Object>(stack_.back()->v).push_back(Member{std::move(k), Value{}});
    return true;
  }
  bool end_object() { return close(); }
  bool start_array(size_t) { return open(Value{Value::Array{}}); }
  bool end_array() { return close(); }
  bool parse_error(size_t position, const std::string&, const nlohmann::detail::exception& e) {
    // nlohmann refuses numbers beyond the range of a double outright.
    if (e.id == 406) return fail("number out of range");
    // position counts the characters read, the one that failed included;
    // past the last byte means the input stopped early.
    if (position > size_) return fail("unexpected end of JSON input");
    return fail("invalid JSON syntax at byte offset " + std::to_string(position - 1));
  }

  Value root;
  Error err;

 private:
  Value* put(Value v) {
    if (stack_.empty()) {
      root = std::move(v);
      return &root;
    }
    Value* top = stack_.back();
    if (auto* a = std::get_if<Value::Array>(&top->v)) {
      a->push_back(std::move(v));
      return &a->back();
    }
    Member& m = std::get<Value::Object>(top->v).back();
    m.value = std::move(v);
    return &m.value;
  }
  bool open(Value v) {
    if (stack_.size() >= kMaxDepth) return fail("exceeded max depth");
    stack_.push_back(put(std::move(v)));
    return true;
  }
  bool close() {
    stack_.pop_back();
    return true;
  }
  bool fail(std::string msg) {
    if (err.ok()) err = Error::New(std::move(msg));
    return false;
  }

  const size_t size_;
  std::vector<Value*> stack_;
};

}  // namespace

Result<Value> Parse(std::string_view text) {
  // nlohmann skips a byte order mark; JSON text proper has none.
  if (text.starts_with("\xEF\xBB\xBF")) {
    return Error::New("invalid JSON syntax at byte offset 0");
  }
  const std::string input = repairStrings(text);
  TreeBuilder builder(input.size());
  bool ok = false;
  try {
    ok = nlohmann::json::sax_parse(input.begin(), input.end(), &builder,
                                   nlohmann::json::input_format_t::json, /*strict=*/true,
                                   /*ignore_comments=*/false);
  } catch (const nlohmann::json::exception&) {
    // Its texts may quote the input; say only that the text is not JSON.
    return Error::New("invalid JSON");
  }
  if (!ok) return builder.err ? builder.err : Error::New("invalid JSON");
  return std::move(builder.root);
}

std::string_view TypeName(const Value& v) {
  static constexpr std::string_view kNames[] = {"null",   "boolean", "number", "number",
                                                "number", "string",  "array",  "object"};
  return kNames[v.v.index()];
}

}  // namespace velto::ws::json
