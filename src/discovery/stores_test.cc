/*
 * Checks the certificate store probes in two stages. Table tests drive the text and selection
 * helpers directly with hand-filled facts, while the fixture tests run Store and
 * StoreTemplateMatches over stores kept as files below a temporary directory. Each fixture test
 * opens a store for writing first, fills it through Add or by placing files itself, and then
 * probes it with the same options_, which carry the stores root and the simulated clock. In a
 * result, the rows and the error are checked separately, because a walk that ends early can return
 * both.
 */
#include "discovery/stores.h"

#include <gtest/gtest.h>

#include "base/clock.h"
#include "base/context.h"
#include "discovery/internal.h"
#include "platform/cert_store.h"
#include "platform/test_support.h"
#include "testing/pki.h"

namespace corvane::discovery {
namespace {

using platform::testing::TempDir;

// A star needs at least one character and cannot cross a dot, so "*.example.com" takes neither
// ".example.com" nor "a.b.example.com". Two stars share a label in "*-*.test": for "a-b.test" they
// take "a" and "b", while "a-.test" leaves the second with nothing. The "?" and "." rows guard
// against pattern text being read as a regular expression or a shell glob, and the last row needs
// case folding beyond ASCII.
TEST(MatchNameTest, Table) {
  struct Case {
    std::string pattern, value;
    bool match;
  };
  const Case cases[] = {
      {"*.example.com", "www.example.com", true},
      {"*.example.com", "WWW.Example.COM", true},
      {" *.example.com ", " www.example.com", true},
      {"*.example.com", "example.com", false},
      {"*.example.com", "a.b.example.com", false},
      {"*.example.com", ".example.com", false},
      {"www.example.com", "www.example.com", true},
      {"www.example.com", "wwwxexample.com", false},
      {"www.example.com", "a.www.example.com", false},
      {"w?w.example.com", "www.example.com", false},
      {"w?w.example.com", "w?w.example.com", true},
      {"*", "host", true},
      {"*", "host.example", false},
      {"*", "", false},
      {"web*", "web01", true},
      {"web*", "web", false},
      {"*-*.test", "a-b.test", true},
      {"*-*.test", "a-.test", false},
      {"*.*", "a.b", true},
      {"", "", true},
      {"", "a", false},
      {"ÉCOLE.test", "école.test", true},
  };
  for (const Case& c : cases) {
    EXPECT_EQ(MatchName(c.pattern, c.value), c.match) << c.pattern << " ~ " << c.value;
  }
}

// An OID needs at least two parts, each a plain decimal number up to 4294967295. The limit applies
// to the value and not to the digit count: "1.00000000000000000004" is longer than any 32-bit
// number yet normalizes to "1.4", while "1.4294967296" is one too large and gives nullopt.
TEST(NormalizedOIDTest, Table) {
  struct Case {
    std::string text;
    std::optional<std::string> want;
  };
  const Case cases[] = {
      {"1.3.6.1.4.1.311.21.8.1", "1.3.6.1.4.1.311.21.8.1"},
      {" 1.3.006.01 ", "1.3.6.1"},
      {"1.0", "1.0"},
      {"1.4294967295", "1.4294967295"},
      {"1.4294967296", std::nullopt},
      {"1.00000000000000000004", "1.4"},
      {"1", std::nullopt},
      {"1..3", std::nullopt},
      {"1.3.", std::nullopt},
      {".1.3", std::nullopt},
      {"1.-3", std::nullopt},
      {"1.3a", std::nullopt},
      {"WebServer", std::nullopt},
      {"", std::nullopt},
  };
  for (const Case& c : cases) EXPECT_EQ(normalizedOID(c.text), c.want) << c.text;
}

// Sets the two template fields and leaves the rest of the facts at their defaults, so a result can
// depend on nothing but the template.
certificates::Facts TemplateFacts(std::string oid, std::string name) {
  certificates::Facts f;
  f.TemplateOID = std::move(oid);
  f.TemplateName = std::move(name);
  return f;
}

// The result repeats the configured spelling, trimmed, and not the certificate's own: " webserver
// " comes back as "webserver", and an OID keeps its leading zeros. Duplicates are judged on the
// normalized form and the first spelling stays. A name and an OID count as two entries even when
// both point to the same template.
TEST(TemplateAssignmentsTest, Table) {
  // Carries both a name and an OID, so one certificate can answer to either kind of configured
  // entry.
  const certificates::Facts web = TemplateFacts("1.3.6.1.4.1.311.21.8.7", "WebServer");
  struct Case {
    std::string name;
    std::vector<std::string> templates;
    std::vector<std::string> want;
  };
  const Case cases[] = {
      {"by name", {"WebServer"}, {"WebServer"}},
      {"name ignores case, trimmed", {" webserver "}, {"webserver"}},
      {"same name twice in any case", {"WebServer", "WEBSERVER"}, {"WebServer"}},
      {"by OID with leading zeros", {"1.3.6.1.4.1.311.21.8.007"}, {"1.3.6.1.4.1.311.21.8.007"}},
      {"name and OID are two",
       {"WebServer", "1.3.6.1.4.1.311.21.8.7"},
       {"WebServer", "1.3.6.1.4.1.311.21.8.7"}},
      {"OID twice in two spellings",
       {"1.3.6.1.4.1.311.21.8.7", "1.3.6.1.4.1.311.21.8.07"},
       {"1.3.6.1.4.1.311.21.8.7"}},
      {"other template", {"User", "1.3.6.1.4.1.311.21.8.8"}, {}},
      {"empty names skipped", {"", "  ", "WebServer"}, {"WebServer"}},
  };
  for (const Case& c : cases) EXPECT_EQ(TemplateAssignments(c.templates, web), c.want) << c.name;

  // A certificate without a template matches no name, not even an empty one.
  EXPECT_TRUE(TemplateAssignments({"WebServer", "1.2"}, TemplateFacts("", "")).empty());
}

// The template and the name patterns are separate conditions that must both hold, and leaving
// either one empty lifts it. Among the patterns a single match on a single name is enough.
TEST(SelectTest, Table) {
  certificates::Facts facts = TemplateFacts("1.3.6.1.4.1.311.21.8.7", "WebServer");
  facts.Subject = "www.example.com";
  // The blank entry comes before "example.com", so the row with that exact pattern passes only if
  // the search goes on past an empty name.
  facts.SANs = {"api.example.com", "", "example.com"};
  struct Case {
    std::string name;
    std::string template_name;
    std::vector<std::string> names;
    std::vector<config::NameNote> notes;
    Selected want;
  };
  // In the row on note order, "a" matches no name, while "b" and "c" both match api.example.com,
  // so the position in the list decides for "b". Two rows pair an unselected certificate with a
  // note that would match and expect an empty text, since notes count only after selection.
  const Case cases[] = {
      {"no template, no patterns", "", {}, {}, {true, ""}},
      {"template by name", " webserver ", {}, {}, {true, ""}},
      {"template by OID", "1.3.6.1.4.1.311.21.8.7", {}, {}, {true, ""}},
      {"other template", "User", {}, {{"*.example.com", "n"}}, {false, ""}},
      {"template and a matching pattern", "WebServer", {"api.example.com"}, {}, {true, ""}},
      {"template but no pattern matches", "WebServer", {"*.example.org"}, {}, {false, ""}},
      {"pattern on a DNS name", "", {"example.com"}, {}, {true, ""}},
      {"pattern on the common name", "", {"*.example.com"}, {}, {true, ""}},
      {"first matching note wins",
       "",
       {},
       {{"*.example.org", "a"}, {"api.*.com", "b"}, {"*.example.com", "c"}},
       {true, "b"}},
      {"selected without a note", "", {"*.example.com"}, {{"*.example.org", "a"}}, {true, ""}},
      {"notes of an unselected certificate", "", {"x.test"}, {{"*.example.com", "a"}}, {false, ""}},
  };
  for (const Case& c : cases) {
    // Built anew for each row, so no template, pattern or note carries over from the row before.
    config::Store selection;
    selection.template_name = c.template_name;
    selection.names = c.names;
    selection.notes = c.notes;
    const Selected got = Select(selection, facts);
    EXPECT_EQ(got.selected, c.want.selected) << c.name;
    EXPECT_EQ(got.notes, c.want.notes) << c.name;
  }
}

// GoogleTest creates a new fixture object per test, so each test starts with its own temporary
// directory and no stores in it.
class StoreProbeTest : public ::testing::Test {
 protected:
  // Both settings must be in place before a store is opened or probed. The options hold only a
  // pointer to clock_, which works because both are members of the same fixture.
  void SetUp() override {
    options_.stores.root = dir_.Join("stores");
    options_.clock = &clock_;
  }

