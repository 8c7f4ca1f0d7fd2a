// Order reset, the drop of superseded generations and the files a state owns: every operation
// leaves exactly the keys and chain files that RetainedFiles of the resulting state names.
#include <gmock/gmock.h>
#include <gtest/gtest.h>

#include <filesystem>
#include <set>
#include <string>
#include <vector>

#include "acmeengine/engine.h"
#include "acmeengine/engine_test_util.h"
#include "acmeengine/issue_test_util.h"
#include "testing/fake_acme.h"

namespace corvane::acmeengine {
namespace {

using ::testing::ElementsAre;
using ::testing::IsEmpty;
using testing::kGeneration;
using testing::kPolicyHash;
using testing::kRunID;

// Strings at namespace scope are initialised in the order they are defined, so this one has to
// stay above kOldKey and kOldFile, which are built from it.
const std::string kOldGeneration = "fedcba9876543210fedcba9876543210";
const std::string kKey = "certificate:web:" + kGeneration;
const std::string kOldKey = "certificate:web:" + kOldGeneration;
const std::string kFile = "cert-web-" + kGeneration + ".pem";
const std::string kOldFile = "cert-web-" + kOldGeneration + ".pem";
// Lacks the certificate key prefix, so RetainedFiles does not list it and ResetOrder does not
// remove it.
const std::string kJKSKey = "jks:web-store:web";

// The thumbprint serves as a label that tells which generation a state's facts came from.
certificates::Facts FactsOf(std::string thumbprint) {
  certificates::Facts f;
  f.Thumbprint = std::move(thumbprint);
  return f;
}

// The superseded generation kOldGeneration.
IssuedRecord Previous() {
  // "OLD" and order/0 mark this record, against "CURRENT" and order/1 in InPhase, so a restored
  // state shows its origin in its values.
  return IssuedRecord{.Generation = kOldGeneration,
                      .KeyRef = kOldKey,
                      .CSR = {1, 2},
                      .OrderURL = "https://acme.example.test/order/0",
                      .CertificateFile = kOldFile,
                      .Facts = FactsOf("OLD"),
                      .NextRenewal = base::Time::Date(2026, 2, 1),
                      .PrivateCA = std::nullopt};
}

// A state of `phase` that Load accepts, for the ACME certificate "web", generation kGeneration.
State InPhase(std::string_view phase, std::optional<IssuedRecord> previous = std::nullopt) {
  State s{.ID = "web", .RunID = kRunID, .Phase = std::string(phase)};
  s.PolicyHash = kPolicyHash;
  s.Previous = std::move(previous);
  // A configured state stops here, with no generation, key or certificate, but it keeps the policy
  // hash and any previous record passed in.
  if (phase == kPhaseConfigured) return s;
  s.Generation = kGeneration;
  s.CSR = {3};
  s.KeyRef = kKey;
  // Leftovers of a troubled attempt, set on purpose: without them a reset that forgot to clear the
  // retry members would go unnoticed.
  s.Attempts = 3;
  s.Error = "ACME validating failed: a network request failed or timed out";
  s.NextAttempt = base::Time::Date(2026, 3, 4, 6);
  s.AttemptPrepared = true;
  s.PreviousThumbprint = "OLDER";
  // These two phases are left without an order URL, since Load accepts them that way. The other
  // phases used here get one.
  if (phase != kPhaseUncertain && phase != kPhaseCreatingOrder) {
    s.OrderURL = "https://acme.example.test/order/1";
  }
  // Only phases that have a certificate get file, facts and renewal time. A state in "validating"
  // therefore names no chain file of its own, which is why the tables expect just kOldFile for a
  // renewal in flight.
  if (phase == kPhaseIssued || phase == kPhaseRevoking || phase == kPhaseRevoked) {
    s.CertificateFile = kFile;
    s.Facts = FactsOf("CURRENT");
    s.NextRenewal = base::Time::Date(2026, 6, 1);
  }
  return s;
}

// A private CA state in phase "requesting".
State Requesting() {
  State s = InPhase(kPhaseRequesting);
  s.Issuer = std::string(kIssuerPrivateCA);
  // InPhase has set an ACME order URL, and Load refuses a Private CA state that has one.
  s.OrderURL.clear();
  s.PrivateCA = PrivateCAState{.CAID = "5a7c3e1f-2b4d-4e6f-8a9b-0c1d2e3f4a5b"};
  return s;
}

// Materialize sets up the store to match a state, Existing reads back which of the known keys and
// files are there, and ExpectOwnsExactly compares that with RetainedFiles. A forgotten leftover
// and a wrongly removed item both fail the comparison.
class SupersededTest : public testing::EngineFixture {
 protected:
  // Writes the state and creates every key and chain file it names.
  void Materialize(const State& s) {
    WriteState(s);
    for (const std::string& ref : {s.KeyRef, s.Previous ? s.Previous->KeyRef : ""}) {
      // Keys from outside are not created, as the engine does not own them. An empty reference,
      // from a state without a key or a previous record, is skipped by the same test.
      if (ref.starts_with(kCertificateKeyPrefix)) PutSecret(ref, "key");
    }
    for (const std::string& file :
         {s.CertificateFile, s.Previous ? s.Previous->CertificateFile : std::string()}) {
      if (!file.empty()) {
        ASSERT_TRUE(files_->Write(file, "chain").has_value());
      }
    }
  }
  // The keys and chain files of both generations that still exist.
  OwnedFiles Existing() {
    // Probes the fixed names of the two generations, the current one first. The tables list their
    // expected contents in that order because the vectors are compared element by element.
    OwnedFiles out;
    for (const std::string& ref : {kKey, kOldKey}) {
      if (SecretExists(ref)) out.KeyRefs.push_back(ref);
    }
    for (const std::string& file : {kFile, kOldFile}) {
      if (FileExists(file)) out.Files.push_back(file);
    }
    return out;
  }
  // Makes the comparison independent of order: RetainedFiles lists the state's own items before
  // those of its previous record, while Existing follows the fixed order of names.
  static std::set<std::string> Set(const std::vector<std::string>& v) {
    return {v.begin(), v.end()};
  }
  void ExpectOwnsExactly(const State& s) {
    const OwnedFiles want = s.RetainedFiles();
    const OwnedFiles got = Existing();
    EXPECT_EQ(Set(got.KeyRefs), Set(want.KeyRefs));
    EXPECT_EQ(Set(got.Files), Set(want.Files));
  }
  std::string Error(const Outcome& o) { return o.status ? "" : o.status.error().message(); }
};

// RetainedFiles depends on the state alone, so nothing is written to the store here. A key or file
// shared by both generations must be listed once, and an outside key must be left out without
// hiding the other generation's key.
TEST_F(SupersededTest, RetainedFiles) {
  State jks = InPhase(kPhaseIssued, Previous());
  jks.KeyRef = kJKSKey;
  State sharedKey = InPhase(kPhaseIssued, Previous());
  sharedKey.Previous->KeyRef = kKey;
  State sharedFile = InPhase(kPhaseIssued, Previous());
  sharedFile.Previous->CertificateFile = kFile;
  State jksPrevious = InPhase(kPhaseIssued, Previous());
  jksPrevious.Previous->KeyRef = kJKSKey;
  const struct {
    std::string name;
    State state;
    OwnedFiles want;
  } cases[] = {
      {"configured", InPhase(kPhaseConfigured), {}},
      {"issued", InPhase(kPhaseIssued), {{kKey}, {kFile}}},
      {"issued with superseded",
       InPhase(kPhaseIssued, Previous()),
       {{kKey, kOldKey}, {kFile, kOldFile}}},
      {"outside key and superseded", jks, {{kOldKey}, {kFile, kOldFile}}},
      {"superseded outside key", jksPrevious, {{kKey}, {kFile, kOldFile}}},
      {"shared key", sharedKey, {{kKey}, {kFile, kOldFile}}},
      {"shared file", sharedFile, {{kKey, kOldKey}, {kFile}}},
      {"renewal in flight", InPhase(kPhaseValidating, Previous()), {{kKey, kOldKey}, {kOldFile}}},
      {"revoked", InPhase(kPhaseRevoked), {{kKey}, {kFile}}},
  };
  for (const auto& c : cases) {
    SCOPED_TRACE(c.name);
    EXPECT_EQ(c.state.RetainedFiles(), c.want);
  }
}

// The attempt under kGeneration is abandoned and the superseded generation becomes the current
// issued one. The run identifier, policy hash and previous thumbprint come from the abandoned
// state, the rest of the certificate data from the record, and the retry members fall back to
// their defaults.
TEST_F(SupersededTest, ResetOrderRestoresTheSupersededGeneration) {
  State s = InPhase(kPhaseValidating, Previous());
  Materialize(s);
  Outcome out = engine_->ResetOrder("web");
  ASSERT_EQ(Error(out), "");
  // Comparing the whole state, rather than chosen members, also catches something carried over by
  // mistake, such as the old error text. UpdatedAt is the time at which the reset was saved.
  const State want{.ID = "web",
                   .RunID = kRunID,
                   .AttemptPrepared = false,
                   .Generation = kOldGeneration,
                   .PolicyHash = kPolicyHash,
                   .Phase = std::string(kPhaseIssued),
                   .OrderURL = "https://acme.example.test/order/0",
                   .CSR = {1, 2},
                   .KeyRef = kOldKey,
                   .CertificateFile = kOldFile,
                   .Facts = FactsOf("OLD"),
                   .PreviousThumbprint = "OLDER",
                   .NextRenewal = base::Time::Date(2026, 2, 1),
                   .UpdatedAt = clock_.Now()};
  EXPECT_EQ(out.state, want);
  // Reads the file back to show that the returned state and the saved one agree.
  auto loaded = engine_->Load("web");
  ASSERT_TRUE(loaded.has_value());
  EXPECT_EQ(*loaded, want);
  // The abandoned attempt's key is gone; the restored generation keeps its own.
  EXPECT_EQ(Existing(), (OwnedFiles{{kOldKey}, {kOldFile}}));
  ExpectOwnsExactly(out.state);
}

TEST_F(SupersededTest, ResetOrder) {
  State sharedKey = InPhase(kPhaseValidating, Previous());
  // The abandoned key is now also the key of the restored generation, so the reset must leave it
  // in place although the attempt that used it is dropped.
  sharedKey.Previous->KeyRef = kKey;
  State jks = InPhase(kPhaseFinalizing);
  jks.KeyRef = kJKSKey;
  State privateCAWithPrevious = Requesting();
  privateCAWithPrevious.Previous = Previous();
  // The record's members move into the current state on a reset. An order URL left here would give
  // a Private CA state that Load refuses.
  privateCAWithPrevious.Previous->OrderURL.clear();
  // The CA ID differs from the one in Requesting, so the check further down can tell that the
  // block was restored from the record and not kept from the abandoned request.
  privateCAWithPrevious.Previous->PrivateCA =
      PrivateCAState{.CAID = "0b1c2d3e-4f50-4a6b-8c7d-9e0f1a2b3c4d", .CALabel = "Old CA"};
  const std::string kRefused =
      "only an in-progress, uncertain or failed certificate order can be reset";
  const struct {
    std::string name;
    State state;
    // One column serves both outcomes: a row whose value equals kRefused expects an error and an
    // unchanged state file.
    std::string phase;  // after the reset, or the error
    OwnedFiles left;
  } cases[] = {
      {"creating-order", InPhase(kPhaseCreatingOrder), "configured", {}},
      {"order-known", InPhase(kPhaseOrderKnown, Previous()), "issued", {{kOldKey}, {kOldFile}}},
      {"validating sharing its key", sharedKey, "issued", {{kKey}, {kOldFile}}},
      {"finalizing with an outside key", jks, "configured", {}},
      {"uncertain", InPhase(kPhaseUncertain, Previous()), "issued", {{kOldKey}, {kOldFile}}},
      {"failed", InPhase(kPhaseFailed), "configured", {}},
      {"private CA requesting", Requesting(), "configured", {}},
      {"private CA renewal", privateCAWithPrevious, "issued", {{kOldKey}, {kOldFile}}},
      {"issued", InPhase(kPhaseIssued, Previous()), kRefused, {{kKey, kOldKey}, {kFile, kOldFile}}},
      {"revoking", InPhase(kPhaseRevoking), kRefused, {{kKey}, {kFile}}},
      {"revoked", InPhase(kPhaseRevoked), kRefused, {{kKey}, {kFile}}},
      {"configured", InPhase(kPhaseConfigured), kRefused, {}},
  };
  for (const auto& c : cases) {
    SCOPED_TRACE(c.name);
    // The cases share one store, so both generations are cleared before each. Removing something
    // that does not exist has to succeed, since the first case starts with nothing there.
    for (const std::string& ref : {kKey, kOldKey}) ASSERT_TRUE(secrets_->Remove(ref));
    for (const std::string& file : {kFile, kOldFile}) ASSERT_TRUE(files_->Remove(file));
    Materialize(c.state);
    const std::string before = FileText("order-web.json");
    Outcome out = engine_->ResetOrder("web");
    // Checked ahead of the branch, so a refused reset is held to it as well and must not have
    // removed a key or file.
    EXPECT_EQ(Existing(), c.left);
    if (c.phase == kRefused) {
      EXPECT_EQ(Error(out), kRefused);
      // The loaded state comes back along with the error, without a new UpdatedAt, because nothing
      // was saved.
      EXPECT_EQ(out.state, c.state);
      EXPECT_EQ(FileText("order-web.json"), before);
      continue;
    }
    ASSERT_EQ(Error(out), "");
    EXPECT_EQ(out.state.Phase, c.phase);
    EXPECT_EQ(out.state.Issuer, c.state.Issuer);
    // The run identifier outlives the reset in both branches, with or without a generation to
    // restore.
    EXPECT_EQ(out.state.RunID, kRunID);
    EXPECT_FALSE(out.state.AttemptPrepared);
    EXPECT_EQ(out.state.Attempts, 0);
    EXPECT_EQ(out.state.Error, "");
    EXPECT_TRUE(out.state.NextAttempt.IsZero());
    EXPECT_FALSE(out.state.Previous.has_value());
    if (c.phase == kPhaseIssued) {
      EXPECT_EQ(out.state.Generation, kOldGeneration);
      EXPECT_EQ(out.state.PrivateCA, c.state.Previous->PrivateCA);
    } else {
      // With nothing to restore, only the ID, run identifier and issuer survive. The policy hash
      // and previous thumbprint, which a restoring reset keeps, are gone here.
      EXPECT_EQ(out.state, (State{.ID = "web",
                                  .RunID = kRunID,
                                  .Phase = "configured",
                                  .Issuer = c.state.Issuer,
                                  .UpdatedAt = clock_.Now()}));
    }
    auto loaded = engine_->Load("web");
    ASSERT_TRUE(loaded.has_value()) << loaded.error().message();
    EXPECT_EQ(*loaded, out.state);
    ExpectOwnsExactly(out.state);
  }
}

// Dropping a superseded generation needs an issued state that has a previous record. Items the two
// generations share must survive: with the same chain file only the old key goes, with the same
// key only the old file. A renewal in flight keeps its record, because ResetOrder would restore
// from it.
TEST_F(SupersededTest, DiscardSuperseded) {
  State sharedFile = InPhase(kPhaseIssued, Previous());
  sharedFile.Previous->CertificateFile = kFile;
  State sharedKey = InPhase(kPhaseIssued, Previous());
  sharedKey.Previous->KeyRef = kKey;
  State outsideKey = InPhase(kPhaseIssued, Previous());
  outsideKey.Previous->KeyRef = kJKSKey;
  const struct {
    std::string name;
    State state;
    bool removed;
    OwnedFiles left;
  } cases[] = {
      {"superseded generation", InPhase(kPhaseIssued, Previous()), true, {{kKey}, {kFile}}},
      {"same chain file", sharedFile, true, {{kKey}, {kFile}}},
      {"same key", sharedKey, true, {{kKey}, {kFile}}},
      {"outside key", outsideKey, true, {{kKey}, {kFile}}},
      {"nothing superseded", InPhase(kPhaseIssued), false, {{kKey}, {kFile}}},
      {"renewal in flight",
       InPhase(kPhaseValidating, Previous()),
       false,
       {{kKey, kOldKey}, {kOldFile}}},
      {"revoked", InPhase(kPhaseRevoked, Previous()), false, {{kKey, kOldKey}, {kFile, kOldFile}}},
  };
  for (const auto& c : cases) {
    SCOPED_TRACE(c.name);
    for (const std::string& ref : {kKey, kOldKey}) ASSERT_TRUE(secrets_->Remove(ref));
    for (const std::string& file : {kFile, kOldFile}) ASSERT_TRUE(files_->Remove(file));
    Materialize(c.state);
    const std::string before = FileText("order-web.json");
    base::Result<bool> removed = engine_->DiscardSuperseded("web");
    // False is a successful answer meaning there was nothing to drop. An error would mean that
    // loading or saving failed.
    ASSERT_TRUE(removed.has_value()) << removed.error().message();
    EXPECT_EQ(*removed, c.removed);
    EXPECT_EQ(Existing(), c.left);
    auto loaded = engine_->Load("web");
    ASSERT_TRUE(loaded.has_value());
    if (c.removed) {
      // Apart from the removed record and the time of saving, the state must be exactly what it
      // was.
      State want = c.state;
      want.Previous.reset();
      want.UpdatedAt = clock_.Now();
      EXPECT_EQ(*loaded, want);
    } else {
      // When nothing is dropped there is no save either, so the file keeps its bytes and its old
      // time.
      EXPECT_EQ(FileText("order-web.json"), before);
    }
    ExpectOwnsExactly(*loaded);
  }
}

// A file that cannot be decoded may hold the only record of a key, so neither operation may
// replace it with a fresh state. ResetOrder has no loaded state to hand back and returns an empty
// one with the error.
TEST_F(SupersededTest, UnreadableStateIsReturnedAsIs) {
  ASSERT_TRUE(files_->Write("order-web.json", "{not json").has_value());
  Outcome reset = engine_->ResetOrder("web");
  EXPECT_FALSE(reset.status);
  EXPECT_EQ(reset.state, State{});
  EXPECT_FALSE(engine_->DiscardSuperseded("web").has_value());
  EXPECT_EQ(FileText("order-web.json"), "{not json");
  EXPECT_EQ(engine_->ResetOrder("../web").status.error().message(), "invalid certificate ID");
}

// Real generations from the fake ACME server: a renewal keeps the superseded generation until
// delivery drops it, and the store holds exactly the chain files and keys the state names.
class SupersededIssueTest : public testing::IssuanceFixture {
 protected:
  void SetUp() override {
    // Overriding SetUp replaces the inherited one, so it has to be called explicitly before the
    // fake server's root certificate is set.
    testing::IssuanceFixture::SetUp();
    UseCA(acme_.RootPEM());
  }
  // Searches by name prefix instead of probing known names, so a chain file from a generation the
  // test does not know about is found too.
  std::vector<std::string> ChainFiles() {
    auto names = files_->Names();
    EXPECT_TRUE(names.has_value());
    std::vector<std::string> out;
    for (const std::string& n : names ? *names : std::vector<std::string>{}) {
      if (n.starts_with("cert-web-")) out.push_back(n);
    }
    return out;
  }
  // Files are compared as complete sets, but keys are only probed one by one for the generations
  // passed in. A caller therefore has to list each generation whose key it wants checked, whether
  // that key should be there or gone.
  void ExpectOwnsExactly(const State& s, const std::vector<std::string>& generations) {
    const OwnedFiles owned = s.RetainedFiles();
    const std::vector<std::string> files = ChainFiles();
    EXPECT_EQ(std::set<std::string>(owned.Files.begin(), owned.Files.end()),
              std::set<std::string>(files.begin(), files.end()));
    for (const std::string& g : generations) {
      const std::string ref = "certificate:web:" + g;
      EXPECT_EQ(SecretExists(ref),
                std::find(owned.KeyRefs.begin(), owned.KeyRefs.end(), ref) != owned.KeyRefs.end())
          << ref;
    }
  }

