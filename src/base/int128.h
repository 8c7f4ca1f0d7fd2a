// 128-bit integers for arithmetic that must not overflow (durations multiplied by factors,
// instants far apart). The compiler extension is named once here.
#pragma once

namespace corvane::base {

__extension__ typedef __int128 int128;
__extension__ typedef unsigned __int128 uint128;

}  // namespace corvane::base