  // Opening with write access also creates the store, which is why some tests call this and drop
  // the result: after Open("My") a probe of that store succeeds, while a store that was not opened
  // is reported as unavailable.
  platform::CertStore Open(std::string_view name, platform::CertStoreLocation where =
                                                      platform::CertStoreLocation::kLocalMachine) {
    auto store = platform::CertStore::Open(where, name, platform::CertStore::Access::kWrite,
                                           options_.stores);
    EXPECT_TRUE(store.has_value()) << store.error().message();
    return std::move(*store);
  }

  // Puts a certificate file straight into the store's directory, as many tests need thousands.
  void Put(std::string_view store, std::span<const uint8_t> der) {
    // The file name has to be the thumbprint of the content, because the probe skips an entry
    // whose name and content disagree. The path is fixed to LocalMachine, whatever location the
    // store was opened in.
    const std::string path = options_.stores.root + "/LocalMachine/" + std::string(store) + "/" +
                             platform::CertificateThumbprint(der) + ".cer";
    // The size is passed explicitly because DER may contain zero bytes, which would cut a plain C
    // string short. A failed ASSERT leaves only this helper, and the calling test goes on.
    ASSERT_TRUE(platform::testing::WriteFile(
                    path, std::string_view(reinterpret_cast<const char*>(der.data()), der.size()))
                    .has_value());
  }

