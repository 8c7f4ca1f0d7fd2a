// Table-driven checks of Validate for the tests of this package: each case makes one change to
// a valid document and names the whole error text it must give ("" for none).
#pragma once

#include <gtest/gtest.h>

#include <functional>
#include <string>
#include <vector>

#include "config/test_configs.h"
#include "config/validate.h"

namespace corvane::config::fixtures {

struct Case {
  std::string name;
  std::function<void(Config&)> change;
  std::string want;
};

// The text of Validate's error, or "" when the document is valid.
inline std::string ErrorOf(Config& config) {
  base::Status s = Validate(config);
  return s ? "" : s.error().message();
}

inline void RunCases(const std::vector<Case>& cases) {
  for (const Case& c : cases) {
    Config config = ValidConfig();
    c.change(config);
    EXPECT_EQ(ErrorOf(config), c.want) << c.name;
  }
}

}  // namespace corvane::config::fixtures
