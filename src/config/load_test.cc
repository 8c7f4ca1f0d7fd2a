/*
 * Tests loading from end to end: most cases start from document text or an encoded Config, load
 * it, and look at the Config, the error message and the LoadResult. They cover the default
 * document, migration from version 1, strict decoding with its size limit, and the removal of
 * stale consents. Several tests give a document two faults, or a LoadResult with old contents, to
 * pin the order of the steps and the reset at the start.
 */
#include "config/load.h"

#include <gtest/gtest.h>

#include <string>
#include <vector>

#include "config/assignment_policy.h"
#include "config/test_configs.h"
#include "config/validate.h"

namespace corvane::config {
namespace {

// Compared byte for byte with the encoder's output, so member order, indentation and the members
// left out all count.
constexpr char kDefaultDocument[] = R"({
  "version": 2,
  "revision": 0,
  "api_base": "",
  "scan_interval_hours": 24,
  "accounts": [],
  "delegations": [],
  "certificates": [],
  "deployments": [],
  "monitors": [],
  "stores": [],
  "managed_checks": true,
  "normal_log_days": 120,
  "debug_log_days": 30,
  "updates": {
    "enabled": true,
    "auto_install": false,
    "check_interval_hours": 24
  }
})";

TEST(LoadTest, DefaultDocument) {
  EXPECT_EQ(EncodeIndented(Default()), kDefaultDocument);

  // The service loads what it wrote: valid, current, nothing to report.
  LoadResult result;
  base::Result<Config> loaded = DecodePersisted(kDefaultDocument, result);
  ASSERT_TRUE(loaded) << loaded.error().message();
  EXPECT_FALSE(result.Migrated);
  EXPECT_EQ(result.AutoApplyDisabled, "");
  // The document has no such member; loading fills in an explicit false, and that alone does not
  // count as a migration.
  EXPECT_EQ(loaded->template_monitoring, std::optional<bool>(false));
}

// A version 1 document with legacy monitored files, as older agents wrote it.
constexpr char kVersionOneDocument[] = R"({
  "version": 1,
  "revision": 7,
  "api_base": "",
  "scan_interval_hours": 12,
  "accounts": [],
  "delegations": [],
  "certificates": [],
  "deployments": [],
  "monitors": [],
  "files": ["/srv/certs/a.pem", "/srv//certs/./a.pem", "/srv/old/../certs/b.crt", "/srv/certs/c.der"],
  "file_monitors": [{"id": "existing", "path": "/srv/certs/c.der", "enabled": false}],
  "stores": [],
  "managed_checks": true
})";

// Follows one version 1 document through migration, saving and loading again. The second load must
// find nothing left to migrate and must encode to the same text, otherwise the service would
// rewrite the file on each start.
TEST(LoadTest, VersionOneIsMigrated) {
  LoadResult result;
  base::Result<Config> loaded = DecodePersisted(kVersionOneDocument, result);
  ASSERT_TRUE(loaded) << loaded.error().message();
  EXPECT_TRUE(result.Migrated);
  EXPECT_EQ(loaded->version, 2);
  EXPECT_EQ(loaded->revision, 7u);
  // The old document says true, so the migration itself switches this off.
  EXPECT_FALSE(loaded->managed_checks);
  EXPECT_TRUE(loaded->files.empty());
  // The version 1 text has no updates block; this one was added while loading.
  ASSERT_TRUE(loaded->updates.has_value());
  EXPECT_EQ(loaded->updates->check_interval_hours, 24);

  // Two spellings of a.pem make one monitor; c.der is already monitored. The ids are the first
  // 16 bytes of the SHA-256 of the cleaned path (as sha256sum gives it), pinned so that they
  // never change.
  ASSERT_EQ(loaded->file_monitors.size(), 3u);
  // The monitor that was already there keeps its place, its id and its disabled state, although
  // the legacy list names the same path. The four legacy paths therefore add only two entries,
  // which makes three.
  EXPECT_EQ(loaded->file_monitors[0].id, "existing");
  EXPECT_FALSE(loaded->file_monitors[0].enabled);
  EXPECT_EQ(loaded->file_monitors[1].id, "file-19ff1383efec55703903713672f88629");
  EXPECT_EQ(loaded->file_monitors[1].path, "/srv/certs/a.pem");
  EXPECT_TRUE(loaded->file_monitors[1].enabled);
  EXPECT_EQ(loaded->file_monitors[2].id, "file-02f4d451ac37485d1e7f16002a1bec9d");
  EXPECT_EQ(loaded->file_monitors[2].path, "/srv/certs/b.crt");

  // The document written after the migration has no legacy list, and loads as it is.
  const std::string saved = EncodeIndented(*loaded);
  EXPECT_EQ(saved.find("\"files\""), std::string::npos);
  // `result` still holds Migrated = true from the first load, so the check below also shows that
  // it is reset.
  base::Result<Config> again = DecodePersisted(saved, result);
  ASSERT_TRUE(again) << again.error().message();
  EXPECT_FALSE(result.Migrated);
  EXPECT_EQ(EncodeIndented(*again), saved);

  // Loading the old bytes again gives the same ids.
  base::Result<Config> reloaded = Decode(kVersionOneDocument);
  ASSERT_TRUE(reloaded);
  EXPECT_EQ(reloaded->file_monitors[1].id, loaded->file_monitors[1].id);
  EXPECT_EQ(reloaded->file_monitors[2].id, loaded->file_monitors[2].id);
}