  // "true", "false" or the error.
  std::string Discard() {
    // Folds the three outcomes into one string, so that a failed assertion prints the error
    // itself.
    base::Result<bool> removed = engine_->DiscardSuperseded("web");
    if (!removed) return removed.error().message();
    return *removed ? "true" : "false";
  }

  ::corvane::testing::FakeAcme acme_;
};

// Follows one certificate through issue, forced renewal, delivery and deletion, checking after the
// renewal and after the delivery that the store matches what the state names.
TEST_F(SupersededIssueTest, RenewalThenDeliveryThenDeletion) {
  const config::Certificate cert = Certificate();
  const config::Account account = Account(acme_.DirectoryURL());
  Outcome first = Issue(cert, account);
  ASSERT_EQ(Error(first), "");
  Outcome second = Issue(cert, account, {.ForceRenew = true});
  ASSERT_EQ(Error(second), "");
  ASSERT_TRUE(second.state.Previous.has_value());
  const std::vector<std::string> generations = {first.state.Generation, second.state.Generation};
  // One chain file for the new generation and one for the superseded one, which stays until the
  // drop below.
  EXPECT_EQ(second.state.RetainedFiles().Files.size(), 2u);
  ExpectOwnsExactly(second.state, generations);

  ASSERT_EQ(Discard(), "true");
  auto delivered = engine_->Load("web");
  ASSERT_TRUE(delivered.has_value());
  EXPECT_FALSE(delivered->Previous.has_value());
  EXPECT_THAT(ChainFiles(), ElementsAre(second.state.CertificateFile));
  ExpectOwnsExactly(*delivered, generations);
  // A repeat finds no previous record and reports false, so delivery may ask again without harm.
  EXPECT_EQ(Discard(), "false");

  // The deletion of the lifecycle removes what RetainedFiles names: nothing of the certificate
  // is left behind.
  const OwnedFiles owned = delivered->RetainedFiles();
  for (const std::string& ref : owned.KeyRefs) ASSERT_TRUE(secrets_->Remove(ref));
  for (const std::string& file : owned.Files) ASSERT_TRUE(files_->Remove(file));
  EXPECT_THAT(ChainFiles(), IsEmpty());
  // The first generation's key went with the drop and the second's in the loop above, so neither
  // may be left.
  for (const std::string& g : generations) EXPECT_FALSE(SecretExists("certificate:web:" + g));
}

// A new order whose state cannot be saved leaves the saved state as it was, and every key and
// chain file that state names is still there: nothing is removed before the new state is written.
class UnsavedOrderTest : public SupersededIssueTest {
 protected:
  // Issues with `options` while, once the engine has decided on the new order, the state file's
  // name is taken by a directory so that the save cannot replace it; then puts the file back and
  // checks that it is the one the engine could not replace, and that what it names is there.
  void ExpectSavedStateIntact(IssueOptions options) {
    namespace fs = std::filesystem;
    // The real path is needed because the file is moved behind the store's back.
    const fs::path file = files_->FilePath("order-web.json");
    const fs::path aside = file.string() + ".aside";
    std::string saved;
    // Runs inside IssueWithOptions when the engine reports that it is creating the order, and uses
    // that moment to get in the way of the next save. `options` was passed by value, so the
    // caller's copy keeps its own Progress.
    options.Progress = [&](const ProgressEvent& event) {
      if (event.Type != kEventOrderCreating) return;
      // Taken at this point and not before the call, so that anything the engine saved earlier in
      // the same run counts as the state to preserve.
      saved = FileText("order-web.json");
      fs::rename(file, aside);
      // Creates a directory under the state file's name with an entry inside. A file cannot be
      // renamed over a directory, and one that is not empty cannot be removed by a plain rmdir
      // either.
      fs::create_directories(file / "blocker");
    };
    Outcome out = engine_->IssueWithOptions(base::Context::Background(), cert_, account_, options);
    EXPECT_NE(Error(out), "");
    // The directory has to go first, or moving the real file back would fail for the same reason
    // as the save.
    fs::remove_all(file);
    fs::rename(aside, file);

    // Set only in the callback, so this also proves that the event was reported and the save
    // really was obstructed.
    ASSERT_NE(saved, "");
    EXPECT_EQ(FileText("order-web.json"), saved);
    auto loaded = engine_->Load("web");
    ASSERT_TRUE(loaded.has_value());
    const OwnedFiles owned = loaded->RetainedFiles();
    // The point of the test: a key or file removed before the failed save would still be named by
    // the state on disk, and would be missing here.
    for (const std::string& name : owned.Files) EXPECT_TRUE(FileExists(name)) << name;
    for (const std::string& ref : owned.KeyRefs) EXPECT_TRUE(SecretExists(ref)) << ref;
    // Nor is the key drawn for the unsaved order left behind.
    ExpectOwnsExactly(*loaded, generations_);
  }

