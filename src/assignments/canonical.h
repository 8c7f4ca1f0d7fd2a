// The canonical JSON form in which the capability document is sent and identified: the value
// written by its record tables, read back as a generic value with numbers as doubles, and
// written again with every object's members sorted by name, compact, with no line break at the
// end. Two documents that mean the same therefore hash the same.
#pragma once

#include <string>
#include <string_view>

#include "base/error.h"
#include "base/json/bind.h"

namespace corvane::assignments {

// The canonical form of JSON text.
base::Result<std::string> CanonicalText(std::string_view text);

template <class T>
base::Result<std::string> Canonical(const T& value) {
  return CanonicalText(base::json::Marshal(value));
}

}  // namespace corvane::assignments
