// The JSON text of a floating-point number, written into a caller's buffer so that the writer
// needs no temporary string per number. Shared by Value::Double and the record writer only.
#pragma once

#include <cstddef>

namespace corvane::base::json {

// Room for every finite double in the form below (at most 17 digits, a sign, a point and either
// up to 22 padding zeros or a four-character exponent).
inline constexpr size_t kDoubleTextBytes = 48;

// Writes `d` (finite) in Go's float64 form: the shortest digits that read back as `d`, in fixed
// notation for magnitudes in [1e-6, 1e21), else as "de±X" with at least one exponent digit
// ("1e-7", "1.5e+21"); zero as "0" or "-0". Returns the length written; nothing is terminated.
size_t WriteDoubleText(double d, char (&out)[kDoubleTextBytes]);

}  // namespace corvane::base::json
