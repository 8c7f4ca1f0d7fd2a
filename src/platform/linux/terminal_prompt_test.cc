#include "platform/terminal_prompt.h"

#include <fcntl.h>
#include <gtest/gtest.h>
#include <poll.h>
#include <stdlib.h>
#include <unistd.h>

#include <chrono>
#include <future>
#include <string>

#include "platform/linux/host.h"
#include "platform/linux/terminal_prompt_internal.h"

namespace corvane::platform::host {
namespace {

constexpr auto kPromptPatience = std::chrono::seconds(30);

// A pseudo-terminal: the console side the question is asked on, the keyboard side the test
// types on and reads the screen from.
struct PromptTerminal {
  UniqueFd keyboard, console;
  std::string path;
  PromptTerminal() {
    keyboard = UniqueFd(::posix_openpt(O_RDWR | O_NOCTTY | O_CLOEXEC));
    EXPECT_TRUE(keyboard.valid());
    EXPECT_EQ(::grantpt(keyboard.get()), 0);
    EXPECT_EQ(::unlockpt(keyboard.get()), 0);
    char name[128] = {};
    EXPECT_EQ(::ptsname_r(keyboard.get(), name, sizeof name), 0);
    path = name;
    console = UniqueFd(::open(name, O_RDWR | O_NOCTTY | O_CLOEXEC));
    EXPECT_TRUE(console.valid());
  }
  void Type(std::string_view text) {
    EXPECT_EQ(::write(keyboard.get(), text.data(), text.size()), static_cast<ssize_t>(text.size()));
  }
  // Reads the screen until it shows `text`, at most kPromptPatience; everything read.
  std::string AwaitScreen(std::string_view text) {
    std::string shown;
    const auto until = std::chrono::steady_clock::now() + kPromptPatience;
    while (shown.find(text) == std::string::npos && std::chrono::steady_clock::now() < until) {
      pollfd p{.fd = keyboard.get(), .events = POLLIN, .revents = 0};
      if (::poll(&p, 1, 100) <= 0) continue;
      char buf[256];
      const ssize_t n = ::read(keyboard.get(), buf, sizeof buf);
      if (n > 0) shown.append(buf, static_cast<size_t>(n));
    }
    return shown;
  }
  bool InputWaiting() {
    pollfd p{.fd = console.get(), .events = POLLIN, .revents = 0};
    return ::poll(&p, 1, 0) > 0;
  }
};

TEST(TerminalPromptTest, ReadsTheLineTypedAfterTheQuestion) {
  struct Case {
    std::string typed_before;  // without a line end: typed ahead but no line yet
    std::string typed_after;
    std::optional<std::string> answer;
  };
  const Case cases[] = {
      {"", "yes\n", "yes"},       {"", "\n", ""},  // an empty line is an answer
      {"", "abcdefgh\n", "abcd"},                  // kept up to the limit, the rest dropped
      {"", "\x04", std::nullopt},                  // the end of input before a line
      {"y", "n\n", "n"},  // what was typed ahead is discarded, not prefixed
  };
  for (const Case& c : cases) {
    PromptTerminal t;
    t.Type(c.typed_before);
    auto asked =
        std::async(std::launch::async, [&] { return AskTerminal("Approve? ", 4, t.path); });
    EXPECT_NE(t.AwaitScreen("Approve? ").find("Approve? "), std::string::npos);
    t.Type(c.typed_after);
    ASSERT_EQ(asked.wait_for(kPromptPatience), std::future_status::ready);
    EXPECT_EQ(asked.get(), c.answer) << c.typed_after;
  }
}

TEST(TerminalPromptTest, ALineWaitingBeforeTheQuestionIsDiscardedAndAnswersNothing) {
  PromptTerminal t;
  t.Type("y\n");
  ASSERT_TRUE(t.InputWaiting());
  EXPECT_EQ(AskTerminal("Approve? ", 4, t.path), std::nullopt);
  // The terminal shows each line end as "\r\n".
  const std::string_view notice = kTypedAheadNotice.substr(0, kTypedAheadNotice.size() - 1);
  const std::string shown = t.AwaitScreen(notice);
  EXPECT_NE(shown.find(notice), std::string::npos) << shown;
  EXPECT_EQ(shown.find("Approve? "), std::string::npos) << shown;
  EXPECT_FALSE(t.InputWaiting());
}

TEST(TerminalPromptTest, NoTerminalOrAWriteFailureIsNoAnswer) {
  int fds[2];
  ASSERT_EQ(::pipe(fds), 0);
  UniqueFd read_end(fds[0]), write_end(fds[1]);
  ASSERT_EQ(::write(write_end.get(), "y\n", 2), 2);
  // A pipe is no terminal: its input cannot be discarded, so nothing is asked or read.
  EXPECT_EQ(AskOn(read_end.get(), write_end.get(), "Approve? ", 4), std::nullopt);
  EXPECT_EQ(AskTerminal("Approve? ", 4, "/dev/null"), std::nullopt);
  EXPECT_EQ(AskTerminal("Approve? ", 4, "/nonexistent/tty"), std::nullopt);
  // The read end of a pipe cannot be written to: the question fails (EBADF), so nothing is read.
  PromptTerminal t;
  EXPECT_EQ(AskOn(t.console.get(), read_end.get(), "Approve? ", 4), std::nullopt);
}

}  // namespace
}  // namespace corvane::platform::host
