// Reads arbitrary bytes as a control message. Whatever reads without error
// must write, read back as the same message, and write again to the same
// text; the log form must never fail.
#include <cstddef>
#include <cstdint>
#include <string_view>

#include "ws/message.h"

extern "C" int LLVMFuzzerTestOneInput(const uint8_t* data, size_t size) {
  const std::string_view input(reinterpret_cast<const char*>(data), size);
  velto::ws::Message m;
  if (m.UnmarshalJSON(input)) return 0;
  velto::Result<std::string> text = m.MarshalJSON();
  if (!text.ok()) __builtin_trap();
  velto::ws::Message back;
  if (back.UnmarshalJSON(*text)) __builtin_trap();
  if (!(back == m)) __builtin_trap();
  velto::Result<std::string> again = back.MarshalJSON();
  if (!again.ok() || *again != *text) __builtin_trap();
  (void)m.LogString();
  return 0;
}
