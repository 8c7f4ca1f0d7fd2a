/*
 * Exercises the reading, the refresh, the heartbeat decision and the digest against a certificate
 * store in a temporary directory and a clock the tests advance. Tests place an offer with
 * BindOffer, or with Offer and Probe, and then call Read, Heartbeat or refreshPrivateCATrust.
 * State of the agent is touched directly only under its mutex, in a scope that ends before the
 * next call that locks it. The last test also runs the openssl program of the host.
 */
#include "agent/provisioning/private_ca_trust.h"

#include <fmt/format.h>
#include <gmock/gmock.h>
#include <gtest/gtest.h>


#include "agent/provisioning/private_ca_test_util.h"
#include "base/strings.h"
#include "platform/cert_store.h"
#include "privateca/trust_anchor.h"
#include "testing/pki.h"

namespace corvane::agent {
namespace {

using ::testing::ElementsAre;
using ::testing::IsEmpty;
using ::testing::SizeIs;

// Must match the fallback text in readPrivateCATrust word for word.
constexpr std::string_view kNotInStore = "the root certificate is not in the LocalMachine Root store";

// The CA id number `i` (a UUID).
std::string CAID(size_t i) { return fmt::format("00000000-0000-4000-8000-{:012d}", i); }

class PrivateCATrustTest : public testing::PrivateCAFixture {
 protected:
  // `n` copies of the fake's record under ids 0..n-1, the last `unparsable` with a root that is no
  // certificate.
  std::vector<privateca::CA> Copies(size_t n, size_t unparsable = 0) {
    std::vector<privateca::CA> out;
    const privateca::CA record = Record(ca_);
    for (size_t i = 0; i < n; i++) {
      privateca::CA copy = record;
      // The zero-padded number makes ID order equal to index order, so the unparsable copies are
      // still last after the reading has sorted the CAs.
      copy.ID = CAID(i);
      // With n = 40 and unparsable = 8 this hits indexes 32 to 39. unparsable must not exceed n,
      // or the unsigned subtraction wraps.
      if (i >= n - unparsable) copy.RootPEM = "not a certificate";
      out.push_back(copy);
    }
    return out;
  }
  // Opens the directory that SetUp gave the agent as its store root, so what a test adds or
  // deletes here is what the default checker sees.
  platform::CertStore RootStore() {
    return platform::CertStore::Open(platform::CertStoreLocation::kLocalMachine, "Root",
                                     platform::CertStore::Access::kWrite, {.root = StoreRoot()})
        .value();
  }
  PrivateCATrustReading Read() { return readPrivateCATrust(*agent_, agent_->Config(), clock_.Now()); }
  PrivateCATrustForHeartbeat Heartbeat() {
    return privateCATrustForHeartbeat(*agent_, agent_->Config(), clock_.Now());
  }
  // Plays the part of a delivered heartbeat. Heartbeat itself never updates the sent record, so
  // without this call the next one is due again.
  void NoteSent(const PrivateCATrustForHeartbeat& beat) {
    std::lock_guard lock(agent_->mu);
    notePrivateCATrustSentLocked(*agent_, beat.digest, clock_.Now());
  }
};

TEST_F(PrivateCATrustTest, AtMostThirtyTwoRootsPerReading) {
  // Completeness turns on usable roots, not on the number of CAs: 34 CAs with one unparsable still
  // hold 33 usable roots and hit the cap, while three unparsable ones give no items and a complete
  // reading.
  struct Case {
    std::string name;
    size_t cas;
    size_t unparsable;
    size_t want_items;
    bool want_complete;
  } cases[] = {
      {"40 usable roots", 40, 0, 32, false},
      {"32 usable and 8 unparsable", 40, 8, 32, true},
      {"33 usable, the last unparsable", 34, 1, 32, false},
      {"32 usable", 32, 0, 32, true},
      {"only unparsable", 3, 3, 0, true},
  };
  for (const Case& c : cases) {
    SCOPED_TRACE(c.name);
    BindOffer(Copies(c.cas, c.unparsable));
    PrivateCATrustReading reading = Read();
    EXPECT_TRUE(reading.available);
    EXPECT_THAT(reading.items, SizeIs(c.want_items));
    EXPECT_EQ(reading.complete, c.want_complete);
  }
}

TEST_F(PrivateCATrustTest, EachRootIsReadFromTheMachineRootStore) {
  const privateca::CA record = Record(ca_);
  const std::vector<uint8_t> der = ca_.root().DER();
  // A DER SEQUENCE (tag 0x30) holding a single key purpose OID, the form in which an enhanced key
  // usage list is encoded.
  const std::vector<uint8_t> code_signing =
      corvane::testing::DERElement(0x30, corvane::testing::DEROID("1.3.6.1.5.5.7.3.3"));
  const std::vector<uint8_t> server_auth =
      corvane::testing::DERElement(0x30, corvane::testing::DEROID("1.3.6.1.5.5.7.3.1"));
  struct Case {
    std::string name;
    std::optional<std::vector<uint8_t>> stored;  // nothing: absent
    bool want_trusted;
    std::vector<std::string> want_purposes;
    std::string want_error;
  } cases[] = {
      {"present without restriction", std::vector<uint8_t>{}, true, {}, ""},
      {"absent", std::nullopt, false, {}, std::string(kNotInStore)},
      {"restricted to code signing", code_signing, false, {},
       "the root is in the LocalMachine Root store but restricted to purposes other than TLS"},
      {"restricted to server authentication", server_auth, true, {"server-auth"}, ""},
  };
  BindOffer({record});
  for (const Case& c : cases) {
    SCOPED_TRACE(c.name);
    platform::CertStore store = RootStore();
    auto listed = store.Thumbprints();
    ASSERT_TRUE(listed.has_value());
    // The store outlives a row, so the root left by the previous one has to go before this row
    // sets up its own.
    for (const std::string& thumbprint : *listed) ASSERT_TRUE(store.Delete(thumbprint));
    if (c.stored) {
      platform::CertProperties properties;
      // An empty vector means the root is stored without the property, which is different from
      // nullopt, where it is not stored at all.
      if (!c.stored->empty()) properties[platform::kEnhancedKeyUsageProperty] = *c.stored;
      ASSERT_TRUE(store.Add(der, properties));
    }
    PrivateCATrustReading reading = Read();
    ASSERT_THAT(reading.items, SizeIs(1));
    const cloud::PrivateCATrust& item = reading.items[0];
    EXPECT_EQ(item.CAID, base::ToLowerASCII(record.ID));
    EXPECT_EQ(item.RootFingerprintSHA256, privateca::Fingerprint(*record.Root()));
    // The reading cuts its time to whole seconds, so this equality relies on the test clock
    // standing on one.
    EXPECT_EQ(item.CheckedAt, clock_.Now());
    ASSERT_TRUE(item.Stores.has_value());
    ASSERT_THAT(*item.Stores, SizeIs(1));
    EXPECT_EQ((*item.Stores)[0].Store, "windows-root");
    EXPECT_EQ((*item.Stores)[0].Trusted, c.want_trusted);
    EXPECT_EQ((*item.Stores)[0].Purposes, c.want_purposes);
    // The code signing text is not one of the reading's own fallbacks; it arrives as the store's
    // error and is passed through.
    EXPECT_EQ(item.Error, c.want_error);
  }
}

// A checker of another kind: no store at all, several stores, long errors.
class ScriptedChecker final : public privateca::TrustChecker {
 public:
  explicit ScriptedChecker(std::vector<privateca::StoreTrust> stores) : stores_(std::move(stores)) {}
  // Returns one entry per root, as the reading pairs results with roots by index; each root gets
  // the same scripted stores.
  std::vector<std::vector<privateca::StoreTrust>> Check(
      const std::vector<std::vector<uint8_t>>& roots) const override {
    return std::vector<std::vector<privateca::StoreTrust>>(roots.size(), stores_);
  }

