/*
 * Defines the ControlType constructor, which moves the given text into the object.
 */
#include "events/control_type.h"

#include <utility>

namespace velto::events {

ControlType::ControlType(std::string value) : value_(std::move(value)) {}

}  // namespace velto::events
