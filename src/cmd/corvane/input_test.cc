// The secret and configuration readers: limits, trimming, the hidden prompt on a real
// pseudo-terminal, and configuration files at the decoder's size limit.
#include "cmd/corvane/input.h"

#include <gtest/gtest.h>

#include <future>
#include <sstream>

#include "base/json/bind.h"
#include "cmd/corvane/test_input.h"
#include "config/load.h"
#include "platform/test_support.h"

namespace corvane::cli {
namespace {

using platform::testing::PseudoTerminal;
using platform::testing::TempDir;
using testing::TextInput;

// An upper bound for a wait on the terminal, not a delay: the tests go on as soon as the echo
// changes.
constexpr base::Duration kPatience = std::chrono::seconds(30);

TEST(ReadSecretTest, FromStandardInput) {
  const std::string bom = "\xEF\xBB\xBF";
  // Exactly the 8192 bytes allowed. With the mark that makes 8195 bytes read and is accepted; a
  // line feed after it makes 8196, leaves 8193 once the mark is gone, and is refused. The length
  // is checked before trimming, so a full secret with a line feed is too long even without the
  // mark.
  const std::string full(kMaxSecretBytes, 'k');
  struct Case {
    std::string name, input, want;  // want: the secret, or "error: <message>"
  } cases[] = {
      {"line feed", "s3cret\n", "s3cret"},
      {"blanks and CRLF", "  s3cret \r\n", "s3cret"},
      {"inner blank kept", "a b\n", "a b"},
      {"no line end", "s3cret", "s3cret"},
      {"two lines", "one\ntwo\n", "error: one nonempty secret is required"},
      {"white space only", " \t\r\n", "error: one nonempty secret is required"},
      {"empty", "", "error: one nonempty secret is required"},
      {"mark and limit", bom + full, full},
      {"limit without mark", full, full},
      {"mark, limit and line feed", bom + full + "\n", "error: secret input too long"},
      {"limit and line feed", full + "\n", "error: secret input too long"},
      {"far over the limit", std::string(100'000, 'k'), "error: secret input too long"},
      {"mark alone", bom, "error: one nonempty secret is required"},
      {"mark and two bytes", bom + "ab", "ab"},
  };
  for (const Case& c : cases) {
    TextInput in(c.input);
    std::ostringstream out, err;
    auto secret = readSecret(base::Context::Background(), true, {in, out, err});
    // Secret and error are folded into one string, so one comparison covers both outcomes and a
    // wrong one prints what was returned.
    const std::string got =
        secret ? std::string(secret->view()) : "error: " + secret.error().message();
    EXPECT_EQ(got, c.want) << c.name;
    EXPECT_EQ(err.str(), "") << c.name;
  }
}

TEST(ReadSecretTest, NoPromptWithoutConsole) {
  // The input holds a valid secret, so the refusal comes from the missing console alone; the last
  // check shows that nothing was consumed.
  TextInput in("s3cret\n");
  std::ostringstream out, err;
  auto secret = readSecret(base::Context::Background(), false, {in, out, err});
  ASSERT_FALSE(secret.has_value());
  EXPECT_EQ(secret.error().message(), "use --stdin when reading a secret from a pipe");
  EXPECT_EQ(err.str(), "");
  EXPECT_FALSE(in.read());
}

// Plays the user on a pseudo-terminal while readSecret runs on another thread. That thread writes
// to out_ and err_, so a test may look at them only after the future's get() has returned.
class PromptTest : public ::testing::Test {
 protected:
  void SetUp() override {
    auto opened = PseudoTerminal::Open();
    ASSERT_TRUE(opened.has_value()) << opened.error().message();
    tty_ = std::move(*opened);
    ASSERT_TRUE(tty_->console().IsConsole());
    // The echo must be on at first, or seeing it off later would not show that the prompt switched
    // it.
    ASSERT_EQ(tty_->Echoing(), true);
  }

  // readSecret on the console in the background.
  std::future<base::Result<base::SecretBuffer>> Prompt(const base::Context& ctx) {
    // The async policy is needed: a deferred call would start only in get(), and the wait for the
    // echo to go off would time out. The context is copied into the task, and the future's
    // destructor waits for the thread, so the fixture's members outlive it.
    return std::async(std::launch::async, [this, ctx] {
      return readSecret(ctx, false, {tty_->console(), out_, err_});
    });
  }

  std::unique_ptr<PseudoTerminal> tty_;
  std::ostringstream out_, err_;
};

TEST_F(PromptTest, ReadsALineWithEchoOff) {
  auto reading = Prompt(base::Context::Background());
  // Typing must wait until the echo is off; characters sent earlier could appear on the screen.
  ASSERT_EQ(tty_->AwaitEcho(false, kPatience), true);
  (void)tty_->Screen();
  ASSERT_TRUE(tty_->Type(" typed-secret \n"));
  auto secret = reading.get();
  ASSERT_TRUE(secret.has_value()) << secret.error().message();
  EXPECT_EQ(secret->view(), "typed-secret");
  EXPECT_EQ(tty_->Echoing(), true);
  EXPECT_EQ(tty_->Screen().value_or("?").find("typed"), std::string::npos);
  // The line feed here is written by readSecret itself, after the hidden line.
  EXPECT_EQ(err_.str(), "Secret (hidden): \n");
  EXPECT_EQ(out_.str(), "");
}

TEST_F(PromptTest, InterruptRestoresEcho) {
  auto [ctx, cancel] = base::WithCancel(base::Context::Background());
  auto reading = Prompt(ctx);
  ASSERT_EQ(tty_->AwaitEcho(false, kPatience), true);
  ASSERT_TRUE(tty_->Type("half-typed"));
  // Ends the context while the line is unfinished. The half-typed text must not come back as a
  // secret, and the terminal must echo again.
  cancel();
  auto secret = reading.get();
  ASSERT_FALSE(secret.has_value());
  EXPECT_EQ(secret.error().message(), "secret input failed");
  EXPECT_EQ(tty_->Echoing(), true);
  EXPECT_EQ(err_.str(), "Secret (hidden): \n");
}

TEST(ReadConfigTest, SizeLimitAndMissingFile) {
  TempDir tmp;
  const std::string document = base::json::Marshal(config::Default());
  // 1048576 bytes. The padded document has exactly that size; one more blank makes 1048577, which
  // is still read whole, so the refusal comes from the decoder.
  constexpr size_t kLimit = 1 << 20;
  ASSERT_LT(document.size(), kLimit);
  // White space after the document counts toward the limit and is otherwise ignored.
  const std::string exact = document + std::string(kLimit - document.size(), ' ');
  ASSERT_TRUE(platform::testing::WriteFile(tmp.Join("exact.json"), exact));
  ASSERT_TRUE(platform::testing::WriteFile(tmp.Join("over.json"), exact + " "));

  auto decoded = readConfig(tmp.Join("exact.json"));
  ASSERT_TRUE(decoded.has_value()) << decoded.error().message();
  // Both sides are written out again as JSON, so the comparison covers the decoded content and not
  // the padding.
  EXPECT_EQ(base::json::Marshal(*decoded), base::json::Marshal(*config::Decode(document)));

  auto over = readConfig(tmp.Join("over.json"));
  ASSERT_FALSE(over.has_value());
  EXPECT_EQ(over.error().message(), "JSON exceeds size limit");

  auto missing = readConfig(tmp.Join("missing.json"));
  ASSERT_FALSE(missing.has_value());
  EXPECT_EQ(missing.error().message(), "configuration input unavailable");

  ASSERT_TRUE(platform::testing::WriteFile(tmp.Join("bad.json"), R"({"version":2,"nope":1})"));
  auto bad = readConfig(tmp.Join("bad.json"));
  ASSERT_FALSE(bad.has_value());
  // The file opens, so its error must come from a later step; the wording is left open.
  EXPECT_NE(bad.error().message(), "configuration input unavailable");
}

}  // namespace
}  // namespace corvane::cli