 private:
  std::vector<privateca::StoreTrust> stores_;
};

TEST_F(PrivateCATrustTest, ItemsFromAnyChecker) {
  using privateca::StoreTrust;
  // With six stores the list is cut to four, and the trusted second one suffices to leave the
  // error empty although the first does not trust the root. A store that is trusted but has an
  // error must come out untrusted.
  struct Case {
    std::string name;
    std::vector<StoreTrust> stores;
    size_t want_stores;
    bool want_first_trusted;
    std::string want_error;
  } cases[] = {
      {"no store", {}, 0, false, "no system trust bundle was found on this host"},
      {"six stores, the second trusted",
       {{.Store = "a"}, {.Store = "b", .Trusted = true}, {.Store = "c"}, {.Store = "d"},
        {.Store = "e"}, {.Store = "f"}},
       4, false, ""},
      {"trusted with an error", {{.Store = "a", .Trusted = true, .Err = base::Error("bad")}}, 1,
       false, "bad"},
      {"error cut to 512 bytes", {{.Store = "a", .Err = base::Error(std::string(600, 'e'))}}, 1,
       false, std::string(512, 'e')},
  };
  BindOffer({Record(ca_)});
  for (const Case& c : cases) {
    SCOPED_TRACE(c.name);
    {
      // The lock has to end with this block, because Read takes the same mutex. The checker set
      // here replaces the default until the next row sets another.
      std::lock_guard lock(agent_->mu);
      agent_->privateCA.trust.checker = std::make_shared<ScriptedChecker>(c.stores);
    }
    PrivateCATrustReading reading = Read();
    ASSERT_THAT(reading.items, SizeIs(1));
    ASSERT_THAT(*reading.items[0].Stores, SizeIs(c.want_stores));
    // The row without stores has no first element to look at.
    if (c.want_stores > 0) {
      EXPECT_EQ((*reading.items[0].Stores)[0].Trusted, c.want_first_trusted);
    }
    EXPECT_EQ(reading.items[0].Error, c.want_error);
  }
}

TEST_F(PrivateCATrustTest, ActiveAndRetiringRootsComeFirstByLowerCaseID) {
  std::vector<privateca::CA> cas = Copies(4);
  // Upper and lower case are mixed on purpose: compared byte by byte, "C" would sort before "b",
  // while the lower-case comparison puts b first.
  cas[0].ID = "D0000000-0000-4000-8000-000000000000";
  cas[0].Status = "disabled";
  cas[1].ID = "C0000000-0000-4000-8000-000000000000";
  cas[2].ID = "b0000000-0000-4000-8000-000000000000";
  cas[2].Status = "retiring";
  cas[3].ID = "A0000000-0000-4000-8000-000000000000";
  cas[3].Status = "expired";
  BindOffer(cas);
  std::vector<std::string> ids;
  for (const cloud::PrivateCATrust& item : Read().items) ids.push_back(item.CAID.substr(0, 1));
  // The retiring b and the unchanged c form the first group, the expired a and the disabled d the
  // second; each group is ordered by ID.
  EXPECT_THAT(ids, ElementsAre("b", "c", "a", "d"));
}

TEST_F(PrivateCATrustTest, NoReadingWithoutAUsableOffer) {
  PrivateCATrustReading unbound = Read();
  EXPECT_FALSE(unbound.available);
  EXPECT_THAT(unbound.items, IsEmpty());
  // Without an offer the heartbeat returns its default value before it loads the sent record.
  EXPECT_EQ(Heartbeat().send, false);

  BindOffer({Record(ca_)});
  {
    std::lock_guard lock(agent_->mu);
    // The binding stays intact, so the status alone must be enough to stop the reading.
    agent_->privateCA.cache.Status = "forbidden";
  }
  EXPECT_FALSE(Read().available);
}

TEST_F(PrivateCATrustTest, TheHeartbeatSendsOnChangeDailyAndAfterAnImplausibleRecord) {
  BindOffer({Record(ca_)});
  PrivateCATrustForHeartbeat first = Heartbeat();
  EXPECT_TRUE(first.send) << "no record yet";
  EXPECT_TRUE(first.complete);
  EXPECT_EQ(first.digest.size(), 64u);
  ASSERT_THAT(first.items, SizeIs(1));
  NoteSent(first);
  auto file = agent_->Files->Read(kPrivateCATrustFile, kMaxPrivateCATrustRecordBytes);
  ASSERT_TRUE(file.has_value());
  // Compares the whole file, so the field order, the compact form and the time format are all
  // fixed by this check.
  EXPECT_EQ(*file, R"({"schema":1,"digest":")" + first.digest +
                       R"(","sent_at":"2026-03-02T10:00:00Z"})");

