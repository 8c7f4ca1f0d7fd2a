#include "platform/process_query.h"

#include <gtest/gtest.h>
#include <unistd.h>

#include <string>

#include "platform/process.h"
#include "platform/test_support.h"

namespace corvane::platform {
namespace {

// Whether a process runs a file is decided by the file: every name of the running image says
// yes, and nothing else does, however alike.
TEST(ProcessQueryTest, RunsExecutableDecidesByTheFile) {
  auto self = ProcessQuery::Open(static_cast<uint32_t>(::getpid()));
  ASSERT_TRUE(self.has_value()) << self.error().message();
  auto own = OwnExecutablePath();
  ASSERT_TRUE(own.has_value()) << own.error().message();
  testing::TempDir tmp;
  ASSERT_TRUE(testing::MakeSymlink(*own, tmp.Join("symlink")));
  ASSERT_TRUE(testing::WriteFile(tmp.Join("other"), "#!/bin/sh\n"));
  ASSERT_TRUE(testing::MakeDirectory(tmp.Join("folder")));
  const struct {
    std::string path;
    bool runs;
  } cases[] = {
      {*own, true},
      {tmp.Join("symlink"), true},  // another name of the same file
      {tmp.Join("other"), false},
      {tmp.Join("folder"), false},
      {tmp.Join("missing"), false},
      {tmp.Join("other/below"), false},  // a file where a folder was expected
  };
  for (const auto& c : cases) {
    auto runs = self->RunsExecutable(c.path);
    ASSERT_TRUE(runs.has_value()) << c.path << ": " << runs.error().message();
    EXPECT_EQ(*runs, c.runs) << c.path;
  }
}

// A process that has ended runs nothing: an error, never an answer.
TEST(ProcessQueryTest, RunsExecutableOfAnEndedProcessIsAnError) {
  ProcessOptions options;
  options.program = "/bin/sleep";
  options.args = {"60"};
  auto child = Process::Start(options);
  ASSERT_TRUE(child.has_value()) << child.error().message();
  auto query = ProcessQuery::Open(static_cast<uint32_t>(child->pid()));
  ASSERT_TRUE(query.has_value()) << query.error().message();
  ASSERT_TRUE(child->Kill());
  ASSERT_TRUE(child->Wait());
  EXPECT_FALSE(query->RunsExecutable("/bin/sleep").has_value());
}

}  // namespace
}  // namespace corvane::platform
