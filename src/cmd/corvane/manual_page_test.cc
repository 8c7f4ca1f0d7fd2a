// The manual page against the client's own tables, read as a reader reads it: rendered by groff
// (as man shows it on this host), it lists every command form with its description, every global
// option and exit code, and the host's files. The rendering cases skip where groff is missing;
// scripts/setup-deps installs it.
#include "cmd/corvane/manual_page.h"

#include <gtest/gtest.h>

#include <algorithm>
#include <cstdint>
#include <span>
#include <string>
#include <vector>

#include "base/build_settings.h"
#include "base/strings.h"
#include "cmd/corvane/entry.h"
#include "cmd/corvane/table.h"
#include "config/config.h"
#include "platform/process.h"

namespace corvane::cli {
namespace {

constexpr char kGroff[] = "/usr/bin/groff";
constexpr ManualFacts kFacts{.date = "2026-12-16",
                             .unit_path = "/usr/lib/systemd/system/CorvaneAgent.service",
                             .configuration_path = "/usr/share/doc/corvane/configuration.md.gz"};

struct Rendering {
  std::vector<std::string> lines;  // as groff lays them out
  std::string flat;  // every run of blanks and line ends as one blank, framed by blanks
};

// The page as plain text, with lines long enough that groff neither breaks nor hyphenates a
// paragraph. In the flat form a tag and its paragraph read "TAG TEXT" whatever the indent.
Rendering Render(const std::string& roff) {
  platform::CappedSink out(1 << 20), err(1 << 16);
  const auto input = std::span(reinterpret_cast<const uint8_t*>(roff.data()), roff.size());
  auto run = platform::RunProgram(
      base::Context::Background(),
      {.program = kGroff,
       .args = {"-man", "-Tutf8", "-rLL=2000n", "-rHY=0", "-P-c", "-P-b", "-P-u"},
       .env = platform::MinimalEnvironment(platform::TempDirectory()),
       .input = input,
       .stdout_sink = &out,
       .stderr_sink = &err});
  EXPECT_TRUE(run.has_value()) << run.error().message();
  if (!run) return {};
  EXPECT_TRUE(run->status.exited && run->status.code == 0) << err.data();
  Rendering rendering;
  for (std::string_view line : base::Split(out.data(), '\n')) {
    rendering.lines.emplace_back(line);
  }
  rendering.flat = " ";
  for (std::string_view word : base::Fields(out.data())) {
    rendering.flat += std::string(word) + " ";
  }
  return rendering;
}

std::string OneLine(std::string_view help) {
  std::string line;
  for (std::string_view part : base::Split(help, '\n')) {
    line += (line.empty() ? "" : " ") + std::string(base::TrimSpace(part));
  }
  return line;
}

class ManualPageTest : public testing::Test {
 protected:
  void SetUp() override {
    if (!platform::NamesRegularFile(kGroff)) GTEST_SKIP() << "groff is not installed";
    auto page = manualPage(kFacts);
    ASSERT_TRUE(page.has_value()) << page.error().message();
    roff_ = *page;
    shown_ = Render(roff_);
  }

  // Whether `text` stands in the rendered page as whole words.
  bool Shows(std::string_view text) const {
    return shown_.flat.find(" " + std::string(text) + " ") != std::string::npos;
  }