  clock_.Advance(base::kMinute);
  PrivateCATrustForHeartbeat second = Heartbeat();
  // The clock has moved by a minute and CheckedAt with it; the digest must not notice.
  EXPECT_EQ(second.digest, first.digest) << "only the time differs";
  EXPECT_FALSE(second.send);

  // The root lands in the store: the reading changed.
  privateca::TrustResult installed;
  // Installs into the same store root that the agent's checker reads, so the next reading finds
  // the root trusted.
  ASSERT_TRUE(privateca::InstallTrustAnchor(ca_.options().id, ca_.root().PEM(), installed,
                                            {.root = StoreRoot()}));
  PrivateCATrustForHeartbeat changed = Heartbeat();
  EXPECT_NE(changed.digest, first.digest);
  EXPECT_TRUE(changed.send);
  NoteSent(changed);

  // The age counts from NoteSent(changed): 23 h is still too young, and the further hour reaches
  // exactly 24 h, which is already due. The heartbeat in between does not restart the count.
  clock_.Advance(base::kHour * 23);
  EXPECT_FALSE(Heartbeat().send);
  clock_.Advance(base::kHour);
  EXPECT_TRUE(Heartbeat().send) << "24 h after the last sending";
}

TEST_F(PrivateCATrustTest, TheSentRecordIsReadOncePerRun) {
  BindOffer({Record(ca_)});
  // The digest does not depend on the time or the record, so it can be written into the rows as
  // the one a later heartbeat will compute. This call also marks the record as loaded.
  const std::string digest = Heartbeat().digest;
  // Two hours is past the one hour by which a record may lie ahead of the clock.
  const std::string ahead = clock_.Now().Add(base::kHour * 2).FormatSeconds();
  const std::string recent = clock_.Now().Add(-base::kMinute).FormatSeconds();
  struct Case {
    std::string name;
    std::string content;
    bool want_send;
    std::string want_warning;
  } cases[] = {
      {"sent a minute ago", fmt::format(R"({{"schema":1,"digest":"{}","sent_at":"{}"}})", digest,
                                        recent),
       false, ""},
      {"sent two hours ahead", fmt::format(R"({{"schema":1,"digest":"{}","sent_at":"{}"}})",
                                           digest, ahead),
       true, ""},
      {"another digest", fmt::format(R"({{"schema":1,"digest":"{}","sent_at":"{}"}})",
                                     std::string(64, '0'), recent),
       true, ""},
      {"schema 2", fmt::format(R"({{"schema":2,"digest":"{}","sent_at":"{}"}})", digest, recent),
       true, "Private CA trust status record is invalid; the status is sent again"},
      {"unknown key", fmt::format(R"({{"schema":1,"digest":"{}","sent_at":"{}","x":1}})", digest,
                                  recent),
       true, "Private CA trust status record is invalid; the status is sent again"},
      {"over 4 KiB", std::string(5000, ' '), true,
       "Private CA trust status record is unreadable; the status is sent again"},
  };
  for (const Case& c : cases) {
    SCOPED_TRACE(c.name);
    ASSERT_TRUE(agent_->Files->Write(kPrivateCATrustFile, c.content));
    {
      std::lock_guard lock(agent_->mu);
      // Stands for a new run: without the reset the file written above would not be read.
      agent_->privateCA.trust.sentLoaded = false;
    }
    // The log keeps the warnings of earlier rows, and two rows expect the same text, so only the
    // increase is checked.
    const size_t warned = c.want_warning.empty() ? 0 : log_->With(c.want_warning).size();
    EXPECT_EQ(Heartbeat().send, c.want_send);
    if (!c.want_warning.empty()) {
      EXPECT_EQ(log_->With(c.want_warning).size(), warned + 1);
    }
    // Loaded once: a changed file is not read again in this run.
    ASSERT_TRUE(agent_->Files->Remove(kPrivateCATrustFile));
    // The first row is the telling one: reading again would find no file, leave an empty record
    // and turn its false into true.
    EXPECT_EQ(Heartbeat().send, c.want_send);
  }
}

