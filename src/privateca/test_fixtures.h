// Fixtures for the tests of this package: a valid CA record made from the fake platform's private
// CA, and the text of a failed check.
#pragma once

#include <gtest/gtest.h>

#include <string>

#include "base/error.h"
#include "base/json/bind.h"
#include "base/time.h"
#include "privateca/ca.h"
#include "testing/fake_private_ca.h"

namespace corvane::privateca::fixtures {

// The instant the tests run at.
inline const base::Time kNow = base::Time::Date(2026, 3, 1, 12, 0, 0);

// The record the fake publishes for `fake`, read the way the platform client reads it.
inline CA RecordOf(const testing::FakePrivateCA& fake) {
  CA ca;
  EXPECT_TRUE(base::json::DecodeLenient(fake.RecordJSON(), ca));
  return ca;
}

// The error text, or "" on success.
template <class T>
std::string ErrorText(const base::Result<T>& r) {
  return r ? "" : r.error().message();
}

}  // namespace corvane::privateca::fixtures
