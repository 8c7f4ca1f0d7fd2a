#include "broker/terminal_confirmer.h"

#include <gtest/gtest.h>

#include <chrono>
#include <future>
#include <string>

#include "platform/terminal_prompt.h"
#include "platform/test_support.h"

namespace corvane::broker {
namespace {

constexpr base::Duration kConfirmPatience = std::chrono::seconds(30);

TEST(TerminalConfirmerTest, OnlyTheCodeApproves) {
  const struct {
    const char* typed;
    bool yes;
  } cases[] = {
      {"K7QX2M", true}, {"k7qx2m", true}, {" K7QX2M \r", true}, {"y", false},       {"yes", false},
      {"", false},      {"K7QX2", false}, {"K7QX2MM", false},   {"K7Q X2M", false},
  };
  for (const auto& c : cases) EXPECT_EQ(approvalAnswer(c.typed, "K7QX2M"), c.yes) << c.typed;
  EXPECT_FALSE(approvalAnswer("", ""));
}

// The code shown on `screen` after "Approval code: ", or "".
std::string ShownCode(const std::string& screen) {
  constexpr std::string_view kLabel = "Approval code: ";
  const size_t at = screen.find(kLabel);
  if (at == std::string::npos) return "";
  return screen.substr(at + kLabel.size(), kApprovalCodeLength);
}

TEST(TerminalConfirmerTest, OnAPseudoTerminal) {
  enum class Typed { kQueuedYes, kShownCode, kWrongCode, kYes };
  for (Typed typed : {Typed::kQueuedYes, Typed::kShownCode, Typed::kWrongCode, Typed::kYes}) {
    SCOPED_TRACE(static_cast<int>(typed));
    auto terminal = platform::testing::PseudoTerminal::Open();
    ASSERT_TRUE(terminal) << terminal.error().message();
    auto device = (*terminal)->ConsolePath();
    ASSERT_TRUE(device);
    // Queued before the question, as another program of the same account could.
    if (typed == Typed::kQueuedYes) {
      ASSERT_TRUE((*terminal)->Type("y\n"));
    }
    TerminalConfirmer confirmer(*device);
    auto confirmed =
        std::async(std::launch::async, [&] { return confirmer.Confirm("Title", "- change"); });
    if (typed == Typed::kQueuedYes) {
      ASSERT_EQ(confirmed.wait_for(kConfirmPatience.Chrono()), std::future_status::ready);
      EXPECT_FALSE(confirmed.get());
      auto shown = (*terminal)->AwaitScreen("the question was not asked", kConfirmPatience);
      EXPECT_TRUE(shown && *shown);
      continue;
    }
    auto shown = (*terminal)->AwaitScreen(kApprovalPrompt, kConfirmPatience);
    ASSERT_TRUE(shown && *shown);
    const std::string code = ShownCode(**shown);
    ASSERT_EQ(code.size(), kApprovalCodeLength) << **shown;
    std::string screen = **shown;
    std::erase(screen, '\r');  // the terminal shows each line end as "\r\n"
    EXPECT_NE(screen.find("Title\n\n- change\n\nApproval code: " + code + "\n"), std::string::npos)
        << screen;
    std::string answer = typed == Typed::kYes ? "y" : code;
    if (typed == Typed::kWrongCode) answer[0] = answer[0] == 'A' ? 'B' : 'A';
    ASSERT_TRUE((*terminal)->Type(answer + "\n"));
    ASSERT_EQ(confirmed.wait_for(kConfirmPatience.Chrono()), std::future_status::ready);
    EXPECT_EQ(confirmed.get(), typed == Typed::kShownCode);
  }
}

TEST(TerminalConfirmerTest, EveryQuestionHasAFreshCode) {
  auto terminal = platform::testing::PseudoTerminal::Open();
  ASSERT_TRUE(terminal);
  auto device = (*terminal)->ConsolePath();
  ASSERT_TRUE(device);
  TerminalConfirmer confirmer(*device);
  std::string codes[2];
  for (std::string& code : codes) {
    auto confirmed = std::async(std::launch::async, [&] { return confirmer.Confirm("T", "p"); });
    auto shown = (*terminal)->AwaitScreen(kApprovalPrompt, kConfirmPatience);
    ASSERT_TRUE(shown && *shown);
    code = ShownCode(**shown);
    ASSERT_TRUE((*terminal)->Type("\n"));
    EXPECT_FALSE(confirmed.get());
  }
  EXPECT_NE(codes[0], codes[1]);
}

}  // namespace
}  // namespace corvane::broker