TEST_F(PrivateCATrustTest, TheDigestDependsOnTheBindingNotTheTime) {
  cloud::PrivateCATrust item{.CAID = "a", .RootFingerprintSHA256 = "b",
                             .Stores = std::vector<cloud::PrivateCATrustStore>{},
                             .CheckedAt = clock_.Now()};
  cloud::PrivateCATrust later = item;
  later.CheckedAt = clock_.Now().Add(base::kHour);
  EXPECT_EQ(privateCATrustDigest("x", {item}), privateCATrustDigest("x", {later}));
  EXPECT_NE(privateCATrustDigest("x", {item}), privateCATrustDigest("y", {item}));
  // later now differs in time and error; as the time was just shown not to count, the error must
  // make the difference.
  later.Error = "e";
  EXPECT_NE(privateCATrustDigest("x", {item}), privateCATrustDigest("x", {later}));
}

TEST_F(PrivateCATrustTest, TheViewShowsAReadingOnlyWhileItsBindingMatches) {
  Offer({&ca_});
  Probe();
  // Nothing has been read yet, so this call reads in spite of the max_age.
  refreshPrivateCATrust(*agent_, agent_->Config(), base::kMinute);
  PrivateCAStatus view = View();
  ASSERT_THAT(view.Trust, SizeIs(1));
  EXPECT_EQ(view.Trust[0].Error, kNotInStore);

  // A fresh reading is kept for a minute, even though the store changed.
  privateca::TrustResult installed;
  ASSERT_TRUE(privateca::InstallTrustAnchor(ca_.options().id, ca_.root().PEM(), installed,
                                            {.root = StoreRoot()}));
  // Two steps of 30 s: at the first the kept reading is younger than a minute and stays, at the
  // second it is exactly a minute old and is replaced.
  clock_.Advance(base::kSecond * 30);
  refreshPrivateCATrust(*agent_, agent_->Config(), base::kMinute);
  EXPECT_EQ(View().Trust[0].Error, kNotInStore);
  clock_.Advance(base::kSecond * 30);
  refreshPrivateCATrust(*agent_, agent_->Config(), base::kMinute);
  ASSERT_THAT(View().Trust, SizeIs(1));
  EXPECT_TRUE((*View().Trust[0].Stores)[0].Trusted);

  // Another connection: the new cache's view does not show the old reading.
  ChangeKey("crv_9999999999.otherKEYother");
  Probe();
  EXPECT_EQ(View().Status, "available");
  EXPECT_THAT(View().Trust, IsEmpty());
  // The clock has not moved since the last reading, so only the changed binding can cause a new
  // one.
  refreshPrivateCATrust(*agent_, agent_->Config(), base::kMinute);
  EXPECT_THAT(View().Trust, SizeIs(1)) << "the binding changed, so the reading is not fresh";

  // No usable offer: the kept reading is dropped.
  platform_.Answer("GET", std::string(kListPath), {.status = 404});
  clock_.Advance(base::kSecond * 10);
  Probe(true);
  // A max_age of zero skips the freshness test; the reading then finds no usable offer and the
  // kept items are cleared.
  refreshPrivateCATrust(*agent_, agent_->Config(), base::kSecond * 0);
  // Held until the test ends, so no call that locks the agent may follow.
  std::lock_guard lock(agent_->mu);
  EXPECT_THAT(agent_->privateCA.trust.last, IsEmpty());
}

