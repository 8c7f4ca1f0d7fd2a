// Small programs written at test time: an sh script made executable, and the text of a file the
// program wrote. For tests of code that runs local programs.
#pragma once

#include <gtest/gtest.h>

#include <fstream>
#include <sstream>
#include <string>
#include <string_view>

#include "platform/test_support.h"

namespace corvane::testing {

// Writes "#!/bin/sh" and `body` to `path` and makes it executable; fails the test when it cannot.
inline std::string WriteScript(const std::string& path, std::string_view body) {
  EXPECT_TRUE(platform::testing::WriteFile(path, "#!/bin/sh\n" + std::string(body)));
  EXPECT_TRUE(platform::testing::ChangeMode(path, 0755));
  return path;
}

// The content of `path`, or "" when it cannot be read.
inline std::string ReadText(const std::string& path) {
  std::ifstream in(path);
  std::stringstream s;
  s << in.rdbuf();
  return s.str();
}

}  // namespace corvane::testing