  const config::Certificate cert_ = Certificate();
  // acme_ belongs to the base class and is therefore constructed before this initialiser asks it
  // for its URL.
  const config::Account account_ = Account(acme_.DirectoryURL());
  // The generations whose keys are probed at the end. A test has to fill this in before it calls
  // ExpectSavedStateIntact.
  std::vector<std::string> generations_;
};

// Starts with two generations in the store and forces a third order that cannot be saved. Both
// earlier keys and both chain files must remain, as the state on disk still names them.
TEST_F(UnsavedOrderTest, RenewalKeepsTheIssuedAndTheSupersededGeneration) {
  ASSERT_EQ(Error(Issue(cert_, account_)), "");
  Outcome second = Issue(cert_, account_, {.ForceRenew = true});
  ASSERT_EQ(Error(second), "");
  ASSERT_TRUE(second.state.Previous.has_value());
  generations_ = {second.state.Previous->Generation, second.state.Generation};
  ASSERT_EQ(second.state.RetainedFiles().Files.size(), 2u);
  ExpectSavedStateIntact({.ForceRenew = true});
}

TEST_F(UnsavedOrderTest, OrderAfterAFailureKeepsTheFailedAttemptsKey) {
  Outcome first = Issue(cert_, account_);
  ASSERT_EQ(Error(first), "");
  State failed = first.state;
  // Turns a really issued state into a failed one, so that its key exists in the store. The key
  // reference, order URL and chain file are kept, which lets the state pass Load.
  failed.Phase = std::string(kPhaseFailed);
  failed.Attempts = 1;
  failed.Error = "ACME validating failed: a network request failed or timed out";
  WriteState(failed);
  // Confirms the starting point: if the key were already missing, the later check would fail for
  // an unrelated reason.
  ASSERT_TRUE(SecretExists(failed.KeyRef));
  generations_ = {failed.Generation};
  ExpectSavedStateIntact({.ForceRenew = true});
}

}  // namespace
}  // namespace corvane::acmeengine
