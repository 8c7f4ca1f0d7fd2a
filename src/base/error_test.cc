/*
 * Checks that identities and payloads stay reachable through wrapped errors, that equal text alone
 * does not make two errors match, and that Fail and Ok fill the two sides of a Result.
 */
#include "base/error.h"

#include <gtest/gtest.h>

namespace corvane::base {
namespace {

const Error kErrSample = Error::Sentinel("sample condition");
const Error kErrOther = Error::Sentinel("other condition");

struct HttpStatus {
  int status;
};

TEST(ErrorTest, WrapKeepsIdentityAndText) {
  Error wrapped = Wrapf(kErrSample, "output {}", "web").Wrap("deployment");
  EXPECT_EQ(wrapped.message(), "deployment: output web: sample condition");
  EXPECT_TRUE(wrapped.Is(kErrSample));
  EXPECT_FALSE(wrapped.Is(kErrOther));
  // The chain has three links and Cause steps down one: the outer text, then "output web: ...",
  // then the copy of the sentinel.
  ASSERT_NE(wrapped.Cause(), nullptr);
  EXPECT_EQ(wrapped.Cause()->message(), "output web: sample condition");
}

TEST(ErrorTest, PlainErrorsHaveNoIdentity) {
  Error plain("sample condition");
  EXPECT_FALSE(plain.Is(kErrSample));
  EXPECT_FALSE(kErrSample.Is(plain));
}

TEST(ErrorTest, PayloadFoundThroughWrapping) {
  Error e = Error::WithPayload("status 503", HttpStatus{503}).Wrap("heartbeat");
  ASSERT_NE(e.As<HttpStatus>(), nullptr);
  EXPECT_EQ(e.As<HttpStatus>()->status, 503);
  // The payload type must match exactly: HttpStatus holds an int, yet As<int> compares typeid and
  // finds nothing.
  EXPECT_EQ(e.As<int>(), nullptr);
}

TEST(ErrorTest, WithIdentityKeepsMessage) {
  Error e = Error("owner S-1-22-1-65534 is not trusted").WithIdentity(kErrSample);
  EXPECT_TRUE(e.Is(kErrSample));
  EXPECT_EQ(e.message(), "owner S-1-22-1-65534 is not trusted");
}

TEST(ErrorTest, WrappingWithCustomFrame) {
  Error e = Error::Wrapping("workflow \"a\": sample condition (retried later)", kErrSample);
  EXPECT_TRUE(e.Is(kErrSample));
}

TEST(ResultTest, FailAndOk) {
  // The literal picks Fail(std::string), because Error's constructor from a string is explicit.
  auto f = []() -> Result<int> { return Fail("nope"); };
  auto g = []() -> Status { return Ok(); };
  EXPECT_FALSE(f().has_value());
  EXPECT_EQ(f().error().message(), "nope");
  EXPECT_TRUE(g().has_value());
}

}  // namespace
}  // namespace corvane::base
