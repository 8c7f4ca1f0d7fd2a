/*
 * Runs installing, removing and checking of trust anchors against a file-backed store in a
 * temporary directory of each test's own. The functions under test write through `options_`, and
 * `Lookup` and `CheckOne` read the outcome back through the same options, so a test sees what is
 * stored and not just what was reported. States that an install would not leave behind are planted
 * with `WritableStore` or by changing files in `StoreDir`. The checker's ordering test replaces
 * the look-up with a stub, and the test of the encoded restriction needs no store.
 */
#include "privateca/trust_anchor.h"

#include <gmock/gmock.h>
#include <gtest/gtest.h>

#include <cctype>
#include <filesystem>
#include <fstream>
#include <random>

#include "base/strings.h"
#include "testing/pki.h"

namespace corvane::privateca {
namespace {

using ::testing::ElementsAre;
using ::testing::IsEmpty;

constexpr std::string_view kCA = "3f2504e0-4f89-41d3-9a0c-0305e82c3301";
constexpr std::string_view kOpenForWriting =
    "the Local Machine trust store could not be opened for writing; run as an administrator or "
    "let the service install the anchor";

// Wraps the encoded OIDs in one SEQUENCE (tag 0x30), keeping their order and any repeats. The two
// TLS purposes take 10 bytes each, so the result is 2 + 20 = 22 bytes, the size of `tlsUsageDER`.
std::vector<uint8_t> Usage(std::initializer_list<std::string_view> oids) {
  std::vector<uint8_t> content;
  for (std::string_view oid : oids) {
    std::vector<uint8_t> one = corvane::testing::DEROID(oid);
    content.insert(content.end(), one.begin(), one.end());
  }
  return corvane::testing::DERElement(0x30, content);
}

// A store root of its own under the temporary directory, removed afterwards.
class TrustAnchorTest : public ::testing::Test {
 protected:
  TrustAnchorTest() {
    std::random_device random;
    // Two random numbers in the name keep test processes that run at the same time out of each
    // other's stores.
    base_ = std::filesystem::temp_directory_path() /
            ("trust-anchor-test-" + std::to_string(random()) + std::to_string(random()));
    std::filesystem::create_directory(base_);
    // The directory "stores" does not exist yet: installing has to work from nothing, and one test
    // creates it beforehand with permissions of its own.
    options_.root = (base_ / "stores").string();
  }
  ~TrustAnchorTest() override { std::filesystem::remove_all(base_); }

  // The tests rely on this layout: a certificate is `<thumbprint>.cer` here, and its properties
  // are in `<thumbprint>.properties` beside it.
  std::filesystem::path StoreDir() const { return base_ / "stores" / "LocalMachine" / "Root"; }
  RootStoreLookup Lookup() const { return LocalMachineRootLookup(options_); }
  platform::CertStore WritableStore() {
    return platform::CertStore::Open(platform::CertStoreLocation::kLocalMachine, "Root",
                                     platform::CertStore::Access::kWrite, options_)
        .value();
  }
  // Takes the whole path from store to verdict: the real look-up behind a `WindowsRootChecker`.
  // One root must give one list with one entry; `at` throws if it does not, where an index would
  // read out of bounds.
  StoreTrust CheckOne(const std::vector<uint8_t>& der) const {
    WindowsRootChecker checker;
    checker.Lookup = Lookup();
    auto all = checker.Check({der});
    EXPECT_EQ(all.size(), 1u);
    EXPECT_EQ(all.at(0).size(), 1u);
    return all.at(0).at(0);
  }

  std::filesystem::path base_;
  platform::CertStoreOptions options_;
  // GoogleTest builds a new fixture for each test, so every test has a root of its own.
  corvane::testing::Cert root_ = corvane::testing::MakeCA("Corvane Test Root");
};

TEST_F(TrustAnchorTest, InstallLookupRemoveRoundTrip) {
  TrustResult installed;
  ASSERT_TRUE(InstallTrustAnchor(kCA, root_.PEM(), installed, options_).has_value());
  EXPECT_EQ(installed.Store, "LocalMachine\\Root");
  EXPECT_EQ(installed.Subject, "Corvane Test Root");
  EXPECT_EQ(installed.Usage, "serverAuth, clientAuth");
  EXPECT_FALSE(installed.AlreadyTrusted);
  // "removed" is left out of the JSON while it is false, but "already_trusted" is written even
  // then.
  EXPECT_EQ(
      base::json::Marshal(installed),
      R"({"store":"LocalMachine\\Root","subject":"Corvane Test Root","fingerprint_sha256":")" +
          installed.Fingerprint + R"(","already_trusted":false,"usage":"serverAuth, clientAuth"})");

