// ControlType: the control type that the offering side of a connection attempt
// chose. Its values belong to the backend and the peers; the relay carries the
// text as it arrived and never interprets it.
#pragma once

#include <string>
#include <string_view>

namespace velto::events {

class ControlType {
 public:
  ControlType() = default;
  explicit ControlType(std::string value);

  const std::string& String() const { return value_; }
  bool empty() const { return value_.empty(); }

  friend bool operator==(const ControlType&, const ControlType&) = default;

 private:
  std::string value_;
};

}  // namespace velto::events
