/*
 * Checks the error payloads, the predicates over them, the Retry-After reader and the reader of
 * error bodies. Each test but the one for ACME accounts walks a table of inputs with the wanted
 * results and names the failing row through SCOPED_TRACE or the streamed status. The errors are
 * built with the same Make functions that other code calls, so the tests also cover the way from
 * payload to error and back.
 */
#include "cloud/errors.h"

#include <gtest/gtest.h>

#include <functional>

namespace corvane::cloud {
namespace {

TEST(HTTPErrorTest, TextAndTemporary) {
  struct Case {
    int status;
    bool temporary;
  };
  // The rows sit on both sides of each border: 407 and 409 around 408, 428 beside 429, and 499
  // just below 500.
  const Case cases[] = {{200, false}, {302, false}, {400, false}, {404, false}, {407, false},
                        {408, true},  {409, false}, {428, false}, {429, true},  {499, false},
                        {500, true},  {503, true},  {599, true}};
  for (const auto& c : cases) {
    // Detail is filled in so that the exact message check below proves it stays out of the text,
    // while the payload still carries it.
    HTTPError e{.Status = c.status, .RetryAfter = base::kSecond, .Detail = "secret detail"};
    EXPECT_EQ(e.Temporary(), c.temporary) << c.status;
    base::Error err = MakeHTTPError(e);
    EXPECT_EQ(err.message(), "Corvane HTTP " + std::to_string(c.status));
    ASSERT_NE(err.As<HTTPError>(), nullptr);
    EXPECT_EQ(err.As<HTTPError>()->Detail, "secret detail");
  }
}

TEST(PredicatesTest, ByStatusThroughWrapping) {
  using Predicate = std::function<bool(const base::Error&)>;
  struct Case {
    std::string name;
    Predicate predicate;
    std::vector<int> yes;
  };
  const Case cases[] = {
      {"RecheckUnsupported", RecheckUnsupported, {404, 405, 501}},
      {"HeartbeatUnsupported", HeartbeatUnsupported, {404, 405, 501}},
      {"AssignmentsUnsupported", AssignmentsUnsupported, {404, 405, 501}},
      {"ReportRejected", ReportRejected, {404, 409, 422}},
      {"RenewalRequestStatusTerminal", RenewalRequestStatusTerminal, {404, 409}},
      {"UpdateRequestStatusTerminal", UpdateRequestStatusTerminal, {404, 409}},
  };
  // Holds every status that some predicate accepts, plus others that none accepts, such as 403,
  // 408 and 500.
  const int statuses[] = {302, 400, 401, 403, 404, 405, 408, 409, 422, 429, 500, 501, 503};
  for (const auto& c : cases) {
    for (int status : statuses) {
      SCOPED_TRACE(c.name + " " + std::to_string(status));
      // The wanted answer comes from the row's own list, so each predicate is tested for refusing
      // as well as for accepting: 409 is true for ReportRejected and false for RecheckUnsupported.
      bool want = std::find(c.yes.begin(), c.yes.end(), status) != c.yes.end();
      base::Error err = MakeHTTPError({.Status = status});
      EXPECT_EQ(c.predicate(err), want);
      // Two layers of wrapping change the message but must not hide the payload.
      EXPECT_EQ(c.predicate(err.Wrap("heartbeat").Wrap("platform")), want);
    }
    EXPECT_FALSE(c.predicate(base::Error("Corvane HTTP 404")));  // the text alone is not enough
    // The same number in another payload type must not count, because the predicates look for an
    // HTTPError.
    EXPECT_FALSE(c.predicate(MakeACMEAccountsUnavailable({.Status = 404})));
  }
}

// Here the payload type decides, not the status: 404 and 403 both count inside
// ACMEAccountsUnavailable, while an HTTPError with 404 does not. The status only picks the
// message.
TEST(PredicatesTest, ACMEAccountsUnsupported) {
  base::Error gone = MakeACMEAccountsUnavailable({.Status = 404});
  base::Error denied = MakeACMEAccountsUnavailable({.Status = 403});
  EXPECT_EQ(gone.message(), "this Corvane platform does not offer organization ACME accounts");
  EXPECT_EQ(denied.message(), "organization ACME accounts are not available to this agent");
  EXPECT_TRUE(ACMEAccountsUnsupported(gone));
  EXPECT_TRUE(ACMEAccountsUnsupported(denied.Wrap("provisioning")));
  EXPECT_FALSE(ACMEAccountsUnsupported(MakeHTTPError({.Status = 404})));
}

TEST(RetryAfterTest, SecondsAndDates) {
  // A fixed noon makes the wanted waits for dates easy to read off: 12:00:30 is 30 seconds ahead
  // and 13:00:00 is one hour.
  const base::Time now = base::Time::Date(2026, 3, 1, 12, 0, 0);
  struct Case {
    std::string text;
    base::Duration want;
  };
  const Case cases[] = {
      {"30", base::kSecond * 30},
      {"1", base::kSecond},
      {"+5", base::kSecond * 5},
      {"86400", base::kHour * 24},
      {"86401", base::kHour * 24},
      {"99999999999", base::kHour * 24},
      {"0", base::Duration()},
      {"-5", base::Duration()},
      {"1.5", base::Duration()},
      {" 5", base::Duration()},
      // Any positive number asks for at most a day, also past 64 bits.
      {"99999999999999999999", base::kHour * 24},
      {"+18446744073709551616", base::kHour * 24},
      {"000000000000000000000000030", base::kSecond * 30},
      {"99999", base::kHour * 24},
      {"86399", base::kSecond * 86399},
      {"00000000000000000000000", base::Duration()},
      {"+", base::Duration()},
      {"++5", base::Duration()},
      {"-99999999999999999999", base::Duration()},
      {"", base::Duration()},
      {"soon", base::Duration()},
      {"Sun, 01 Mar 2026 12:00:30 GMT", base::kSecond * 30},
      {"Sunday, 01-Mar-26 12:02:00 GMT", base::kMinute * 2},
      {"Sun Mar  1 13:00:00 2026", base::kHour},
      {"Tue, 03 Mar 2026 12:00:00 GMT", base::kHour * 24},  // two days ahead
      {"Sun, 01 Mar 2026 12:00:00 GMT", base::Duration()},  // now
      {"Sat, 28 Feb 2026 12:00:00 GMT", base::Duration()},  // past
  };
  for (const auto& c : cases) {
    SCOPED_TRACE(c.text);
    EXPECT_EQ(RetryAfter(c.text, now), c.want);
  }
}

TEST(ErrorDetailTest, Bodies) {
  const std::string long_ascii(600, 'a');
  std::string long_wide;
  // Each letter takes two bytes in UTF-8, so a cut at 512 bytes would leave 256 letters and fail
  // against cut_wide, which holds 512.
  for (int i = 0; i < 600; i++) long_wide += "é";
  std::string cut_wide;
  for (int i = 0; i < 512; i++) cut_wide += "é";
  struct Case {
    std::string body;
    std::string want;
  };
  // Beyond plain text, the rows fix that the member name matches in any case, that the last of two
  // equal members wins, and that a value of another type or text after the object gives an empty
  // result.
  const Case cases[] = {
      {R"({"detail":"key revoked"})", "key revoked"},
      {R"({"Detail":"any case"})", "any case"},
      {R"({"detail":"a\tb\nc\u007fd"})", "a b c d"},
      {R"({"detail":"  \n padded \t "})", "padded"},
      {R"({"detail":"x","other":1})", "x"},
      {R"({"detail":"first","detail":"last"})", "last"},
      {"{\"detail\":\"" + long_ascii + "\"}", std::string(512, 'a')},
      {"{\"detail\":\"" + long_wide + "\"}", cut_wide},
      {R"({"detail":null})", ""},
      {R"({"detail":5})", ""},
      {R"({"detail":["x"]})", ""},
      {R"({"message":"x"})", ""},
      {R"(["detail"])", ""},
      {R"("detail")", ""},
      {R"({"detail":"x"} trailing)", ""},
      {"", ""},
      {"<html>oops</html>", ""},
  };
  for (const auto& c : cases) {
    // The trace is shortened because two of the bodies hold 600 letters.
    SCOPED_TRACE(c.body.substr(0, 60));
    EXPECT_EQ(errorDetail(c.body), c.want);
  }
}

}  // namespace
}  // namespace corvane::cloud