  auto entry = Lookup()(root_.DER());
  ASSERT_TRUE(entry.has_value()) << entry.error().message();
  EXPECT_TRUE(entry->found);
  ASSERT_TRUE(entry->usage.has_value());
  // The stored property must be the restriction byte for byte, not merely one that names the same
  // purposes.
  EXPECT_EQ(*entry->usage, std::vector<uint8_t>(tlsUsageDER.begin(), tlsUsageDER.end()));
  StoreTrust trust = CheckOne(root_.DER());
  EXPECT_EQ(trust.Store, "windows-root");
  EXPECT_TRUE(trust.Trusted);
  EXPECT_THAT(trust.Purposes, ElementsAre("client-auth", "server-auth"));
  EXPECT_FALSE(trust.Err.has_value());

  TrustResult removed;
  std::string upper = installed.Fingerprint;
  // `toupper` is undefined for negative values other than EOF, hence the cast to unsigned char
  // first.
  for (char& c : upper) c = static_cast<char>(std::toupper(static_cast<unsigned char>(c)));
  // Upper case, leading spaces and a line end must not stop the match, yet the result has to
  // repeat the fingerprint exactly as it was passed.
  const std::string spelled = "  " + upper + "\n";
  ASSERT_TRUE(RemoveTrustAnchor(kCA, spelled, removed, options_).has_value());
  EXPECT_TRUE(removed.Removed);
  EXPECT_EQ(removed.Subject, "Corvane Test Root");
  EXPECT_EQ(removed.Fingerprint, spelled);
  EXPECT_EQ(removed.Usage, "");
  EXPECT_FALSE(Lookup()(root_.DER())->found);
  EXPECT_FALSE(CheckOne(root_.DER()).Trusted);

  TrustResult again;
  // A second removal succeeds too; only `Removed` and the empty subject tell that nothing was
  // there.
  ASSERT_TRUE(RemoveTrustAnchor(kCA, installed.Fingerprint, again, options_).has_value());
  EXPECT_FALSE(again.Removed);
  EXPECT_EQ(again.Subject, "");
  // An empty usage is left out, whereas an empty subject is still written.
  EXPECT_EQ(base::json::Marshal(again),
            R"({"store":"LocalMachine\\Root","subject":"","fingerprint_sha256":")" +
                installed.Fingerprint + R"(","already_trusted":false})");
}

TEST_F(TrustAnchorTest, InstallingAPresentRootRewritesItsRestriction) {
  platform::CertStore store = WritableStore();
  const std::vector<uint8_t> code_signing = Usage({"1.3.6.1.5.5.7.3.3"});
  ASSERT_TRUE(store.Add(root_.DER(), {{platform::kEnhancedKeyUsageProperty, code_signing}}));
  // The root is in the store, but its restriction names code signing only, so it does not count as
  // trusted for TLS.
  EXPECT_FALSE(CheckOne(root_.DER()).Trusted);

  TrustResult result;
  ASSERT_TRUE(InstallTrustAnchor(kCA, root_.PEM(), result, options_).has_value());
  // `AlreadyTrusted` speaks of the certificate being present: it is true here although the checker
  // rejected the same root just before the install.
  EXPECT_TRUE(result.AlreadyTrusted);
  EXPECT_EQ(result.Usage, "serverAuth, clientAuth");
  EXPECT_EQ(*Lookup()(root_.DER())->usage,
            std::vector<uint8_t>(tlsUsageDER.begin(), tlsUsageDER.end()));
}

// The restriction of a present root fails: the error says so, and the result claims no usage.
TEST_F(TrustAnchorTest, RestrictionThatFailsIsNotReportedAsInPlace) {
  platform::CertStore store = WritableStore();
  ASSERT_TRUE(store.Add(root_.DER()).has_value());
  const std::string thumbprint = platform::CertificateThumbprint(root_.DER());
  // A directory in the place of the property file makes writing the restriction fail while the
  // certificate itself stays readable.
  std::filesystem::create_directory(StoreDir() / (thumbprint + ".properties"));

  TrustResult result;
  auto status = InstallTrustAnchor(kCA, root_.PEM(), result, options_);
  ASSERT_FALSE(status.has_value());
  EXPECT_THAT(status.error().message(),
              ::testing::StartsWith("the root was installed but could not be restricted to TLS "
                                    "server and client authentication: "));
  EXPECT_TRUE(result.AlreadyTrusted);
  EXPECT_EQ(result.Usage, "");
  EXPECT_EQ(result.Subject, "Corvane Test Root");
}

