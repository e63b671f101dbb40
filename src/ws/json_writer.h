// JsonWriter: compact JSON text, written value by value in the caller's
// order. Strings get HTML-safe escapes and invalid UTF-8 is replaced;
// numbers get their shortest exact decimal form.
#pragma once

#include <cstdint>
#include <string>
#include <string_view>
#include <vector>

#include "base/error.h"

namespace velto::ws {

// Not thread-safe. The caller keeps the nesting balanced; commas and colons
// are placed by the writer.
class JsonWriter {
 public:
  void BeginObject();
  void EndObject();
  void BeginArray();
  void EndArray();
  // The name of the next member of the innermost open object.
  void Key(std::string_view name);

  void String(std::string_view s);
  void Int(int64_t v);
  void Uint(uint64_t v);
  // A NaN or an infinity cannot be written: null stands in its place and the
  // first such value is kept as error().
  void Double(double v);
  void Bool(bool v);
  void Null();

  const Error& error() const { return err_; }
  const std::string& text() const { return out_; }
  std::string Take() && { return std::move(out_); }

 private:
  void beginValue();

  std::string out_;
  std::vector<bool> empty_;  // per open container: nothing written in it yet
  bool afterKey_ = false;
  Error err_;
};

// Appends s as a JSON string: the usual escapes; "<", ">", "&", U+2028 and
// U+2029 as \u escapes; every byte that is not part of valid UTF-8 as \ufffd.
void AppendJSONString(std::string& out, std::string_view s);

// Appends d in the shortest form that reads back as the same double: plain
// notation for 0 and for magnitudes in [1e-6, 1e21), exponent notation
// (1e-7, 1.5e+21) otherwise. Returns false and appends nothing for a NaN or
// an infinity.
bool AppendJSONNumber(std::string& out, double d);

}  // namespace velto::ws