  // With no template and no patterns set, this selection takes every certificate in the store;
  // tests that need a narrower one fill in names afterwards.
  config::Store Selection(std::string location = "LocalMachine", std::string name = "My") {
    config::Store s;
    s.id = "s1";
    s.location = std::move(location);
    s.name = std::move(name);
    s.enabled = true;
    return s;
  }

  TempDir dir_;
  base::SimulatedClock clock_{base::Time::Date(2026, 6, 1)};
  ProbeOptions options_;
  base::Context ctx_ = base::Context::Background();
  testing::Key key_ = testing::Key::Generate(testing::KeyType::kECP256);
};

// The chain of chained.test is put together from two stores: its intermediate lies in the probed
// store and the root in Root. The other three certificates each give a different reason for an
// empty chain: an issuer found nowhere, a certificate that is its own issuer, and a CA.
TEST_F(StoreProbeTest, RowsAndChains) {
  const testing::Cert root = testing::MakeCA("Store Root");
  const testing::Cert intermediate = testing::MakeCA("Store Intermediate", &root);
  const testing::Cert stranger = testing::MakeCA("Absent Issuer");
  const testing::Cert chained =
      testing::MakeCert({.subject = {{"CN", "chained.test"}}, .key = key_}, &intermediate);
  const testing::Cert orphan =
      testing::MakeCert({.subject = {{"CN", "orphan.test"}}, .key = key_}, &stranger);
  const testing::Cert self =
      testing::MakeCert({.subject = {{"CN", "self.test"}}, .key = key_}, nullptr);

  platform::CertStore my = Open("My");
  // The intermediate is added to My as well, so it is a row of its own besides serving as a link
  // in another row's chain, which makes four rows in all.
  for (const testing::Cert* c : {&chained, &orphan, &self, &intermediate}) {
    ASSERT_TRUE(my.Add(c->DER()).has_value());
  }
  ASSERT_TRUE(Open("Root").Add(root.DER()).has_value());
  config::Store selection = Selection();
  selection.notes = {{"chained.test", "web tier"}};

  StoreRows got = Store(ctx_, selection, options_);
  // A status with a value means success, so has_value() on the error field is true when nothing
  // went wrong.
  ASSERT_TRUE(got.error.has_value()) << got.error.error().message();
  ASSERT_EQ(got.rows.size(), 4u);
  // The pointers lead into got.rows, so that vector must not change while the map is in use.
  std::map<std::string, const Observation*> by_subject;
  for (const Observation& row : got.rows) {
    ASSERT_TRUE(row.certificate.has_value());
    EXPECT_EQ(row.location, "LocalMachine\\My");
    EXPECT_EQ(row.certificate->Location, "LocalMachine\\My");
    EXPECT_EQ(row.certificate->Source, "local_store");
    EXPECT_EQ(row.certificate->DiscoveryKind, "windows_cert_store");
    EXPECT_EQ(row.observed_at, clock_.Now());
    by_subject[row.certificate->Subject] = &row;
  }
  // Rows come in the store's own order.
  for (size_t i = 1; i < got.rows.size(); ++i) {
    // Strictly ascending thumbprints also rule out the same certificate appearing twice.
    EXPECT_LT(got.rows[i - 1].certificate->Thumbprint, got.rows[i].certificate->Thumbprint);
  }
  // The chain runs from the leaf to the root and includes both ends.
  const Observation& c = *by_subject.at("chained.test");
  ASSERT_EQ(c.chain_der.size(), 3u);
  EXPECT_EQ(c.chain_der[0], chained.DER());
  EXPECT_EQ(c.chain_der[1], intermediate.DER());
  EXPECT_EQ(c.chain_der[2], root.DER());
  EXPECT_EQ(c.notes, "web tier");
  // When no issuer is found the chain stays empty instead of holding the leaf alone, so a chain
  // that is present has at least two certificates.
  EXPECT_TRUE(by_subject.at("orphan.test")->chain_der.empty());
  EXPECT_TRUE(by_subject.at("self.test")->chain_der.empty());
  EXPECT_TRUE(by_subject.at("Store Intermediate")->chain_der.empty());  // a CA has no chain
}

// Here the intermediate lies in the CA store and not beside the leaf, so the chain is complete
// only if that store is searched too.
TEST_F(StoreProbeTest, IntermediatesFromTheMachineCAStore) {
  const testing::Cert root = testing::MakeCA("Store Root");
  const testing::Cert intermediate = testing::MakeCA("Store Intermediate", &root);
  const testing::Cert leaf =
      testing::MakeCert({.subject = {{"CN", "leaf.test"}}, .key = key_}, &intermediate);
  ASSERT_TRUE(Open("My").Add(leaf.DER()).has_value());
  ASSERT_TRUE(Open("CA").Add(intermediate.DER()).has_value());

  StoreRows got = Store(ctx_, Selection(), options_);
  // The single row shows that the CA store supplies issuers but adds no rows: those come from the
  // selected store alone.
  ASSERT_EQ(got.rows.size(), 1u);
  // No root among the anchors: the chain ends at the intermediate, still more than the leaf.
  ASSERT_EQ(got.rows[0].chain_der.size(), 2u);
  EXPECT_EQ(got.rows[0].chain_der[1], intermediate.DER());
}

// One bad entry must not cost the rest of the store: each is passed over without a row and without
// an error.
TEST_F(StoreProbeTest, UnreadableEntriesAreSkipped) {
  const testing::Cert good =
      testing::MakeCert({.subject = {{"CN", "good.test"}}, .key = key_}, nullptr);
  Open("My");
  Put("My", good.DER());
  const std::string dir = options_.stores.root + "/LocalMachine/My/";
  // Garbage under a thumbprint name, a file whose name does not match its content, and a
  // directory where a certificate should be.
  const std::vector<uint8_t> junk = {0x30, 0x03, 0x02, 0x01, 0x01};
  // The text holds the same five bytes as junk, so the name fits the content and only the failure
  // to read it as a certificate can exclude the file.
  ASSERT_TRUE(platform::testing::WriteFile(dir + platform::CertificateThumbprint(junk) + ".cer",
                                           "\x30\x03\x02\x01\x01")
                  .has_value());
  // This content is a valid certificate under the wrong name. If it were accepted, good.test would
  // appear twice and the row count below would be 2.
  ASSERT_TRUE(
      platform::testing::WriteFile(
          dir + std::string(40, 'A') + ".cer",
          std::string_view(reinterpret_cast<const char*>(good.DER().data()), good.DER().size()))
          .has_value());
  ASSERT_TRUE(platform::testing::MakeDirectory(dir + std::string(40, 'B') + ".cer").has_value());

  StoreRows got = Store(ctx_, Selection(), options_);
  ASSERT_TRUE(got.error.has_value()) << got.error.error().message();
  ASSERT_EQ(got.rows.size(), 1u);
  EXPECT_EQ(got.rows[0].certificate->Subject, "good.test");
}

// Locations are compared exactly, including case, and an unknown one has its own error. A known
// location with a store that was not created, or a store name with a path in it, is reported as
// unavailable instead.
TEST_F(StoreProbeTest, LocationsAndMissingStores) {
  Open("My");
  struct Case {
    std::string location, name;
    std::string error;
  };
  const Case cases[] = {
      {"LocalMachine", "My", ""},
      {"localmachine", "My", "unknown store location"},
      {"LOCALMACHINE", "My", "unknown store location"},
      {"currentuser", "My", "unknown store location"},
      {"", "My", "unknown store location"},
      {"LocalMachine", "WebHosting", "certificate store unavailable to service identity"},
      {"CurrentUser", "My", "certificate store unavailable to service identity"},
      {"LocalMachine", "../My", "certificate store unavailable to service identity"},
  };
  for (const Case& c : cases) {
    StoreRows got = Store(ctx_, Selection(c.location, c.name), options_);
    EXPECT_TRUE(got.rows.empty());
    // An empty expected text stands for success, as with My, which exists but holds no
    // certificates.
    EXPECT_EQ(got.error.has_value() ? "" : got.error.error().message(), c.error)
        << c.location << "\\" << c.name;
  }
}

TEST_F(StoreProbeTest, StoreTheServiceAccountCannotRead) {
  Open("My");
  // Stores are root-only: another account is refused at the first directory.
  auto code = platform::testing::RunAs("S-1-22-1-65534", "S-1-22-2-65534", [&] {
    // The comparison is made inside the callback and its verdict returned as a number: 0 for the
    // expected error, 1 for any other outcome, including a successful read.
    StoreRows got = Store(ctx_, Selection(), options_);
    return !got.error.has_value() && got.error.error().message() ==
                                         "certificate store unavailable to service identity"
               ? 0
               : 1;
  });
  ASSERT_TRUE(code.has_value()) << code.error().message();
  EXPECT_EQ(*code, 0);
}

// Both limits report an error as soon as they are reached, not when they are passed: 999 matching
// rows are clean, while the 1000th already sets the error.
TEST_F(StoreProbeTest, EnumerationAndResultLimits) {
  Open("My");
  // Certificates share one key so that thousands are quick to make.
  auto fill = [&](int from, int to, std::string_view prefix) {
    // The range excludes its end, so successive calls join without gaps or overlap: 0 to 999, 999
    // to 1000 and 1000 to 4096 make exactly 4096 certificates.
    for (int i = from; i < to; ++i) {
      const testing::Cert c = testing::MakeCert(
          {.subject = {{"CN", std::string(prefix) + std::to_string(i) + ".test"}}, .key = key_},
          nullptr);
      Put("My", c.DER());
    }
  };
  fill(0, 999, "match");
  config::Store selection = Selection();
  // The star takes the number, as in "match0.test", and leaves out the "other" certificates added
  // later.
  selection.names = {"match*.test"};

  StoreRows under = Store(ctx_, selection, options_);
  ASSERT_TRUE(under.error.has_value()) << under.error.error().message();
  EXPECT_EQ(under.rows.size(), 999u);

  fill(999, 1000, "match");
  StoreRows at = Store(ctx_, selection, options_);
  ASSERT_FALSE(at.error.has_value());
  EXPECT_EQ(at.error.error().message(), "certificate store result limit");
  // The error comes together with all 1000 rows, so a caller must not discard the rows when it
  // sees an error.
  EXPECT_EQ(at.rows.size(), 1000u);

  // 4096 certificates in all: every one is examined, and the walk still ends on the limit.
  fill(1000, 4096, "other");
  // A pattern that matches nothing keeps the row count at zero. With the earlier pattern the 1000
  // matching certificates could end the walk on the result limit first.
  selection.names = {"none.test"};
  StoreRows full = Store(ctx_, selection, options_);
  ASSERT_FALSE(full.error.has_value());
  EXPECT_EQ(full.error.error().message(), "certificate store enumeration limit");
  EXPECT_TRUE(full.rows.empty());

  // One certificate beyond the limit gives the same outcome as exactly 4096.
  fill(4096, 4097, "other");
  StoreRows over = Store(ctx_, selection, options_);
  ASSERT_FALSE(over.error.has_value());
  EXPECT_EQ(over.error.error().message(), "certificate store enumeration limit");
  EXPECT_TRUE(over.rows.empty());
}

// The context is cancelled before the call, and the one certificate in the store would otherwise
// be selected. No row therefore means that the context is checked before the first certificate is
// taken.
TEST_F(StoreProbeTest, EndedContextKeepsTheRowsSoFar) {
  Open("My");
  Put("My", testing::MakeCert({.subject = {{"CN", "a.test"}}, .key = key_}, nullptr).DER());
  auto [ctx, cancel] = base::WithCancel(ctx_);
  cancel();
  StoreRows got = Store(ctx, Selection(), options_);
  ASSERT_FALSE(got.error.has_value());
  EXPECT_TRUE(got.error.error().Is(base::kErrCanceled));
  EXPECT_TRUE(got.rows.empty());
}

// Three configured names give two rows: the first two differ only in case and count once, and the
// OID matches once its leading zeros are dropped. The certificate without a template gives none.
TEST_F(StoreProbeTest, TemplateMatchesGiveOneRowPerName) {
  const auto web = [&](std::string cn) {
    // The name and the OID sit in two separate extensions, and the certificate needs both to match
    // either kind of entry.
    return testing::MakeCert(
        {.subject = {{"CN", cn}},
         .extensions = {testing::TemplateNameExtension("WebServer"),
                        testing::TemplateInformationExtension("1.3.6.1.4.1.311.21.8.7")},
         .key = key_},
        nullptr);
  };
  Open("My");
  Put("My", web("web.test").DER());
  Put("My", testing::MakeCert({.subject = {{"CN", "plain.test"}}, .key = key_}, nullptr).DER());

  StoreRows got = StoreTemplateMatches(
      ctx_, "LocalMachine", "My", {"webserver", "WEBSERVER", "1.3.6.1.4.1.311.21.8.007"}, options_);
  ASSERT_TRUE(got.error.has_value());
  ASSERT_EQ(got.rows.size(), 2u);
  // Rows follow the configured order and carry the configured spelling, so a caller can trace each
  // one back to its own entry.
  EXPECT_EQ(got.rows[0].certificate->AdcsTemplateName, "webserver");
  EXPECT_EQ(got.rows[1].certificate->AdcsTemplateName, "1.3.6.1.4.1.311.21.8.007");
  for (const Observation& row : got.rows) {
    EXPECT_EQ(row.certificate->Subject, "web.test");
    EXPECT_EQ(row.certificate->DiscoveryKind, "adcs_template");
    EXPECT_EQ(row.location, "LocalMachine\\My");
  }

  // "Machine" is not a known location, and this entry point must report that as an error too.
  StoreRows bad = StoreTemplateMatches(ctx_, "Machine", "My", {"WebServer"}, options_);
  EXPECT_FALSE(bad.error.has_value());
}

}  // namespace
}  // namespace corvane::discovery