TEST_F(TrustAnchorTest, InstallRefusals) {
  struct Case {
    std::string name;
    std::string ca;
    std::string pem;
    std::string error;
  };
  // Each row is refused before the result names the store or the root, so both fields checked
  // below stay empty.
  const Case cases[] = {
      {"not a PEM", std::string(kCA), "nothing",
       "the root PEM must contain exactly one certificate"},
      {"not a CA", std::string(kCA),
       corvane::testing::MakeCert({.subject = {{"CN", "leaf"}}}).PEM(),
       "the root PEM is not a self-signed CA certificate"},
      {"CA id", "ca-1", root_.PEM(), "CA id is not a UUID"},
  };
  for (const auto& c : cases) {
    TrustResult result;
    auto status = InstallTrustAnchor(c.ca, c.pem, result, options_);
    // Stops the test here on an unexpected success, since `error()` may only be read from a failed
    // status.
    ASSERT_FALSE(status.has_value()) << c.name;
    EXPECT_EQ(status.error().message(), c.error) << c.name;
    EXPECT_EQ(result.Store, "") << c.name;
    EXPECT_EQ(result.Fingerprint, "") << c.name;
  }
  TrustResult removal;
  // "ab" is no SHA-256 either, which has 64 hex digits; the error reported is the one about the CA
  // id.
  EXPECT_EQ(RemoveTrustAnchor("x", "ab", removal, options_).error().message(),
            "CA id is not a UUID");
}

TEST_F(TrustAnchorTest, StoreThatCannotBeOpenedForWriting) {
  // A store root that others can reach is refused.
  std::filesystem::create_directory(base_ / "stores");
  // `add` keeps the owner's permissions, so the refusal comes from the extra bit and not from lost
  // access.
  std::filesystem::permissions(base_ / "stores", std::filesystem::perms::others_read,
                               std::filesystem::perm_options::add);
  TrustResult result;
  auto status = InstallTrustAnchor(kCA, root_.PEM(), result, options_);
  ASSERT_FALSE(status.has_value());
  EXPECT_EQ(status.error().message(), kOpenForWriting);
  EXPECT_EQ(result.Subject, "Corvane Test Root");
  // The root is named before the store is opened, so the fingerprint is there to be used for the
  // removal below.
  EXPECT_FALSE(result.Fingerprint.empty());
  EXPECT_EQ(result.Usage, "") << "nothing was restricted";

  // Reading refuses such a store root as well: the look-up gives an error, not an entry with
  // `found` false.
  EXPECT_FALSE(Lookup()(root_.DER()).has_value());
  TrustResult removal;
  EXPECT_EQ(RemoveTrustAnchor(kCA, result.Fingerprint, removal, options_).error().message(),
            kOpenForWriting);
}

// A store entry that cannot be read is an error of removal and look-up, never "not found".
TEST_F(TrustAnchorTest, UnreadableStoreIsAnErrorNotAbsence) {
  TrustResult installed;
  ASSERT_TRUE(InstallTrustAnchor(kCA, root_.PEM(), installed, options_).has_value());
  const std::string thumbprint = platform::CertificateThumbprint(root_.DER());
  std::filesystem::remove(StoreDir() / (thumbprint + ".cer"));
  // The entry keeps its name but is now a directory, so the store still lists something that
  // cannot be read as a certificate.
  std::filesystem::create_directory(StoreDir() / (thumbprint + ".cer"));

  TrustResult removal;
  auto removed = RemoveTrustAnchor(kCA, installed.Fingerprint, removal, options_);
  ASSERT_FALSE(removed.has_value());
  EXPECT_THAT(removed.error().message(),
              ::testing::StartsWith("the Local Machine trust store could not be read: "));
  EXPECT_FALSE(removal.Removed);

  auto looked_up = Lookup()(root_.DER());
  ASSERT_FALSE(looked_up.has_value());
  // The checker has no error return of its own; a failed look-up arrives in `Err` of that root's
  // entry.
  StoreTrust trust = CheckOne(root_.DER());
  EXPECT_FALSE(trust.Trusted);
  ASSERT_TRUE(trust.Err.has_value());
}

