// Reading JSON text into a tree that keeps every member of an object in input
// order, duplicates included, so that callers can apply "the last occurrence
// wins" and their own member-name matching.
#pragma once

#include <cstdint>
#include <string>
#include <string_view>
#include <variant>
#include <vector>

#include "base/error.h"

namespace velto::ws::json {

struct Member;

struct Value {
  using Array = std::vector<Value>;
  using Object = std::vector<Member>;
  // Numbers: a whole number without fraction or exponent is uint64_t when it
  // is not negative and int64_t when it is; any other number, and a whole
  // number outside 64 bits, is double. A number beyond the range of a double
  // is refused as a whole ("number out of range").
  std::variant<std::nullptr_t, bool, int64_t, uint64_t, double, std::string, Array, Object> v;

  bool IsNull() const { return std::holds_alternative<std::nullptr_t>(v); }
};

struct Member {
  std::string key;
  Value value;
};

// Objects and arrays nested deeper than this are refused; no control message
// comes anywhere near it, and it bounds the recursion of whoever walks the
// tree.
inline constexpr int kMaxDepth = 1000;

// Parses text, which must hold exactly one JSON value. Invalid UTF-8 inside
// strings and \u escapes of unpaired surrogates read as U+FFFD. Input that
// ends too early gives "unexpected end of JSON input"; other syntax errors
// give their byte offset. No error text quotes the input.
Result<Value> Parse(std::string_view text);

// "null", "boolean", "number", "string", "array" or "object".
std::string_view TypeName(const Value& v);

}  // namespace velto::ws::json
