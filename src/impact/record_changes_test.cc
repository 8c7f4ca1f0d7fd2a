/*
 * Checks which configuration edits give review items and the exact text of those items. Most cases
 * are rows for RunRows, each with a name, an edit and the expected items in order; an empty list
 * states that the edit must stay silent. Two rows carry a second edit that prepares the state
 * before the change. The other tests call ConfigChanges on a long list of store names and
 * passwordProtectedFile on single paths.
 */
#include <gtest/gtest.h>

#include "base/utf8.h"
#include "impact/review.h"
#include "impact/review_test_fixture.h"

namespace corvane::impact {
namespace {

using testfixture::Fixture;
using testfixture::RunRows;

TEST(RecordChangesTest, Rows) {
  RunRows({
      {"terms agreed for a platform account",
       [](auto& c) { c.accounts[1].terms_agreed = true; },
       {{"account", "org-acme",
         "Change ACME account org-acme using directory https://ca.example/dir, contact "
         "ops@example.com, terms agreed true, managed by the Corvane platform"}}},
      {"new account with an EAB key, removed delegation",
       [](auto& c) {
         // The account has a key ID, so the EAB phrase must appear at the end of the text.
         config::Account a;
         a.id = "zero";
         a.directory = "https://zero.example/dir";
         a.email = "z@example.com";
         a.eab_key_id = "kid-1";
         c.accounts.push_back(a);
         // Removing a delegation gives no item, so the account is the only one expected.
         c.delegations.clear();
       },
       {{"account", "zero",
         "Add ACME account zero using directory https://zero.example/dir, contact z@example.com, "
         "terms agreed false, EAB key ID kid-1"}}},
      {"delegation target",
       [](auto& c) { c.delegations[0].cname_target = "new.dns.example"; },
       {{"delegation", "d1",
         "Change DNS delegation endpoint https://api.corvane.example for a.example (ID d1, CNAME "
         "new.dns.example)"}}},
      {"CRL source letter case", [](auto& c) { c.crl_monitors[0].source = "HTTP://CRL.example/ca.crl"; }, {}},
      {"TLS host letter case and a new port",
       [](auto& c) {
         // A new letter case in the host is enough for an item, while the same kind of edit to a
         // CRL source in the row above gives none.
         c.monitors[0].host = "A.example";
         c.monitors[1].port = 9443;
       },
       {{"monitor", "m1", "Change TLS monitor m1 targeting A.example:443"},
        {"monitor", "m2", "Change TLS monitor m2 targeting b.example:9443"}}},
      {"monitor notes, removals and turning on",
       [](auto& c) {
         // None of these edits may give an item: notes and the enabled flag are not compared, and
         // removed TLS and CRL monitors are not reported.
         c.monitors[0].notes = "n";
         c.monitors.pop_back();
         c.crl_monitors.clear();
         c.stores[0].enabled = true;
       },
       {},
       [](auto& c) { c.stores[0].enabled = false; }},
      {"new CRL monitor",
       [](auto& c) { c.crl_monitors.push_back({.id = "c2", .source = "/crl/x.crl", .notes = "", .enabled = true}); },
       {{"crl-monitor", "c2", "Add CRL distribution point monitor c2 reading /crl/x.crl"}}},
      {"file monitor path cleaned",
       [](auto& c) {
         config::FileMonitor m;
         m.id = "f3";
         // The doubled slash must be gone from the expected text while the upper-case extension
         // stays. The file type takes a password, yet no removal is expected, because that pass
         // looks at current monitors.
         m.path = "/certs//site.PFX";
         c.file_monitors.push_back(m);
       },
       {{"file-monitor", "f3", "Add certificate file monitor f3 targeting /certs/site.PFX"}}},
      {"password-protected monitor removed",
       [](auto& c) { c.file_monitors.erase(c.file_monitors.begin()); },
       {{"file-monitor", "f1",
         "Remove password-protected certificate file monitor f1 targeting /certs/site.PFX and "
         "permanently delete any stored password"}},
       [](auto& c) { c.file_monitors[0].path = "/certs//site.PFX"; }},
      {"pfx to pem",
       [](auto& c) { c.file_monitors[0].path = "/certs/site.pem"; },
       {{"file-monitor", "f1", "Change certificate file monitor f1 targeting /certs/site.pem"},
        {"file-monitor", "f1",
         "Remove password-protected certificate file monitor f1 targeting /certs/site.pfx and "
         "permanently delete any stored password"}}},
      {"pem monitor removed", [](auto& c) { c.file_monitors.pop_back(); }, {}},
      {"keytool target",
       [](auto& c) {
         // Setting a keytool adds the "using" and "alias" part to the target, and the doubled
         // slash shows that this path is cleaned as well.
         c.file_monitors[1].keytool = "/usr/lib/jvm//bin/keytool";
         c.file_monitors[1].alias = "main";
       },
       {{"file-monitor", "f2",
         "Change certificate file monitor f2 targeting /certs/a.pem using "
         "/usr/lib/jvm/bin/keytool with alias main"}}},
      {"one of three legacy files removed",
       [](auto& c) { c.files.erase(c.files.begin() + 1); },
       {{"file-monitor", "legacy-files", "Add legacy certificate file targets /legacy/a.pem, /legacy/c.pem"}}},
      {"legacy files emptied", [](auto& c) { c.files.clear(); }, {}},
      {"store template",
       [](auto& c) { c.stores[0].template_name = "WebServer"; },
       {{"store", "st1", "Change certificate store monitor st1 targeting LocalMachine\\My template WebServer"},
        {"store", "st1", "Certificate store monitor st1 matches names a.example"}}},
      {"new store without names",
       [](auto& c) {
         // With neither names nor a template, the store gives one item that ends after its name.
         config::Store s;
         s.id = "st2";
         s.location = "CurrentUser";
         s.name = "Root";
         c.stores.push_back(s);
       },
       {{"store", "st2", "Add certificate store monitor st2 targeting CurrentUser\\Root"}}},
  });
}

TEST(RecordChangesTest, StoreNamesPackWithThePrefix) {
  // Both configurations start out equal, so each item comes from the store edited below.
  config::Config cur = Fixture();
  config::Config next = cur;
  next.stores[0].names.clear();
  // The prefix has 44 characters and the names have 42 or 43. The first line takes service-0 to
  // service-7 and reaches 44 + 42 + 7 * 44 = 394; the second takes service-8 to service-15 and
  // reaches exactly 400, which still fits.
  for (int i = 0; i < 100; ++i) {
    next.stores[0].names.push_back("service-" + std::to_string(i) + ".long-department-name.example.com");
  }
  std::vector<Item> items = ConfigChanges(cur, next);
  // An assertion that stops the test is needed, because the items are indexed next. More than
  // three items also means that the names did wrap.
  ASSERT_GT(items.size(), 3u);
  EXPECT_EQ(items[0].Text, "Change certificate store monitor st1 targeting LocalMachine\\My");
  std::string all;
  // Starts at 1 to pass over the item that describes the store itself.
  for (size_t i = 1; i < items.size(); ++i) {
    EXPECT_EQ(items[i].Kind, "store");
    // Each wrapped line has to repeat the whole prefix and go on directly with a name, so no line
    // may begin with a separator.
    EXPECT_TRUE(items[i].Text.starts_with("Certificate store monitor st1 matches names service-"));
    // The prefix counts towards the budget, and the length is taken in code points as Pack does.
    EXPECT_LE(base::RuneCount(items[i].Text), ItemBudget);
    all += items[i].Text;
  }
  // The last name sits in the line that Pack adds after its loop, so this fails if that final step
  // is lost.
  EXPECT_NE(all.find("service-99.long-department-name.example.com"), std::string::npos);
}

TEST(RecordChangesTest, PasswordProtectedFile) {
  struct Case {
    std::string path;
    bool want;
  };
  // A dot in a directory name does not count, and "pfx" without a dot is no extension. A name that
  // consists of ".pfx" alone does count, since its dot may be the first character.
  const std::vector<Case> cases = {
      {"/certs/site.pfx", true},   {"/certs/site.P12", true}, {"/k/store.JKS", true},
      {"/certs/site.pem", false},  {"/certs.pfx/site", false}, {"site.pfx.bak", false},
      {"", false},                 {"/certs/pfx", false},     {"/certs/.pfx", true},
  };
  for (const Case& c : cases) EXPECT_EQ(passwordProtectedFile(c.path), c.want) << c.path;
}

}  // namespace
}  // namespace corvane::impact
