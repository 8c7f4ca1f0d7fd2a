#pragma once

#include <filesystem>
#include <stdexcept>
#include <string>
#include <string_view>

#include "platform/process_query.h"

namespace corvane::testing {

// A program this build makes, for the tests that run it. The build names it by its path relative
// to the folder of the test program (corvane_built_program in cmake/CorvanePackage.cmake), never
// by an absolute path: no compile command then names the build folder, so a checkout in another
// folder reuses the compiler cache's objects. The result is the program's real path (symbolic
// links resolved), as the kernel reports a running program's image.
inline std::string BuiltProgram(std::string_view relative_to_test) {
  auto own = platform::OwnExecutablePath();
  if (!own) throw std::runtime_error("the test cannot find its own program");
  return std::filesystem::weakly_canonical(std::filesystem::path(*own).parent_path() /
                                           relative_to_test)
      .string();
}

}  // namespace corvane::testing