// The root installed with the trust anchor operation is the one openssl reads from the store's
// DER file, with the fingerprint the reading reports.
TEST_F(PrivateCATrustTest, OpenSSLReadsTheInstalledRootWithTheItemsFingerprint) {
  BindOffer({Record(ca_)});
  privateca::TrustResult installed;
  ASSERT_TRUE(privateca::InstallTrustAnchor(ca_.options().id, ca_.root().PEM(), installed,
                                            {.root = StoreRoot()}));
  PrivateCATrustReading reading = Read();
  ASSERT_THAT(reading.items, SizeIs(1));
  EXPECT_TRUE((*reading.items[0].Stores)[0].Trusted);
  // The purposes are in alphabetical order because the reading sorts them.
  EXPECT_EQ((*reading.items[0].Stores)[0].Purposes,
            (std::vector<std::string>{"client-auth", "server-auth"}));

  auto thumbprints = RootStore().Thumbprints();
  ASSERT_TRUE(thumbprints.has_value());
  // The test's store starts empty, so the single entry must be the root installed above.
  ASSERT_THAT(*thumbprints, SizeIs(1));
  // The thumbprint only names the file. The compared value is the SHA-256 that openssl computes
  // itself, which makes it an independent check of the reported fingerprint.
  EXPECT_EQ(OpenSSLFingerprint((*thumbprints)[0]), reading.items[0].RootFingerprintSHA256);
}

}  // namespace
}  // namespace corvane::agent