// A version 1 document that would be migrated but breaks a rule must report the error and no
// migration, so that nothing is saved over the stored file.
TEST(LoadTest, FailedValidationIsNotAMigration) {
  std::string document = kVersionOneDocument;
  // Both texts are 25 characters long; the space after the 0 stands in for the second digit and
  // keeps the JSON valid.
  document.replace(document.find("\"scan_interval_hours\": 12"), 25, "\"scan_interval_hours\": 0 ");
  LoadResult result;
  // Set beforehand, so the false expected at the end has to come from DecodePersisted.
  result.Migrated = true;
  base::Result<Config> loaded = DecodePersisted(document, result);
  ASSERT_FALSE(loaded);
  EXPECT_EQ(loaded.error().message(), "scan interval must be 1–720 hours");
  EXPECT_FALSE(result.Migrated);
}

// A missing version is refused and not taken as the current one.
TEST(LoadTest, DocumentWithoutVersion) {
  base::Result<Config> loaded = Decode(R"({"scan_interval_hours": 24})");
  ASSERT_FALSE(loaded);
  EXPECT_EQ(loaded.error().message(), "unsupported configuration version");
}

// Decoding fails before the consent and validation steps run, so `result` keeps its reset values
// and the decoder's message comes through without a prefix.
TEST(LoadTest, StrictDecodingErrorsPassUnchanged) {
  LoadResult result;
  base::Result<Config> unknown = DecodePersisted(R"({"version": 2, "bogus": true})", result);
  ASSERT_FALSE(unknown);
  EXPECT_EQ(unknown.error().message(), "invalid JSON fields or types: unknown field \"bogus\"");
  EXPECT_FALSE(result.Migrated);
  EXPECT_EQ(result.AutoApplyDisabled, "");

  // The two keys differ only in letter case, and that is enough for refusal.
  base::Result<Config> duplicate = Decode(R"({"version": 2, "Version": 2})");
  ASSERT_FALSE(duplicate);
  EXPECT_EQ(duplicate.error().message(), "duplicate or invalid JSON key");
}

TEST(LoadTest, SizeLimit) {
  // The default document padded with trailing white space to exactly the limit, then one more.
  std::string document = kDefaultDocument;
  document.resize(kMaxConfigBytes, ' ');
  // Pins the limit at 1 MiB (1024 * 1024), so a change to the constant shows up here.
  ASSERT_EQ(document.size(), 1'048'576u);
  base::Result<Config> at_limit = Decode(document);
  EXPECT_TRUE(at_limit) << at_limit.error().message();

  // One more space changes nothing in the JSON itself, so only the size can cause the error.
  document.push_back(' ');
  base::Result<Config> over = Decode(document);
  ASSERT_FALSE(over);
  EXPECT_EQ(over.error().message(), "JSON exceeds size limit");
}

