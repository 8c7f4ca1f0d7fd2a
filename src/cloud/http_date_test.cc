/*
 * Runs one table of texts through ParseHTTPDate: spellings that must give a known time and near
 * misses that must give nothing. The results are compared as optionals, so a wrongly accepted text
 * fails just as a wrong time does.
 */
#include "cloud/http_date.h"

#include <gtest/gtest.h>

namespace corvane::cloud {
namespace {

TEST(ParseHTTPDateTest, Forms) {
  // One moment shared by the rows that differ only in spelling.
  const base::Time want = base::Time::Date(1994, 11, 6, 8, 49, 37);
  struct Case {
    std::string text;
    std::optional<base::Time> want;
  };
  // The years "70" and "00" check the choice of century, giving 1970 and 2000. 29 February appears
  // in 2016 and 2015 to check the leap day both ways.
  const Case cases[] = {
      {"Sun, 06 Nov 1994 08:49:37 GMT", want},
      {"Sunday, 06-Nov-94 08:49:37 GMT", want},
      {"Sun Nov  6 08:49:37 1994", want},
      {"Sun Nov 6 08:49:37 1994", want},
      {"sun, 06 nov 1994 08:49:37 GMT", want},  // names in any case
      {"Mon, 06 Nov 1994 08:49:37 GMT", want},  // the weekday is not checked
      {"Sun, 06 Nov 1994 8:49:37 GMT", want},   // a one-digit hour
      {"Thursday, 01-Jan-70 00:00:00 GMT", base::Time::Unix(0)},
      {"Saturday, 01-Jan-00 00:00:00 GMT", base::Time::Date(2000, 1, 1)},
      {"Mon, 29 Feb 2016 00:00:00 GMT", base::Time::Date(2016, 2, 29)},
      {"", std::nullopt},
      {"Sun, 6 Nov 1994 08:49:37 GMT", std::nullopt},  // the day needs two digits
      {"Sun, 06 Nov 1994 08:49:37 UTC", std::nullopt},
      {"Sun, 06 Nov 1994 08:49:37 GMT ", std::nullopt},  // trailing text
      {" Sun, 06 Nov 1994 08:49:37 GMT", std::nullopt},
      {"Sun, 31 Nov 1994 08:49:37 GMT", std::nullopt},  // no such day
      {"Mon, 29 Feb 2015 00:00:00 GMT", std::nullopt},
      {"Sun, 06 Nov 1994 24:00:00 GMT", std::nullopt},
      {"Sun, 06 Nov 1994 08:60:00 GMT", std::nullopt},
      {"Sun, 06 Nov 1994 08:49:60 GMT", std::nullopt},
      {"Sun, 06 Foo 1994 08:49:37 GMT", std::nullopt},
      {"1994-11-06T08:49:37Z", std::nullopt},
      {"120", std::nullopt},
  };
  for (const auto& c : cases) {
    SCOPED_TRACE(c.text);
    EXPECT_EQ(ParseHTTPDate(c.text), c.want);
  }
}

}  // namespace
}  // namespace corvane::cloud
