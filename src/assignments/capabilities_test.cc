/*
 * Checks the capability document through BuildCapabilities and its canonical text: fixed content,
 * filters, cuts, orders, size reduction and digest. Small builders make templates, fields,
 * accounts and delegations with just enough set, and Build turns them into a document. Lists are
 * often fed in reverse, so that a cap applied before the sort would show. The size tests fill
 * texts with characters that the canonical form writes as six bytes, which reaches the limit with
 * few entries. One test lets Python judge the same bytes independently.
 */
#include "assignments/capabilities.h"

#include <fmt/format.h>
#include <gtest/gtest.h>

#include <algorithm>
#include <string>
#include <vector>

#include "assignments/canonical.h"
#include "base/context.h"
#include "base/sha256.h"
#include "config/acme_directory.h"
#include "platform/process.h"

namespace corvane::assignments {
namespace {

namespace json = base::json;
using workflow::Template;
using workflow::TemplateField;

// The default platform is the one these tests expect the agent to report, so a plain template is
// offered.
Template Tpl(std::string id, std::vector<std::string> platforms = {"windows"}) {
  Template t;
  t.id = std::move(id);
  t.version = "1.0.0";
  // The name is built from `t.id` because `id` has already been moved from.
  t.name = "Template " + t.id;
  t.platforms = std::move(platforms);
  return t;
}

// Both platforms are listed, so the driver alone decides whether the template is offered.
Template WithDriver(std::string id, std::string driver) {
  Template t = Tpl(std::move(id), {"windows", "linux"});
  json::Object with;
  with.Set("driver", json::Value::String(std::move(driver)));
  t.workflow.steps.push_back(workflow::makeStep("deploy", "Deploy", "remote.deploy", with));
  return t;
}

TemplateField Fld(std::string name, std::string type = "string") {
  TemplateField f;
  f.name = std::move(name);
  f.label = "Label";
  f.type = std::move(type);
  return f;
}

config::Account Acct(std::string id, std::string directory = "https://acme.example/dir") {
  config::Account a;
  a.id = std::move(id);
  a.directory = std::move(directory);
  return a;
}

config::Delegation Deleg(std::string domain) {
  config::Delegation d;
  // All delegations share one ID, which does no harm here: the document takes only their domains.
  d.id = "d";
  d.domain = std::move(domain);
  return d;
}

// The vector always arrives as a present value, so an empty one means no templates and never the
// built-in catalogue.
Capabilities Build(const std::vector<Template>& templates, const config::Config& cfg = {},
                   const std::vector<CapabilitySite>& sites = {}) {
  return BuildCapabilities("1.6.0", templates, sites, cfg);
}

std::string CanonicalOf(const Capabilities& c) { return Canonical(c).value(); }

// Repeats a whole string, since the std::string fill constructor takes a single byte and these
// tests need characters of two and three bytes.
std::string Repeat(std::string_view s, size_t n) {
  std::string out;
  for (size_t i = 0; i < n; i++) out += s;
  return out;
}

TEST(CapabilitiesTest, FixedValuesAndEmptyLists) {
  // Pins the whole document, so a changed key, default or feature shows here first. Empty lists
  // appear as [], while the sites, the sealing key and the organization ID are absent.
  const Capabilities c = Build({});
  EXPECT_EQ(CanonicalOf(c),
            "{\"acme_accounts\":[],\"acme_delegated_domains\":[],\"agent_version\":\"1.6.0\","
            "\"architecture\":\"amd64\",\"auto_apply\":{\"enabled\":false},\"features\":"
            "[\"config-lock\",\"deployment-window\",\"field-rules\",\"ip-only-certificates\","
            "\"platform-acme-accounts\",\"platform-credentials\",\"platform-dns-delegations\","
            "\"private-ca-profile\",\"private-ca-rotation\",\"remote-deploy\","
            "\"renewal-requests\",\"update-requests\"],\"platform\":\"windows\","
            "\"remote_credentials\":\"off\",\"schema\":1,\"templates\":[],"
            "\"workflow_engine_version\":1}");
  std::vector<std::string> features = SupportedFeatures();
  EXPECT_TRUE(std::is_sorted(features.begin(), features.end()));
  // Emptying the returned list must not affect the next call.
  features.clear();
  EXPECT_EQ(SupportedFeatures().size(), 12u);
}

TEST(CapabilitiesTest, OfferedTemplates) {
  // Three templates must vanish: one for its platform and two for their drivers, a script and a
  // reference to a variable. The others are given out of order and come back sorted by ID.
  const Capabilities c =
      Build({Tpl("zeta"), Tpl("linux-only", {"linux"}), WithDriver("script-driver", "script"),
             WithDriver("driver-ref", "${variables.driver}"), WithDriver("f5", "f5-bigip"),
             Tpl("alpha", {"linux", "windows"})});
  std::vector<std::string> ids;
  for (const CapabilityTemplate& t : c.templates) ids.push_back(t.id);
  EXPECT_EQ(ids, (std::vector<std::string>{"alpha", "f5", "zeta"}));
}

TEST(CapabilitiesTest, BuiltInCatalogueWhenNoneGiven) {
  // Only nullopt selects the built-in catalogue. The checks avoid its exact content and test just
  // the cap and the order.
  const Capabilities c = BuildCapabilities("1.6.0", std::nullopt, {}, config::Config{});
  EXPECT_FALSE(c.templates.empty());
  EXPECT_LE(c.templates.size(), 64u);
  EXPECT_TRUE(std::is_sorted(c.templates.begin(), c.templates.end(),
                             [](const auto& a, const auto& b) { return a.id < b.id; }));
}

TEST(CapabilitiesTest, TemplateCountAndTextCuts) {
  std::vector<Template> many;
  // IDs run down from t070 to t001, so capping before sorting would keep t070 to t007 instead of
  // t001 to t064.
  for (int i = 70; i > 0; i--) many.push_back(Tpl(fmt::format("t{:03d}", i)));
  Template& t = many.front();  // t070, cut by the count
  t.version = std::string(41, 'v');
  many.back().version = std::string(41, 'v');  // t001, kept
  // These are 1025 characters but 2050 bytes; keeping 1024 characters proves that the cut does not
  // count bytes.
  many.back().name = Repeat("\u00e9", 1025);
  many.back().category = std::string(33, 'c');
  // Exactly at its limit of 40, this text must stay whole, while the 41-character version above
  // loses one.
  many.back().minimum_agent_version = std::string(40, 'm');
  const Capabilities c = Build(many);
  ASSERT_EQ(c.templates.size(), 64u);
  EXPECT_EQ(c.templates.front().id, "t001");
  EXPECT_EQ(c.templates.back().id, "t064");
  EXPECT_EQ(c.templates.front().version, std::string(40, 'v'));
  EXPECT_EQ(c.templates.front().name, Repeat("\u00e9", 1024));
  EXPECT_EQ(c.templates.front().category, std::string(32, 'c'));
  EXPECT_EQ(c.templates.front().minimum_agent_version, std::string(40, 'm'));
}

TEST(CapabilitiesTest, Fields) {
  Template t = Tpl("fields");
  t.fields.push_back(Fld("password", "secret"));
  TemplateField local = Fld("program");
  local.local_only = true;
  t.fields.push_back(local);
  // With the two hidden fields in front, a count that included them would end at f29; the expected
  // last field is f31.
  for (int i = 0; i < 40; i++) t.fields.push_back(Fld(fmt::format("f{:02d}", i)));
  const Capabilities c = Build({t});
  ASSERT_EQ(c.templates[0].fields.size(), 32u);
  EXPECT_EQ(c.templates[0].fields.front().name, "f00");
  EXPECT_EQ(c.templates[0].fields.back().name, "f31");
}

TEST(CapabilitiesTest, FieldDefaultsChoicesAndCuts) {
  Template t = Tpl("defaults");
  auto withDefault = [](std::string name, json::Value v) {
    TemplateField f = Fld(std::move(name));
    f.default_value = std::move(v);
    return f;
  };
  // The empty string must disappear, false and 0 must survive, and 1030 euro signs must shrink to
  // 1024. The last field has no default at all, for comparison.
  t.fields = {withDefault("empty", json::Value::String("")),
              withDefault("no", json::Value::Bool(false)), withDefault("zero", json::Value::Int(0)),
              withDefault("long", json::Value::String(Repeat("\u20ac", 1030))), Fld("none")};
  TemplateField choice = Fld("pick", "choice");
  // Of the choices v0 to v19 the first sixteen stay, so the last is v15; each label shrinks from
  // 200 characters to 120.
  for (int i = 0; i < 20; i++)
    choice.choices.push_back({.value = fmt::format("v{}", i), .label = Repeat("\u00fc", 200)});
  choice.credential_kind = "api-token";  // only credential fields carry it
  t.fields.push_back(choice);
  TemplateField cred = Fld("login", "credential");
  cred.credential_kind = "username-password";
  cred.choices = {{.value = "x", .label = "x"}};  // only choice fields carry them
  t.fields.push_back(cred);
  // Every text here is a little over its own limit, so a cut that used the wrong constant would
  // show.
  TemplateField cut = Fld(std::string(70, 'n'), std::string(40, 't'));
  cut.label = std::string(1100, 'l');
  cut.rule = std::string(40, 'r');
  cut.description = std::string(1100, 'd');
  t.fields.push_back(cut);

  const Capabilities c = Build({t});
  const std::vector<CapabilityField>& f = c.templates[0].fields;
  // Fields keep template order, which fixes the indexes below: 0 to 4 are the defaults, 5 the
  // choice, 6 the credential and 7 the long texts.
  ASSERT_EQ(f.size(), 8u);
  const std::string text = CanonicalOf(c);
  // Keys are sorted and "default" comes before "label", so an object that begins with "label" has
  // no default. In the next two checks the object begins with the default itself.
  EXPECT_NE(text.find("{\"label\":\"Label\",\"name\":\"empty\",\"required\":false,"),
            std::string::npos);
  EXPECT_NE(text.find("{\"default\":false,\"label\":\"Label\",\"name\":\"no\""), std::string::npos);
  EXPECT_NE(text.find("{\"default\":0,\"label\":\"Label\",\"name\":\"zero\""), std::string::npos);
  EXPECT_TRUE(f[0].default_value.is_null());
  EXPECT_EQ(f[3].default_value.text(), Repeat("\u20ac", 1024));
  EXPECT_TRUE(f[4].default_value.is_null());
  ASSERT_EQ(f[5].choices.size(), 16u);
  EXPECT_EQ(f[5].choices.back().value, "v15");
  EXPECT_EQ(f[5].choices[0].label, Repeat("\u00fc", 120));
  EXPECT_EQ(f[5].credential_kind, "");
  EXPECT_TRUE(f[6].choices.empty());
  EXPECT_EQ(f[6].credential_kind, "username-password");
  EXPECT_EQ(f[7].name, std::string(64, 'n'));
  EXPECT_EQ(f[7].type, std::string(32, 't'));
  EXPECT_EQ(f[7].rule, std::string(32, 'r'));
  EXPECT_EQ(f[7].label, std::string(1024, 'l'));
  EXPECT_EQ(f[7].description, std::string(1024, 'd'));
}

TEST(CapabilitiesTest, Accounts) {
  const std::string_view preset_dir = config::ACMEPresets().front().Directory;
  config::Config cfg;
  // The added slash keeps account "b" from matching the preset that "a" matches. The empty ID and
  // the one of 129 bytes are dropped, while 128 bytes still pass.
  cfg.accounts = {Acct("b", std::string(preset_dir) + "/"), Acct("a", std::string(preset_dir)),
                  Acct(""), Acct(std::string(129, 'x')), Acct(std::string(128, 'y'))};
  cfg.accounts[1].name = Repeat("\u00e9", 1030);
  cfg.accounts[1].source = "platform";
  const Capabilities c = Build({}, cfg);
  ASSERT_EQ(c.acme_accounts.size(), 3u);
  EXPECT_EQ(c.acme_accounts[0].id, "a");
  EXPECT_EQ(c.acme_accounts[0].preset, config::ACMEPresets().front().ID);
  EXPECT_EQ(c.acme_accounts[0].name, Repeat("\u00e9", 1024));
  EXPECT_EQ(c.acme_accounts[0].source, "platform");
  EXPECT_EQ(c.acme_accounts[1].id, "b");
  EXPECT_EQ(c.acme_accounts[1].preset, "");
  EXPECT_EQ(c.acme_accounts[2].id, std::string(128, 'y'));

  cfg.accounts.clear();
  // Added from 40 down to 1, so that the 32 accounts kept are the lowest IDs and not the first
  // ones given.
  for (int i = 40; i > 0; i--) cfg.accounts.push_back(Acct(fmt::format("acct-{:02d}", i)));
  const Capabilities many = Build({}, cfg);
  ASSERT_EQ(many.acme_accounts.size(), 32u);
  EXPECT_EQ(many.acme_accounts.front().id, "acct-01");
  EXPECT_EQ(many.acme_accounts.back().id, "acct-32");
}

TEST(CapabilitiesTest, AccountOrderDoesNotChangeTheDigest) {
  config::Config cfg;
  cfg.accounts = {Acct("one"), Acct("two"), Acct("three")};
  const std::string digest = Digest(Build({Tpl("t")}, cfg));
  // A mere change of order must not make the agent publish again, but losing an account must.
  std::reverse(cfg.accounts.begin(), cfg.accounts.end());
  EXPECT_EQ(Digest(Build({Tpl("t")}, cfg)), digest);
  cfg.accounts.pop_back();
  EXPECT_NE(Digest(Build({Tpl("t")}, cfg)), digest);
}

TEST(CapabilitiesTest, DelegatedDomains) {
  config::Config cfg;
  // Seven entries give four: the second "b.example", the empty domain and the one of 1025
  // characters go. Order is by byte, so the upper-case "B" comes before "a", and the two-byte
  // characters come last.
  cfg.delegations = {
      Deleg("b.example"),           Deleg("a.example"), Deleg("b.example"),
      Deleg("B.example"),           Deleg(""),          Deleg(Repeat("\u00e9", 1025)),
      Deleg(Repeat("\u00e9", 1024))};
  const Capabilities c = Build({}, cfg);
  EXPECT_EQ(
      c.acme_delegated_domains,
      (std::vector<std::string>{"B.example", "a.example", "b.example", Repeat("\u00e9", 1024)}));
  cfg.delegations.clear();
  // 300 distinct domains are capped at 256, so the last one kept is d255.
  for (int i = 0; i < 300; i++) cfg.delegations.push_back(Deleg(fmt::format("d{:03d}.example", i)));
  const Capabilities many = Build({}, cfg);
  ASSERT_EQ(many.acme_delegated_domains.size(), 256u);
  EXPECT_EQ(many.acme_delegated_domains.back(), "d255.example");
}

TEST(CapabilitiesTest, AutoApplyAndRemoteCredentials) {
  struct Row {
    const char* name;
    const char* policy_api_base;  // nullptr: no policy
    bool auto_apply;
    const char* remote_credentials;
    bool want_enabled;
    const char* want_remote;
  };
  // Only the first row may enable auto-apply; the others fail on the base, the switch or a missing
  // policy. The last row also shows that "Accept" with a capital is not taken as consent.
  const std::vector<Row> rows = {
      {"matching", "https://p.example", true, "accept", true, "accept"},
      {"other api base", "https://q.example", true, "", false, "off"},
      {"trailing slash", "https://p.example/", true, "", false, "off"},
      {"empty api base", "", true, "", false, "off"},
      {"auto-apply off", "https://p.example", false, "", false, "off"},
      {"no policy", nullptr, false, "Accept", false, "off"},
  };
  for (const Row& r : rows) {
    config::Config cfg;
    // The row with an empty policy base gets an empty configured base too. The two are then equal,
    // so only the explicit empty check can keep auto-apply off.
    cfg.api_base =
        r.policy_api_base != nullptr && *r.policy_api_base == '\0' ? "" : "https://p.example";
    if (r.policy_api_base != nullptr)
      cfg.dashboard_assignments = config::DashboardAssignmentPolicy{
          .auto_apply = r.auto_apply, .organization_id = "org", .api_base = r.policy_api_base};
    cfg.remote_credentials = r.remote_credentials;
    const Capabilities c = Build({}, cfg);
    EXPECT_EQ(c.auto_apply.enabled, r.want_enabled) << r.name;
    EXPECT_EQ(c.auto_apply.organization_id, r.want_enabled ? "org" : "") << r.name;
    EXPECT_EQ(c.remote_credentials, r.want_remote) << r.name;
    // The organization ID must also be missing from the text sent, not just empty in the record.
    EXPECT_EQ(CanonicalOf(c).find("organization_id") != std::string::npos, r.want_enabled)
        << r.name;
  }
}

TEST(CapabilitiesTest, Sites) {
  const Capabilities none = Build({}, {}, {});
  EXPECT_FALSE(none.iis_sites.has_value());
  EXPECT_EQ(CanonicalOf(none).find("iis_sites"), std::string::npos);

  // The only site is dropped for its 65-byte ID, and the document must then look as if the machine
  // had none.
  const Capabilities only_long_ids = Build({}, {}, {{.id = std::string(65, '1'), .name = "x"}});
  EXPECT_FALSE(only_long_ids.iis_sites.has_value());

  // The two sites named "b" are ordered by ID, and "a" comes first despite its ID "10". An ID of
  // 64 bytes is kept and one of 65 is dropped.
  const Capabilities c = Build({}, {},
                               {{.id = "3", .name = "b"},
                                {.id = "2", .name = "b"},
                                {.id = "10", .name = "a"},
                                {.id = std::string(64, '9'), .name = Repeat("\u00e9", 1030)},
                                {.id = std::string(65, '9'), .name = "dropped"}});
  ASSERT_TRUE(c.iis_sites.has_value());
  ASSERT_EQ(c.iis_sites->size(), 4u);
  EXPECT_EQ((*c.iis_sites)[0].id, "10");
  EXPECT_EQ((*c.iis_sites)[1].id, "2");
  EXPECT_EQ((*c.iis_sites)[2].id, "3");
  EXPECT_EQ((*c.iis_sites)[3].name, Repeat("\u00e9", 1024));

  std::vector<CapabilitySite> many;
  // Given from 250 down to 1; sorted and capped at 200, the list must end with s200.
  for (int i = 250; i > 0; i--)
    many.push_back({.id = std::to_string(i), .name = fmt::format("s{:03d}", i)});
  const Capabilities capped = Build({}, {}, many);
  ASSERT_EQ(capped.iis_sites->size(), 200u);
  EXPECT_EQ(capped.iis_sites->back().name, "s200");
}

TEST(CapabilitiesTest, DigestIsTheHashOfTheCanonicalForm) {
  const Capabilities c = Build({Tpl("t")});
  const std::string digest = Digest(c);
  // Recomputes the hash from the canonical text, so a digest over the plainly marshalled form
  // would fail.
  EXPECT_EQ(digest, base::SHA256Hex(CanonicalOf(c)));
  EXPECT_EQ(digest.size(), 64u);
  EXPECT_EQ(digest.find_first_not_of("0123456789abcdef"), std::string::npos);
}

// Sites named so that the sorted order is their number; each name is 1024 characters that the
// canonical form writes as six-byte escapes.
std::vector<CapabilitySite> LongSites(int count) {
  std::vector<CapabilitySite> sites;
  // Sites are made in descending order, so the ascending IDs expected later come from the sort. A
  // name takes 4 + 1020 * 6 = 6124 bytes when written, so at most 42 such sites fit in 262,144
  // bytes.
  for (int i = count - 1; i >= 0; i--)
    sites.push_back(
        {.id = std::to_string(i), .name = fmt::format("{:04d}", i) + std::string(1020, '<')});
  return sites;
}

TEST(CapabilitiesSizeTest, SitesCutToTheLargestFittingPrefix) {
  config::Config cfg;
  cfg.delegations = {Deleg("a.example"), Deleg("b.example")};
  // The cap brings 5000 sites down to 200 before any size check, so the bisection runs over 200
  // and the number of encodings stays small.
  const std::vector<CapabilitySite> sites = LongSites(5000);
  CapabilityBuildStats stats;
  const Capabilities c = BuildCapabilities("1.6.0", std::nullopt, sites, cfg, &stats);
  ASSERT_TRUE(c.iis_sites.has_value());
  const size_t n = c.iis_sites->size();
  ASSERT_GT(n, 0u);
  // Fewer than 200 shows that the size limit made the cut and not the cap on the count.
  ASSERT_LT(n, 200u);
  EXPECT_LE(CanonicalOf(c).size(), kMaxCapabilitiesBytes);
  EXPECT_TRUE(fits(c));
  for (size_t i = 0; i < n; i++) EXPECT_EQ((*c.iis_sites)[i].id, std::to_string(i));
  // Adding back the very next site must break the limit, which proves that the prefix is the
  // longest that fits and not just one that fits.
  Capabilities one_more = c;
  one_more.iis_sites->push_back(
      {.id = std::to_string(n), .name = fmt::format("{:04d}", n) + std::string(1020, '<')});
  EXPECT_GT(CanonicalOf(one_more).size(), kMaxCapabilitiesBytes);
  EXPECT_FALSE(fits(one_more));
  // Cutting sites was enough, so the domains must be untouched.
  EXPECT_EQ(c.acme_delegated_domains, (std::vector<std::string>{"a.example", "b.example"}));
  // One check of the whole document, then one per bisection step over 200 sites.
  EXPECT_LE(stats.encodings, 1 + 8);
}

TEST(CapabilitiesSizeTest, DomainsCutWhenNoNumberOfSitesSuffices) {
  config::Config cfg;
  // A domain has 1003 characters, under the limit of 1024, but takes 3 + 1000 * 6 = 6003 bytes
  // when written. All 256 come to about 1.5 million bytes, so dropping every site cannot be
  // enough.
  for (int i = 0; i < 256; i++)
    cfg.delegations.push_back(Deleg(fmt::format("{:03d}", i) + std::string(1000, '&')));
  std::vector<Template> templates;
  for (int i = 0; i < 10; i++) {
    templates.push_back(Tpl(fmt::format("t{}", i)));
    // The ten descriptions take 61,440 bytes once escaped, which leaves room for about 33 domains.
    templates.back().description = std::string(1024, '>');
  }
  const Capabilities c = Build(templates, cfg, LongSites(3));
  // The sites are given up before any domain is, and do not come back although domains were cut
  // afterwards.
  EXPECT_FALSE(c.iis_sites.has_value());
  const size_t n = c.acme_delegated_domains.size();
  ASSERT_GT(n, 0u);
  ASSERT_LT(n, 256u);
  EXPECT_TRUE(fits(c));
  Capabilities one_more = c;
  // The same proof as for sites: domain number n is the next in order, and with it the document is
  // too large.
  one_more.acme_delegated_domains.push_back(fmt::format("{:03d}", n) + std::string(1000, '&'));
  EXPECT_FALSE(fits(one_more));
  EXPECT_EQ(c.templates.size(), 10u);
}

TEST(CapabilitiesSizeTest, StillTooLargeIsReturnedWithTemplatesWhole) {
  std::vector<Template> templates;
  // 64 templates remain after the cap, and their descriptions alone take 64 * 6144 = 393,216
  // bytes, so no cut of sites or domains can reach the limit.
  for (int i = 0; i < 70; i++) {
    templates.push_back(Tpl(fmt::format("t{:02d}", i)));
    templates.back().description = std::string(1024, '<');
  }
  config::Config cfg;
  cfg.delegations = {Deleg("a.example")};
  cfg.accounts = {Acct("le")};
  const Capabilities c = Build(templates, cfg, LongSites(2));
  // The build gives up all sites and domains, leaves the rest whole and returns the document
  // although it does not fit; a caller has to ask fits() itself.
  EXPECT_FALSE(fits(c));
  EXPECT_EQ(c.templates.size(), 64u);
  EXPECT_EQ(c.acme_accounts.size(), 1u);
  EXPECT_FALSE(c.iis_sites.has_value());
  EXPECT_TRUE(c.acme_delegated_domains.empty());
  EXPECT_EQ(c.features.size(), 12u);
}

// An independent reader: Python's json module reads our canonical bytes to the same value as the
// document written plainly, finds every object's keys sorted, and Python's own compact writer
// with the five escapes applied gives the same bytes (so no white space and no final newline).
TEST(CapabilitiesTest, CrossCheckWithIndependentReader) {
  const char* python = "/usr/bin/python3";
  // Without the interpreter the test is skipped rather than failed, so a pass on such a machine
  // does not cover this check.
  if (!platform::NamesRegularFile(python)) GTEST_SKIP() << "python3 is not installed";
  const std::string script = R"PY(
import json, sys
data = sys.stdin.buffer.read()
plain, canon = data.split(b"\n", 1)
doc = json.loads(canon)
assert doc == json.loads(plain), "the canonical form reads to another value"
def walk(v):
    if isinstance(v, dict):
        keys = list(v.keys())
        assert keys == sorted(keys), keys
        for x in v.values(): walk(x)
    elif isinstance(v, list):
        for x in v: walk(x)
walk(doc)
text = canon.decode("utf-8")
for ch in "<>&\u2028\u2029":
    assert ch not in text, "raw %r" % ch
expected = json.dumps(doc, sort_keys=True, separators=(",", ":"), ensure_ascii=False)
for ch in "<>&\u2028\u2029":
    expected = expected.replace(ch, "\\u%04x" % ord(ch))
assert expected == text, (expected, text)
print("ok")
)PY";
  // Holds all five characters that the canonical form escapes, others of two, three and four bytes
  // that must stay raw, and the quote and backslash that JSON itself escapes.
  const std::string odd = "a<b>c&d\u2028e\u2029f \u00fc\u20ac\U0001F600 \"q\" \\ /";
  Template t = Tpl("odd");
  t.description = odd;
  TemplateField f = Fld("n\u00e9");
  // A whole number is written alike by both sides. A small fraction would not do: Python writes
  // 1e-07 where the canonical form has 1e-7.
  f.default_value = json::Value::Int(443);
  f.description = odd;
  t.fields = {f};
  config::Config cfg;
  cfg.accounts = {Acct("le")};
  cfg.accounts[0].name = odd;
  cfg.delegations = {Deleg("\u00fcber.example")};
  const Capabilities c = Build({t}, cfg, {{.id = "1", .name = odd}});
  // The plain form goes first and the canonical one second. The script splits at the first
  // newline, so this relies on the plain form containing none.
  const std::string input = json::Marshal(c) + "\n" + CanonicalOf(c);
  platform::CappedSink out(1 << 16);
  platform::CappedSink err(1 << 16);
  // The script is passed as an argument, which leaves standard input free for the two documents.
  auto run = platform::RunProgram(
      base::Context::Background(),
      {.program = python,
       .args = {"-c", script},
       .input = std::span(reinterpret_cast<const uint8_t*>(input.data()), input.size()),
       .stdout_sink = &out,
       .stderr_sink = &err});
  ASSERT_TRUE(run.has_value()) << run.error().message();
  // A failed assertion in the script ends Python with a non-zero code and its message on standard
  // error, which is printed here.
  EXPECT_TRUE(run->status.exited && run->status.code == 0) << err.data();
  EXPECT_EQ(out.data(), "ok\n");
  EXPECT_FALSE(CanonicalOf(c).ends_with('\n'));
}

}  // namespace
}  // namespace corvane::assignments