// The consent block as it may stand in a stored document, and what loading makes of it.
TEST(LoadTest, StaleAutoApplyConsentIsDropped) {
  const std::string org = fixtures::kOrganizationID;
  const std::string api = fixtures::kPlatformAPI;
  struct Case {
    std::string name;
    bool auto_apply;
    std::string organization;
    std::string api_base;
    std::string reason;
    // Whether the block is still there after loading. It is separate from `reason`, because a
    // malformed organization without auto-apply loses its block with no reason given.
    bool kept;
  };
  // The api_base of a row is the one stored in the consent, and it is compared with the connection
  // of ValidConfig. Without auto-apply, a differing or empty origin leaves the block in place;
  // with it, the same row would be dropped.
  const std::vector<Case> cases = {
      {"consent here", true, org, api, "", true},
      {"consent with upper-case organization", true, "0B9E6C1A-55D2-4F0E-9A43-7C1D2E3F4A5B", api,
       "", true},
      {"no auto-apply, no organization", false, "", "", "", true},
      {"no auto-apply, valid organization", false, org, "https://other.example.com", "", true},
      {"no auto-apply, malformed organization", false, "org-1", api, "", false},
      {"malformed organization", true, "org-1", api, std::string(kConsentInvalidOrganization),
       false},
      {"nil organization", true, "00000000-0000-0000-0000-000000000000", api,
       std::string(kConsentInvalidOrganization), false},
      {"no organization", true, "", api, std::string(kConsentNoOrganization), false},
      {"no platform", true, org, "", std::string(kConsentOtherPlatform), false},
      {"another platform", true, org, "https://other.example.com",
       std::string(kConsentOtherPlatform), false},
      {"same host, other spelling", true, org, "https://PLATFORM.example.com",
       std::string(kConsentOtherPlatform), false},
      {"plain http", true, org, "http://platform.example.com", std::string(kConsentOtherPlatform),
       false},
  };
  for (const Case& c : cases) {
    Config config = fixtures::ValidConfig();
    config.dashboard_assignments = DashboardAssignmentPolicy{
        .auto_apply = c.auto_apply, .organization_id = c.organization, .api_base = c.api_base};
    LoadResult result;
    // Encoding and loading, instead of calling DisableStaleAssignmentPolicy directly, also shows
    // that what remains of each block passes Validate.
    base::Result<Config> loaded = DecodePersisted(EncodeIndented(config), result);
    ASSERT_TRUE(loaded) << c.name << ": " << loaded.error().message();
    EXPECT_EQ(result.AutoApplyDisabled, c.reason) << c.name;
    EXPECT_EQ(loaded->dashboard_assignments.has_value(), c.kept) << c.name;
    // A consent that survives loading applies to its own organization at the connected platform.
    EXPECT_EQ(AutoApplies(loaded->dashboard_assignments, org, api), c.kept && c.auto_apply)
        << c.name;
  }

  // No block: nothing to drop.
  Config config = fixtures::ValidConfig();
  EXPECT_EQ(DisableStaleAssignmentPolicy(config), "");
}

// The document has two faults: a consent without an organization and a scan interval of 0. The
// first is handled before Validate reports the second, so the caller gets both the error and the
// reason.
TEST(LoadTest, ConsentReasonSurvivesAFailedValidation) {
  Config config = fixtures::ValidConfig();
  config.dashboard_assignments = DashboardAssignmentPolicy{
      .auto_apply = true, .organization_id = "", .api_base = fixtures::kPlatformAPI};
  config.scan_interval_hours = 0;
  LoadResult result;
  base::Result<Config> loaded = DecodePersisted(EncodeIndented(config), result);
  ASSERT_FALSE(loaded);
  EXPECT_EQ(loaded.error().message(), "scan interval must be 1–720 hours");
  EXPECT_EQ(result.AutoApplyDisabled, kConsentNoOrganization);
}

// DisableStaleAssignmentPolicy touches only dashboard_assignments, so the two changes checked here
// come from the other loading steps, which Decode shares with DecodePersisted.
TEST(LoadTest, DecodeNormalisesLikeDecodePersisted) {
  Config config = fixtures::ValidConfig();
  config.certificates[0].domains = {"EXAMPLE.org"};
  config.report_step_output = true;
  base::Result<Config> loaded = Decode(EncodeIndented(config));
  ASSERT_TRUE(loaded) << loaded.error().message();
  EXPECT_EQ(loaded->certificates[0].domains, std::vector<std::string>{"example.org"});
  // The true set above does not survive loading: the member comes back unset, not false.
  EXPECT_FALSE(loaded->report_step_output.has_value());
}

}  // namespace
}  // namespace corvane::config
