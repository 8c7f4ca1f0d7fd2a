/*
 * Runs the loader against the real C library, for a function it has and one it lacks, and against
 * a library that does not exist.
 */
#include "platform/linux/shared_library.h"

#include <gtest/gtest.h>

namespace corvane::platform::host {
namespace {

using StrlenFn = size_t (*)(const char*);

TEST(SharedLibraryTest, ResolvesFunctionsAndNamesWhatIsMissing) {
  auto libc = SharedLibrary::Open("libc.so.6");
  ASSERT_TRUE(libc.has_value()) << libc.error().message();
  StrlenFn length = nullptr;
  ASSERT_TRUE(libc->ResolveAll({SharedLibrary::Bind("strlen", length)}).has_value());
  EXPECT_EQ(length("four"), 4u);

  // The first binding resolves, so the error has to come from the second, whose slot is never
  // assigned.
  auto absent = libc->ResolveAll({SharedLibrary::Bind("strlen", length),
                                  SharedLibrary::Bind("corvane_no_such_function", length)});
  ASSERT_FALSE(absent.has_value());
  EXPECT_EQ(absent.error().message(), "libc.so.6 has no function corvane_no_such_function");

  // A host without the package: the error names the library and why the loader gave up.
  auto missing = SharedLibrary::Open("libcorvane-not-installed.so.7");
  ASSERT_FALSE(missing.has_value());
  // Only the beginning is compared, because the loader appends the system's own error text after
  // it.
  EXPECT_TRUE(missing.error().message().starts_with(
      "libcorvane-not-installed.so.7 cannot be loaded: libcorvane-not-installed.so.7: cannot open "
      "shared object file"))
      << missing.error().message();
}

}  // namespace
}  // namespace corvane::platform::host
