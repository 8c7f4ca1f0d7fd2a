#include <gtest/gtest.h>
#include <unistd.h>

#include <string>

#include "platform/linux/host.h"
#include "platform/linux/terminal_prompt_internal.h"

namespace corvane::platform::host {
namespace {

struct Pipe {
  UniqueFd read, write;
  Pipe() {
    int fds[2];
    EXPECT_EQ(::pipe(fds), 0);
    read = UniqueFd(fds[0]);
    write = UniqueFd(fds[1]);
  }
};

std::string drain(int fd) {
  std::string out;
  char buf[256];
  for (ssize_t n; (n = ::read(fd, buf, sizeof buf)) > 0;) out.append(buf, static_cast<size_t>(n));
  return out;
}

TEST(TerminalPromptTest, WritesTheQuestionAndReadsOneLine) {
  struct Case {
    std::string typed;
    std::optional<std::string> answer;
  };
  const Case cases[] = {
      {"yes\nmore\n", "yes"},  // only the first line is read
      {"y", "y"},              // the end of input ends a started line
      {"", std::nullopt},      // the end of input before a line
      {"\n", ""},              // an empty line is an answer
      {"abcdefgh\n", "abcd"},  // kept up to the limit, the rest dropped
  };
  for (const Case& c : cases) {
    Pipe in, out;
    ASSERT_EQ(::write(in.write.get(), c.typed.data(), c.typed.size()),
              static_cast<ssize_t>(c.typed.size()));
    in.write.Reset();
    EXPECT_EQ(AskOn(in.read.get(), out.write.get(), "Approve? ", 4), c.answer) << c.typed;
    out.write.Reset();
    EXPECT_EQ(drain(out.read.get()), "Approve? ");
  }
}

TEST(TerminalPromptTest, AWriteFailureIsNoAnswer) {
  Pipe in;
  ASSERT_EQ(::write(in.write.get(), "y\n", 2), 2);
  // The read end of a pipe cannot be written to: the question fails (EBADF), so nothing is read.
  EXPECT_EQ(AskOn(in.read.get(), in.read.get(), "Approve? ", 4), std::nullopt);
}

}  // namespace
}  // namespace corvane::platform::host