TEST_F(TrustAnchorTest, PurposeProperty) {
  platform::CertStore store = WritableStore();
  ASSERT_TRUE(store.Add(root_.DER()).has_value());
  const std::string thumbprint = platform::CertificateThumbprint(root_.DER());
  struct Case {
    std::string name;
    std::optional<std::vector<uint8_t>> property;
    bool trusted;
    std::vector<std::string> purposes;
    std::string error;
  };
  std::vector<uint8_t> trailing = Usage({"1.3.6.1.5.5.7.3.1"});
  // One byte after a complete SEQUENCE: the property must be used up to its end, or it counts as
  // unreadable.
  trailing.push_back(0);
  // The rows share one stored root. No property means no restriction, so the root is trusted with
  // no purposes listed; a property without a TLS purpose makes it untrusted. Repeated purposes are
  // reported once and others are ignored. The last row is an OCTET STRING where a SEQUENCE is
  // expected.
  const Case cases[] = {
      {"no property", std::nullopt, true, {}, ""},
      {"code signing only",
       Usage({"1.3.6.1.5.5.7.3.3"}),
       false,
       {},
       "the root is in the LocalMachine Root store but restricted to purposes other than TLS"},
      {"server only", Usage({"1.3.6.1.5.5.7.3.1"}), true, {"server-auth"}, ""},
      {"client, repeated, with others",
       Usage({"1.3.6.1.5.5.7.3.2", "1.3.6.1.5.5.7.3.3", "1.3.6.1.5.5.7.3.2"}),
       true,
       {"client-auth"},
       ""},
      {"trailing bytes", trailing, false, {}, "the root's purpose restriction could not be read"},
      {"not DER",
       std::vector<uint8_t>{0x04, 0x01, 0x00},
       false,
       {},
       "the root's purpose restriction could not be read"},
  };
  for (const auto& c : cases) {
    // Every row sets or removes the property, so nothing carries over from the row before. The
    // first row removes one that was never set, which must succeed.
    if (c.property) {
      ASSERT_TRUE(store.SetProperty(thumbprint, platform::kEnhancedKeyUsageProperty, *c.property));
    } else {
      ASSERT_TRUE(store.RemoveProperty(thumbprint, platform::kEnhancedKeyUsageProperty));
    }
    StoreTrust trust = CheckOne(root_.DER());
    EXPECT_EQ(trust.Trusted, c.trusted) << c.name;
    EXPECT_EQ(trust.Purposes, c.purposes) << c.name;
    EXPECT_EQ(trust.Err ? trust.Err->message() : "", c.error) << c.name;
  }

  // A property file holding 65537 bytes for the usage cannot be read.
  std::ofstream(StoreDir() / (thumbprint + ".properties"))
      << "9 " << std::string(87384, 'A') << "\n";
  EXPECT_EQ(Lookup()(root_.DER()).error().message(),
            "the root's purpose restriction could not be read");
}

TEST_F(TrustAnchorTest, OnlyTheExactBytesCount) {
  TrustResult installed;
  ASSERT_TRUE(InstallTrustAnchor(kCA, root_.PEM(), installed, options_).has_value());
  // Same subject and key, another serial: other bytes.
  corvane::testing::Cert twin = corvane::testing::MakeCert(
      {.subject = {{"CN", "Corvane Test Root"}}, .is_ca = true, .key = root_.key()});
  // A look-up by subject or by key would find the installed root here.
  EXPECT_FALSE(Lookup()(twin.DER())->found);
  EXPECT_FALSE(CheckOne(twin.DER()).Trusted);
}

TEST_F(TrustAnchorTest, CheckerKeepsOrderAndLookupErrors) {
  WindowsRootChecker checker;
  // The stub decides by length: one byte fails, two are found without a restriction, three are
  // absent. The inputs are no certificates, so the checker must hand them on unparsed.
  checker.Lookup = [](std::span<const uint8_t> der) -> base::Result<RootStoreEntry> {
    if (der.size() == 1) return base::Fail("store unavailable");
    return RootStoreEntry{.found = der.size() == 2};
  };
  auto all = checker.Check({{1}, {1, 2}, {1, 2, 3}});
  ASSERT_EQ(all.size(), 3u);
  EXPECT_EQ(all[0][0].Err->message(), "store unavailable");
  EXPECT_FALSE(all[0][0].Trusted);
  EXPECT_TRUE(all[1][0].Trusted);
  EXPECT_THAT(all[1][0].Purposes, IsEmpty());
  EXPECT_FALSE(all[2][0].Trusted);
  // Absence is an ordinary answer: not trusted, and no error, unlike the first root.
  EXPECT_FALSE(all[2][0].Err.has_value());
}

TEST(TLSUsageTest, EncodesServerThenClientAuthentication) {
  // The encoding has server before client; the names read back are sorted, which puts
  // "client-auth" first.
  EXPECT_EQ(std::vector<uint8_t>(tlsUsageDER.begin(), tlsUsageDER.end()),
            Usage({"1.3.6.1.5.5.7.3.1", "1.3.6.1.5.5.7.3.2"}));
  EXPECT_THAT(PurposesFromUsageProperty(tlsUsageDER).value(),
              ElementsAre("client-auth", "server-auth"));
}

}  // namespace
}  // namespace corvane::privateca
