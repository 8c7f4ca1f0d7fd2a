/*
 * Checks when the engine draws, keeps or replaces a run identifier, and which keys and files its
 * clean-up removes. Tests build a State in a chosen phase, then either hand it to prepareAttempt
 * with the lock held or store it for EnsureRunID to load. Results are compared with both the
 * returned state and the stored file, so a needless write or a missing save shows up. The clean-up
 * tests put secrets and files in place first and then look at what is left.
 */
#include <gtest/gtest.h>

#include <string>

#include "acmeengine/engine.h"
#include "acmeengine/engine_test_util.h"

namespace corvane::acmeengine {
namespace {

using testing::kGeneration;
using testing::kPolicyHash;
using testing::kRunID;

// Builds states with just the fields a phase needs, leaving RunID empty and AttemptPrepared at its
// default, so each test sets only what it is about.
class AttemptTest : public testing::EngineFixture {
 protected:
  // A state of `phase` that Load accepts, for an ACME certificate "web".
  State InPhase(std::string_view phase) {
    State s{.ID = "web", .Phase = std::string(phase)};
    // These three phases carry no order data here; the others, including "failed", get an order, a
    // request and a key reference.
    if (phase != kPhaseConfigured && phase != kPhaseUncertain && phase != kPhaseCreatingOrder) {
      s.Generation = kGeneration;
      s.PolicyHash = kPolicyHash;
      s.OrderURL = "https://acme.example.test/order/1";
      s.CSR = std::vector<uint8_t>{1};
      s.KeyRef = "certificate:web:" + kGeneration;
    }
    // Only phases with a certificate behind them get the file, facts and renewal time, on top of
    // the order fields set above.
    if (phase == kPhaseIssued || phase == kPhaseRevoked) {
      s.CertificateFile = "cert-web-" + kGeneration + ".pem";
      s.Facts = certificates::Facts{};
      s.NextRenewal = base::Time::Date(2026, 6, 1);
    }
    return s;
  }
};

// The table crosses phase, identifier and flag. "validating" keeps a valid identifier even when
// unprepared, while "cv-run-short" is replaced although the flag is true, because the validity
// check comes first.
TEST_F(AttemptTest, PrepareAttempt) {
  const struct {
    std::string phase;
    std::string run_id;
    bool prepared;
    bool assigns;
  } cases[] = {
      {"configured", "", false, true},
      {"configured", kRunID, false, true},
      {"configured", kRunID, true, false},
      {"issued", kRunID, false, true},
      {"issued", kRunID, true, false},
      {"revoked", kRunID, false, true},
      {"validating", kRunID, false, false},
      {"validating", "", false, true},
      {"validating", "cv-run-short", true, true},
      {"failed", kRunID, false, false},
      {"uncertain", kRunID, false, false},
  };
  for (const auto& c : cases) {
    SCOPED_TRACE(c.phase + " " + c.run_id + " " + std::to_string(c.prepared));
    // A state saved by an earlier case would break the check that nothing was written. The removal
    // must also succeed when the file is absent, as it is after a case that assigns nothing.
    ASSERT_TRUE(files_->Remove("order-web.json").has_value());
    State s = InPhase(c.phase);
    s.RunID = c.run_id;
    s.AttemptPrepared = c.prepared;
    const State before = s;
    // Held until the end of the loop body, so each case takes the lock afresh. Load is called
    // under it, just as BeginAttempt does.
    auto held = engine_->Lock();
    ASSERT_TRUE(engine_->prepareAttempt(held, s).has_value());
    if (c.assigns) {
      EXPECT_TRUE(validRunID(s.RunID));
      // A valid result alone would also pass if kRunID had simply been kept; this shows that a new
      // one was drawn.
      EXPECT_NE(s.RunID, c.run_id);
      EXPECT_TRUE(s.AttemptPrepared);
      auto stored = engine_->Load("web");
      ASSERT_TRUE(stored.has_value()) << stored.error().message();
      EXPECT_EQ(*stored, s);
    } else {
      EXPECT_EQ(s, before);
      EXPECT_FALSE(FileExists("order-web.json"));
    }
  }
}

TEST_F(AttemptTest, TryLockGivesWayToAHolder) {
  {
    auto held = engine_->Lock();
    EXPECT_FALSE(engine_->TryLock().has_value());
  }
  // The first holder went out of scope with the inner block, which released the lock.
  auto held = engine_->TryLock();
  EXPECT_TRUE(held.has_value());
}

// An "issued" state with no identifier must draw one, so the call reaches the failing random
// source and returns before the flag is set or anything is saved.
TEST_F(AttemptTest, PrepareAttemptRandomFailureChangesNothing) {
  random_fails_ = true;
  State s = InPhase("issued");
  const State before = s;
  auto held = engine_->Lock();
  auto got = engine_->prepareAttempt(held, s);
  ASSERT_FALSE(got.has_value());
  EXPECT_EQ(got.error().message(), "random source unavailable");
  EXPECT_EQ(s, before);
  EXPECT_FALSE(FileExists("order-web.json"));
}

TEST_F(AttemptTest, BeginAttemptPreparesAndSaves) {
  Outcome got = engine_->BeginAttempt("web");
  ASSERT_TRUE(got.status.has_value()) << got.status.error().message();
  EXPECT_EQ(got.state.Phase, "configured");
  EXPECT_TRUE(validRunID(got.state.RunID));
  EXPECT_TRUE(got.state.AttemptPrepared);
  auto stored = engine_->Load("web");
  ASSERT_TRUE(stored.has_value());
  EXPECT_EQ(*stored, got.state);
  // A second call keeps the prepared attempt's identifier and writes nothing.
  clock_.Advance(base::kMinute);
  // The clock is now a minute on, so a second save that stamped the current time would make the
  // two states differ.
  Outcome again = engine_->BeginAttempt("web");
  ASSERT_TRUE(again.status.has_value());
  EXPECT_EQ(again.state, got.state);
}

TEST_F(AttemptTest, BeginAttemptLoadErrorGivesAnEmptyState) {
  // A lone brace is not complete JSON, so the load fails. The text is compared afterwards to show
  // that the unreadable file is not overwritten.
  ASSERT_TRUE(files_->Write("order-web.json", "{").has_value());
  Outcome got = engine_->BeginAttempt("web");
  ASSERT_FALSE(got.status.has_value());
  EXPECT_EQ(got.state, State{});
  EXPECT_EQ(FileText("order-web.json"), "{");
}

TEST_F(AttemptTest, EnsureRunID) {
  const struct {
    std::string phase;
    bool prepared;
  } cases[] = {
      {"issued", false},   {"configured", false}, {"revoked", false},
      {"uncertain", true}, {"validating", true},  {"failed", true},
  };
  for (const auto& c : cases) {
    SCOPED_TRACE(c.phase);
    // InPhase leaves RunID empty, so every case has to assign one; the flag then depends on the
    // phase alone.
    WriteState(InPhase(c.phase));
    Outcome got = engine_->EnsureRunID("web");
    ASSERT_TRUE(got.status.has_value()) << got.status.error().message();
    EXPECT_TRUE(validRunID(got.state.RunID));
    EXPECT_EQ(got.state.AttemptPrepared, c.prepared);
    auto stored = engine_->Load("web");
    ASSERT_TRUE(stored.has_value());
    EXPECT_EQ(*stored, got.state);
  }
}

TEST_F(AttemptTest, EnsureRunIDKeepsAValidIdentifier) {
  State s = InPhase("issued");
  s.RunID = kRunID;
  WriteState(s);
  // The raw text is compared, not the decoded state, so even a rewrite with the same meaning but
  // different bytes would be caught.
  const std::string before = FileText("order-web.json");
  Outcome got = engine_->EnsureRunID("web");
  ASSERT_TRUE(got.status.has_value());
  EXPECT_EQ(got.state, s);
  EXPECT_EQ(FileText("order-web.json"), before);
}

TEST_F(AttemptTest, EnsureRunIDRandomFailure) {
  random_fails_ = true;
  WriteState(InPhase("issued"));
  const std::string before = FileText("order-web.json");
  Outcome got = engine_->EnsureRunID("web");
  ASSERT_FALSE(got.status.has_value());
  // Unlike a failed load, a failed draw returns the state that was loaded, so the phase is still
  // there but the identifier is empty.
  EXPECT_EQ(got.state.RunID, "");
  EXPECT_EQ(got.state.Phase, "issued");
  EXPECT_EQ(FileText("order-web.json"), before);
}

TEST_F(AttemptTest, DiscardRecord) {
  const std::string key = "certificate:web:old";
  const std::string file = "cert-web-old.pem";
  const struct {
    std::string name;
    std::string current_key;
    std::string current_file;
    std::string record_key;
    std::string record_file;
    bool key_removed;
    bool file_removed;
  } cases[] = {
      {"both differ", "certificate:web:new", "cert-web-new.pem", key, file, true, true},
      {"same key", key, "cert-web-new.pem", key, file, false, true},
      {"same file", "certificate:web:new", file, key, file, true, false},
      {"jks key", "certificate:web:new", "", "jks:other", "", false, false},
      {"invalid file name", "x", "y", key, "../" + file, true, false},
  };
  // Each row compares the record with what is current. In "same key" the key stays but the file
  // goes; with "../cert-web-old.pem" the name check keeps the file while the key still goes.
  for (const auto& c : cases) {
    SCOPED_TRACE(c.name);
    // Set up again for every row, since an earlier one may have removed the key or the file.
    PutSecret(key, "PEM");
    PutSecret("jks:other", "kept");
    ASSERT_TRUE(files_->Write(file, "chain").has_value());
    engine_->discardRecord(c.current_key, c.current_file,
                           IssuedRecord{.KeyRef = c.record_key, .CertificateFile = c.record_file});
    EXPECT_EQ(!SecretExists(key), c.key_removed);
    EXPECT_TRUE(SecretExists("jks:other"));
    EXPECT_EQ(!FileExists(file), c.file_removed);
  }
}

TEST_F(AttemptTest, RemoveAttemptKey) {
  const std::string key = "certificate:web:" + kGeneration;
  PutSecret(key, "PEM");
  PutSecret("jks:store:alias", "kept");
  State s = InPhase("failed");
  s.Previous = IssuedRecord{.KeyRef = key};
  engine_->removeAttemptKey(key, s);  // the kept superseded generation still uses it
  EXPECT_TRUE(SecretExists(key));
  // An empty State has no Previous, so only the missing certificate prefix keeps this secret.
  engine_->removeAttemptKey("jks:store:alias", State{});
  EXPECT_TRUE(SecretExists("jks:store:alias"));
  // The same reference that was kept above is removed once no Previous record names it.
  engine_->removeAttemptKey(key, State{});
  EXPECT_FALSE(SecretExists(key));
  engine_->removeAttemptKey(key, State{});  // already gone: nothing to report
}

}  // namespace
}  // namespace corvane::acmeengine
