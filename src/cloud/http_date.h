// HTTP dates (Date, Retry-After): the three forms a recipient must accept, IMF-fixdate
// ("Sun, 06 Nov 1994 08:49:37 GMT"), the obsolete RFC 850 form ("Sunday, 06-Nov-94 08:49:37 GMT")
// and the asctime form ("Sun Nov  6 08:49:37 1994"). The first form that reads the whole text
// wins. Day and month names match without regard to case; the weekday is not checked against the
// date. Pure functions.
#pragma once

#include <optional>
#include <string_view>

#include "base/time.h"

namespace corvane::cloud {

std::optional<base::Time> ParseHTTPDate(std::string_view text);

}  // namespace corvane::cloud