  std::string roff_;
  Rendering shown_;
};

// Every form of the table, each followed by its one description: the help's, or for a form the
// help lists bare the table's line for the manual page alone.
TEST_F(ManualPageTest, ListsEveryCommandFormWithItsDescription) {
  for (const CommandForm& form : commandForms()) {
    const std::string description = OneLine(form.help.empty() ? form.manual_help : form.help);
    EXPECT_TRUE(Shows(std::string(form.synopsis) + " " + description))
        << form.synopsis << " / " << description;
  }
}

TEST_F(ManualPageTest, ListsEveryGlobalOptionInSynopsisAndOptions) {
  for (const GlobalOption& option : globalOptions()) {
    const std::string typed = std::string(option.name) + (option.argument.empty() ? "" : " ") +
                              std::string(option.argument);
    EXPECT_TRUE(Shows("[" + typed + "]")) << "synopsis: " << typed;
    EXPECT_TRUE(Shows(typed + " " + std::string(option.help))) << "options: " << typed;
  }
  EXPECT_TRUE(
      Shows("corvane [--json] [--stdin] [--endpoint PATH] [--data DIR] COMMAND [ARGUMENT...]"));
}

TEST_F(ManualPageTest, ExitStatusAndFiles) {
  const struct {
    std::string shown;
  } cases[] = {
      {std::to_string(kExitOK) + " Success."},
      {std::to_string(kExitFailed) + " The operation failed: the service refused it"},
      {std::to_string(kExitUsage) + " Invalid usage:"},
      {std::to_string(kExitUnavailable) + " The service is unavailable:"},
      {"/var/lib/CorvaneAgent The data directory"},
      {"/run/CorvaneAgent/corvane-agent.sock The socket of the local command channel"},
      {"/usr/lib/systemd/system/CorvaneAgent.service The service's unit, which starts corvane run"},
      {"corvane " + std::string(build::kAgentVersion)},
      {"2026-12-16"},
  };
  for (const auto& c : cases) {
    EXPECT_NE(shown_.flat.find(" " + c.shown), std::string::npos) << c.shown;
  }
}

// The configuration section says how a document is read and applied, names the main sections by
// the document's own keys, and points to the full description.
TEST_F(ManualPageTest, ConfigurationNamesItsSectionsAndTheFullDescription) {
  for (const std::string& shown : {
           std::string("one JSON document, /var/lib/CorvaneAgent/config.json, which only the "
                       "service writes."),
           std::string("corvane config apply --file FILE makes an edited copy the next revision "
                       "when the copy keeps the revision it was read with;"),
           std::string("accounts ACME accounts:"),
           std::string("monitors, file_monitors, crl_monitors, stores TLS endpoints,"),
           "a complete example are described in " + std::string(kFacts.configuration_path) + ".",
       }) {
    EXPECT_TRUE(Shows(shown)) << shown;
  }

  // Every key the section names in bold is a top-level key of the document, spelled as it is.
  const auto start = roff_.find(".SH CONFIGURATION\n");
  ASSERT_NE(start, std::string::npos);
  const std::string section = roff_.substr(start, roff_.find(".SH ", start + 1) - start);
  std::vector<std::string> keys;
  const std::vector<std::string_view> lines = base::Split(section, '\n');
  for (size_t i = 0; i + 1 < lines.size(); ++i) {
    if (lines[i] != ".TP") continue;
    std::string_view tag = lines[i + 1];
    for (size_t b = tag.find("\\fB"); b != std::string_view::npos; b = tag.find("\\fB", b)) {
      const size_t end = tag.find("\\fR", b);
      keys.emplace_back(tag.substr(b + 3, end - b - 3));
      b = end;
    }
  }
  EXPECT_NE(std::ranges::find(keys, "file_monitors"), keys.end());
  const auto& fields = config::Config::JsonTable().fields();
  for (const std::string& key : keys) {
    EXPECT_TRUE(std::ranges::any_of(fields, [&](const auto& f) { return f.key() == key; })) << key;
  }
}

TEST_F(ManualPageTest, SectionsInOrder) {
  const std::vector<std::string> expected = {"NAME",        "SYNOPSIS", "DESCRIPTION",
                                             "OPTIONS",     "COMMANDS", "CONFIGURATION",
                                             "EXIT STATUS", "FILES",    "SEE ALSO"};
  std::vector<std::string> headings;
  for (const std::string& line : shown_.lines) {
    if (!line.empty() && line[0] >= 'A' && line[0] <= 'Z' && line == base::ToUpperASCII(line)) {
      headings.push_back(line);
    }
  }
  EXPECT_EQ(headings, expected);
}

// Hyphens are written as minus signs, which every output device prints as the ASCII character
// that options and commands copied from the page need.
TEST_F(ManualPageTest, EveryHyphenIsAMinusSign) {
  for (std::string_view line : base::Split(roff_, '\n')) {
    if (line.starts_with(".\\\"")) continue;
    for (size_t i = line.find('-'); i != std::string_view::npos; i = line.find('-', i + 1)) {
      EXPECT_TRUE(i > 0 && line[i - 1] == '\\') << line;
    }
  }
}

// Each form has exactly one description, so that the help and the page never say two things.
TEST(ManualTableTest, EveryFormHasOneDescription) {
  for (const CommandForm& form : commandForms()) {
    EXPECT_NE(form.help.empty(), form.manual_help.empty()) << form.synopsis;
  }
}

}  // namespace
}  // namespace corvane::cli
