// The description of the configuration, docs/configuration.md, against the code: its complete
// example, read from the document itself, must load as the service loads config.json (strict
// decoding, then validation) and still do each of the tasks the document says it does, and its
// table of top-level keys must name the document's keys. A description that drifts from the code
// fails here.
#include <gtest/gtest.h>

#include <algorithm>
#include <fstream>
#include <functional>
#include <set>
#include <sstream>
#include <string>
#include <string_view>

#include "base/strings.h"
#include "config/config.h"
#include "config/load.h"
#include "testing/built_program.h"

namespace corvane::config {
namespace {

// The heading under which the document's example stands; the first ```json block after it is
// the example.
constexpr std::string_view kExampleHeading = "## A complete example";
// The heading of the table that describes each top-level key.
constexpr std::string_view kTopLevelHeading = "## Top-level keys";

std::string ConfigurationDocumentText() {
  const std::string path = corvane::testing::BuiltProgram(CORVANE_CONFIGURATION_DOCUMENT);
  std::ifstream in(path, std::ios::binary);
  std::ostringstream text;
  text << in.rdbuf();
  EXPECT_TRUE(in.good()) << "cannot read " << path;
  return text.str();
}

// The example's JSON text, or an empty text when the document has no such block.
std::string DocumentedExample(std::string_view document) {
  bool under_heading = false;
  bool in_block = false;
  std::string example;
  for (std::string_view line : base::Split(document, '\n')) {
    if (in_block) {
      if (line == "```") return example;
      example.append(line).push_back('\n');
    } else if (line == kExampleHeading) {
      under_heading = true;
    } else if (under_heading && line.starts_with("## ")) {
      return "";
    } else if (under_heading && line == "```json") {
      in_block = true;
    }
  }
  return "";
}

// The keys the document's table of top-level keys names in its first column.
std::set<std::string, std::less<>> DocumentedTopLevelKeys(std::string_view document) {
  std::set<std::string, std::less<>> keys;
  bool in_section = false;
  for (std::string_view line : base::Split(document, '\n')) {
    if (line.starts_with("## ")) in_section = line == kTopLevelHeading;
    if (!in_section || !line.starts_with("| `")) continue;
    std::string_view cell = line.substr(1, line.find('|', 1) - 1);
    for (size_t open = cell.find('`'); open != std::string_view::npos; open = cell.find('`')) {
      const size_t close = cell.find('`', open + 1);
      if (close == std::string_view::npos) break;
      keys.emplace(cell.substr(open + 1, close - open - 1));
      cell.remove_prefix(close + 1);
    }
  }
  return keys;
}

const Deployment* FindPlan(const Config& config, std::string_view id) {
  auto it = std::ranges::find(config.deployments, id, &Deployment::id);
  return it == config.deployments.end() ? nullptr : &*it;
}

// The example's ACME certificate that is delivered through one deployment plan.
const Certificate* DeliveredCertificate(const Config& config) {
  for (const Certificate& certificate : config.certificates) {
    if (certificate.enabled && !certificate.account_id.empty() &&
        certificate.deployment_ids.size() == 1) {
      return &certificate;
    }
  }
  return nullptr;
}

TEST(DocumentedExampleTest, LoadsAsTheServiceLoadsConfigJSON) {
  const std::string example = DocumentedExample(ConfigurationDocumentText());
  ASSERT_FALSE(example.empty()) << "docs/configuration.md has no ```json block under \""
                                << kExampleHeading << "\"";

  LoadResult loaded;
  base::Result<Config> config = DecodePersisted(example, loaded);
  ASSERT_TRUE(config.has_value()) << config.error().message();
  EXPECT_FALSE(loaded.Migrated);
  EXPECT_EQ(loaded.AutoApplyDisabled, "");

  // What the document says the example does.
  const Certificate* certificate = DeliveredCertificate(*config);
  const struct {
    std::string_view task;
    std::function<bool()> done;
  } tasks[] = {
      {"an ACME account whose terms are accepted",
       [&] { return std::ranges::any_of(config->accounts, &Account::terms_agreed); }},
      {"an enabled ACME certificate with one deployment plan",
       [&] { return certificate != nullptr; }},
      {"its plan writes PEM files and reloads nginx from them",
       [&] {
         const Deployment* plan =
             certificate == nullptr ? nullptr : FindPlan(*config, certificate->deployment_ids[0]);
         if (plan == nullptr || plan->installations.size() != 1) return false;
         const Installation& step = plan->installations[0];
         return step.kind == "nginx" &&
                std::ranges::any_of(plan->outputs, [&](const Output& output) {
                  return output.id == step.output_id && output.kind == "pem";
                });
       }},
      {"a folder of certificate files watched",
       [&] {
         return std::ranges::any_of(config->file_monitors, [](const FileMonitor& monitor) {
           return monitor.enabled && monitor.path.find('*') != std::string::npos;
         });
       }},
      {"a TLS endpoint monitored",
       [&] { return std::ranges::any_of(config->monitors, &Monitor::enabled); }},
      {"a CRL monitored",
       [&] { return std::ranges::any_of(config->crl_monitors, &CrlMonitor::enabled); }},
  };
  for (const auto& t : tasks) EXPECT_TRUE(t.done()) << t.task;
}

// The table of top-level keys names every key of the document, and no other.
TEST(DocumentedExampleTest, EveryTopLevelKeyIsDescribed) {
  std::set<std::string, std::less<>> keys;
  for (const auto& field : Config::JsonTable().fields()) keys.insert(field.key());
  EXPECT_EQ(DocumentedTopLevelKeys(ConfigurationDocumentText()), keys);
}

}  // namespace
}  // namespace corvane::config
