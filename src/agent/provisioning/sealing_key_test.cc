/*
 * Checks how the sealing key is created, loaded, removed, replaced and announced by comparing what
 * each call leaves behind in the record file, the secret store and the event list. The fixture
 * starts with remote_credentials accepted, the clock standing at 2026-03-02T10:00:00Z and one
 * secret already stored, the API key, so secret counts start at one. Damaged states are made by
 * storing a good pair by hand and then spoiling one part of it. Events add up within a test, so
 * their number also shows that a call made nothing.
 */
#include "agent/provisioning/sealing_key.h"

#include <gmock/gmock.h>
#include <gtest/gtest.h>

#include <thread>

#include "agent/provisioning/provisioning_test_util.h"
#include "base/base64.h"
#include "platform/test_support.h"
#include "remote/sealing.h"
#include "secrets/store.h"

namespace corvane::agent {
namespace {

using ::testing::ElementsAre;
using ::testing::HasSubstr;
using ::testing::IsEmpty;
using ::testing::SizeIs;

class SealingKeyTest : public testing::ProvisioningFixture {
 protected:
  // Builds the record text by hand so that a test can spoil a single field. `extra` lands just
  // before the closing brace and must bring its own leading comma, as in `,"note":"x"`; nothing is
  // escaped.
  std::string Record(std::string_view key_id, std::string_view public_key,
                     std::string_view extra = "", int schema = 1,
                     std::string_view suite = remote::kSealingSuite) {
    return fmt::format(
        R"({{"schema":{},"suite":"{}","key_id":"{}","public_key":"{}","created_at":"2026-03-02T10:00:00Z"{}}})",
        schema, suite, key_id, public_key, extra);
  }
  // Stores a key pair as a valid key of this agent; answers the key.
  remote::SealingKey StoreKey(std::string_view extra = "") {
    // With a non-empty `extra` the pair is stored in the same way, but the record no longer loads
    // as valid; the removal test relies on that.
    auto key = remote::GenerateSealingKey();
    EXPECT_TRUE(key.has_value());
    EXPECT_TRUE(agent_->Secrets->Put(secrets::SealingRef(key->KeyID), key->Private));
    EXPECT_TRUE(agent_->Files->Write(
        kSealingKeyFile, Record(key->KeyID, remote::EncodePublicKey(key->PublicKey), extra)));
    return std::move(*key);
  }
  // Any failure of Get counts as absent, so an unreadable secret looks the same as a removed one.
  bool SecretPresent(std::string_view key_id) {
    return agent_->Secrets->Get(secrets::SealingRef(key_id)).has_value();
  }
  // Calls the handler directly, so the answer is the handler's own, with no dispatch in between.
  ipc::Response Rotate() {
    ipc::Request request;
    request.version = 1;
    request.command = "sealing-key.rotate";
    return rotateSealingKey(*agent_, request);
  }
};

TEST_F(SealingKeyTest, CreatedOnDemandThenReused) {
  auto absent = sealingKey(*agent_, false);
  ASSERT_FALSE(absent.has_value());
  EXPECT_EQ(absent.error().message(),
            "this agent has no sealing key; it is created when remote_credentials is accepted");
  // Asking without `create` must leave no secret behind even though it fails.
  EXPECT_THAT(SecretFiles(), SizeIs(1)) << "the API key only";

  auto made = sealingKey(*agent_, true);
  ASSERT_TRUE(made.has_value()) << made.error().message();
  EXPECT_EQ(made->KeyID.size(), 16u);
  auto file = agent_->Files->Read(kSealingKeyFile, 4096);
  ASSERT_TRUE(file.has_value());
  // The whole text is compared, which pins the member order and the absence of white space as well
  // as the values.
  EXPECT_EQ(*file, fmt::format(R"({{"schema":1,"suite":"hpke-x25519-sha256-chacha20poly1305",)"
                               R"("key_id":"{}","public_key":"{}",)"
                               R"("created_at":"2026-03-02T10:00:00Z"}})",
                               made->KeyID, made->PublicKey));
  auto secret = agent_->Secrets->Get(secrets::SealingRef(made->KeyID));
  ASSERT_TRUE(secret.has_value());
  // Deriving the public half from the stored private half proves that secret and record belong to
  // the same pair.
  auto pub = remote::PublicFromPrivate(secret->span());
  ASSERT_TRUE(pub.has_value());
  EXPECT_EQ(remote::EncodePublicKey(*pub), made->PublicKey);

  auto again = sealingKey(*agent_, true);
  ASSERT_TRUE(again.has_value());
  EXPECT_EQ(again->KeyID, made->KeyID);
  // Exactly one event after three calls: neither the refused call nor the reuse recorded anything.
  EXPECT_THAT(Events(), ElementsAre("sealing-key-created " + made->KeyID + ": Sealing key " +
                                    made->KeyID +
                                    " created for platform credentials; the platform pins it at "
                                    "the next capabilities report (a changed key awaits approval "
                                    "on the host page)"));
  const loadedSealingKey loaded = loadSealingKey(*agent_);
  EXPECT_TRUE(loaded.valid);
  EXPECT_EQ(loaded.record.PublicKey, made->PublicKey);
}

// Each case breaks one check of the loader. Where the loader still returns the key ID, making a
// new key can remove the old secret; where the record comes back empty, nothing names that secret
// and it stays.
TEST_F(SealingKeyTest, StoredKeysThatAreNotValid) {
  struct Case {
    std::string name;
    // Damages the stored key (a valid one is stored first) and answers the key ID whose secret
    // must be gone after a new key is made, or empty when the old secret must stay.
    std::function<void(const remote::SealingKey&)> damage;
    bool record_kept;  // loadSealingKey still returns the record (its key ID)
    bool old_secret_removed;
  };
  std::vector<Case> cases = {
      {"public key written with padding",
       [&](const remote::SealingKey& k) {
         // The key bytes are unchanged: 32 bytes encode to 43 characters, and padding adds one
         // "=". Only the spelling makes the record invalid.
         ASSERT_TRUE(agent_->Files->Write(
             kSealingKeyFile,
             Record(k.KeyID, base::EncodeBase64(k.PublicKey, base::Base64Alphabet::kURL,
                                                base::Base64Padding::kPadded))));
       },
       true, true},
      {"an extra member",
       [&](const remote::SealingKey& k) {
         ASSERT_TRUE(agent_->Files->Write(
             kSealingKeyFile,
             Record(k.KeyID, remote::EncodePublicKey(k.PublicKey), R"(,"note":"x")")));
       },
       false, false},
      {"schema 2",
       [&](const remote::SealingKey& k) {
         ASSERT_TRUE(agent_->Files->Write(
             kSealingKeyFile, Record(k.KeyID, remote::EncodePublicKey(k.PublicKey), "", 2)));
       },
       false, false},
      {"another suite",
       [&](const remote::SealingKey& k) {
         ASSERT_TRUE(agent_->Files->Write(
             kSealingKeyFile,
             Record(k.KeyID, remote::EncodePublicKey(k.PublicKey), "", 1, "hpke-other")));
       },
       false, false},
      {"key ID of 15 characters",
       [&](const remote::SealingKey& k) {
         // Dropping the first character leaves 15. The secret is also stored under the short ID,
         // so that the length alone makes the key invalid and the later check can see that the
         // short ID removed nothing.
         ASSERT_TRUE(agent_->Secrets->Put(secrets::SealingRef(k.KeyID.substr(1)), k.Private));
         ASSERT_TRUE(agent_->Files->Write(
             kSealingKeyFile, Record(k.KeyID.substr(1), remote::EncodePublicKey(k.PublicKey))));
       },
       false, false},
      {"secret lost",
       [&](const remote::SealingKey& k) {
         ASSERT_TRUE(agent_->Secrets->Remove(secrets::SealingRef(k.KeyID)));
       },
       true, true},
      {"secret of another key",
       [&](const remote::SealingKey& k) {
         // The replacement is a sound private key by itself, so only comparing its public half
         // with the record reveals the mismatch.
         auto other = remote::GenerateSealingKey();
         ASSERT_TRUE(other.has_value());
         ASSERT_TRUE(agent_->Secrets->Put(secrets::SealingRef(k.KeyID), other->Private));
       },
       true, true},
      {"secret not a key",
       [&](const remote::SealingKey& k) {
         ASSERT_TRUE(agent_->Secrets->Put(secrets::SealingRef(k.KeyID),
                                          base::SecretBuffer(std::string_view("short"))));
       },
       true, true},
      {"record not JSON",
       [&](const remote::SealingKey&) {
         ASSERT_TRUE(agent_->Files->Write(kSealingKeyFile, "{"));
       },
       false, false},
      {"record over 4096 bytes",
       [&](const remote::SealingKey& k) {
         // Trailing spaces are legal JSON, so the text would still parse; only its size, over 4096
         // bytes, gets it refused.
         ASSERT_TRUE(agent_->Files->Write(
             kSealingKeyFile, Record(k.KeyID, remote::EncodePublicKey(k.PublicKey)) +
                                  std::string(4096, ' ')));
       },
       false, false},
  };
  for (const Case& tc : cases) {
    SCOPED_TRACE(tc.name);
    // All cases share one agent, so the key made by the previous case has to go first.
    removeSealingKey(*agent_);
    const remote::SealingKey stored = StoreKey();
    // Proves the key was good before the damage, so that the failure below can only come from the
    // damage.
    ASSERT_TRUE(loadSealingKey(*agent_).valid);
    // A failed ASSERT inside the lambda leaves only the lambda; the loop body carries on.
    tc.damage(stored);
    const loadedSealingKey loaded = loadSealingKey(*agent_);
    EXPECT_FALSE(loaded.valid);
    EXPECT_EQ(!loaded.record.KeyID.empty(), tc.record_kept);
    EXPECT_FALSE(sealingKey(*agent_, false).has_value());

    auto fresh = sealingKey(*agent_, true);
    ASSERT_TRUE(fresh.has_value()) << fresh.error().message();
    EXPECT_NE(fresh->KeyID, stored.KeyID);
    EXPECT_EQ(SecretPresent(stored.KeyID), !tc.old_secret_removed);
    if (tc.name == "key ID of 15 characters") {
      EXPECT_TRUE(SecretPresent(stored.KeyID.substr(1))) << "a short key ID removes nothing";
    }
    // Clears secrets that a case left behind on purpose. In several cases they are already gone,
    // so this needs Remove to succeed for a missing secret.
    ASSERT_TRUE(agent_->Secrets->Remove(secrets::SealingRef(stored.KeyID)));
    ASSERT_TRUE(agent_->Secrets->Remove(secrets::SealingRef(stored.KeyID.substr(1))));
  }
}

TEST_F(SealingKeyTest, RemovalReadsTheRecordLeniently) {
  // The extra member makes loading refuse the record, yet removal still takes the key ID from it.
  // Creating a new key over such a record leaves the old secret, as the case table shows.
  const remote::SealingKey stored = StoreKey(R"(,"note":"x")");
  EXPECT_FALSE(loadSealingKey(*agent_).valid);
  removeSealingKey(*agent_);
  EXPECT_FALSE(SecretPresent(stored.KeyID));
  EXPECT_FALSE(agent_->Files->Read(kSealingKeyFile, 4096).has_value());

  // A key ID that is not 16 characters never removes a secret.
  ASSERT_TRUE(agent_->Secrets->Put(secrets::SealingRef("abc"), stored.Private));
  ASSERT_TRUE(agent_->Files->Write(kSealingKeyFile, Record("abc", "x")));
  removeSealingKey(*agent_);
  EXPECT_TRUE(SecretPresent("abc"));
  EXPECT_FALSE(agent_->Files->Read(kSealingKeyFile, 4096).has_value());
  removeSealingKey(*agent_);  // nothing there: no error to report
}

TEST_F(SealingKeyTest, TwoThreadsAskingAtOnceCreateOneKey) {
  std::array<std::string, 2> ids;
  // Each thread writes its own element, read only after the joins. A failure becomes an empty ID
  // instead of an access to a missing value inside the thread.
  std::thread first([&] { ids[0] = sealingKey(*agent_, true).value_or(sealingKeyRecord{}).KeyID; });
  std::thread second([&] { ids[1] = sealingKey(*agent_, true).value_or(sealingKeyRecord{}).KeyID; });
  first.join();
  second.join();
  EXPECT_EQ(ids[0], ids[1]);
  // Needed beside the equality check, since two failed calls would give two equal empty IDs.
  EXPECT_EQ(ids[0].size(), 16u);
  EXPECT_THAT(Events(), SizeIs(1));
  EXPECT_THAT(SecretFiles(), SizeIs(2)) << "the API key and one sealing key";
}

TEST_F(SealingKeyTest, FailedSecretWriteWritesNoFile) {
  // A machine key whose folder cannot be made: every secret write fails.
  ASSERT_TRUE(platform::testing::WriteFile(tmp_.Join("blocked"), "a file, not a folder"));
  // Replaces the fixture's store with one over the same files; "blocked" is a plain file, so no
  // folder can be made beneath it.
  agent_->Secrets.emplace(secrets::Store::New(
      *agent_->Files, platform::MachineProtection(tmp_.Join("blocked/machine/key"))));
  auto made = sealingKey(*agent_, true);
  ASSERT_FALSE(made.has_value());
  EXPECT_EQ(made.error().message(), "the sealing key could not be protected in the secret store");
  // The secret has to be stored before the record, so that a failure here leaves no record naming
  // a secret that does not exist.
  EXPECT_FALSE(agent_->Files->Read(kSealingKeyFile, 4096).has_value());
  EXPECT_THAT(Events(), IsEmpty());
}

TEST_F(SealingKeyTest, FailedRecordWriteRemovesTheNewSecret) {
  // A directory at the record's path makes the file write fail while the secret store keeps
  // working.
  ASSERT_TRUE(platform::testing::MakeDirectory(agent_->Files->FilePath(kSealingKeyFile)));
  auto made = sealingKey(*agent_, true);
  ASSERT_FALSE(made.has_value());
  EXPECT_EQ(made.error().message(), "the sealing key record could not be saved");
  // The secret was written first, so the count returns to one only if the failed call took it
  // back.
  EXPECT_THAT(SecretFiles(), SizeIs(1)) << "the API key only";
  EXPECT_THAT(Events(), IsEmpty());
}

TEST_F(SealingKeyTest, Rotation) {
  // Without an existing key.
  ipc::Response first = Rotate();
  ASSERT_TRUE(first.ok) << first.message;
  const std::string first_id = first.data->Find("key_id")->text();
  EXPECT_EQ(first.data->Find("created_at")->text(), "2026-03-02T10:00:00Z");
  const std::string suffix =
      "; platform credentials are delivered again once the new key is approved on the host page";
  // Without a predecessor the message names only the new key; the later one reads "<old> rotated
  // to <new>". The created event comes before it, hence back().
  EXPECT_EQ(Events().back(),
            "sealing-key-rotated " + first_id + ": Sealing key rotated to " + first_id + suffix);

  // With one: the created and the rotated event, the old secret gone, the capability document
  // dropped and the main loop woken.
  clock_.Advance(base::kMinute);
  ipc::Response second = Rotate();
  ASSERT_TRUE(second.ok) << second.message;
  const std::string second_id = second.data->Find("key_id")->text();
  EXPECT_NE(second_id, first_id);
  const loadedSealingKey loaded = loadSealingKey(*agent_);
  ASSERT_TRUE(loaded.valid);
  EXPECT_EQ(second.data->Find("public_key")->text(), loaded.record.PublicKey);
  EXPECT_EQ(second.data->Find("created_at")->text(), "2026-03-02T10:01:00Z");
  EXPECT_FALSE(SecretPresent(first_id));
  const std::vector<std::string> events = Events();
  // Two rotations with two events each, created then rotated, so the second pair sits at indexes 2
  // and 3.
  ASSERT_THAT(events, SizeIs(4));
  EXPECT_THAT(events[2], HasSubstr("sealing-key-created " + second_id));
  EXPECT_EQ(events[3], "sealing-key-rotated " + second_id + ": Sealing key " + first_id +
                           " rotated to " + second_id + suffix);
  // Once for each successful rotation, the first one without a predecessor included.
  EXPECT_EQ(assignments_->Forgotten(), 2);
  EXPECT_FALSE(agent_->wake()) << "already woken";

  // Not accepted: refused, nothing changes.
  Configure([](config::Config& c) { c.remote_credentials = ""; });
  ipc::Response refused = Rotate();
  EXPECT_FALSE(refused.ok);
  EXPECT_EQ(refused.code, "invalid");
  EXPECT_EQ(refused.message,
            "remote_credentials is not accepted on this agent, so it has no sealing key to rotate");
  // The refusal has to come before the old key is removed, or the agent would be left without one.
  EXPECT_EQ(loadSealingKey(*agent_).record.KeyID, second_id);
  EXPECT_THAT(Events(), SizeIs(4));
}

TEST_F(SealingKeyTest, CapabilityBlock) {
  // No key is stored yet, so this call also creates it.
  auto block = capabilitiesSealingKey(*agent_, agent_->Config());
  ASSERT_TRUE(block.has_value());
  const loadedSealingKey loaded = loadSealingKey(*agent_);
  EXPECT_EQ(block->key_id, loaded.record.KeyID);
  EXPECT_EQ(block->public_key, loaded.record.PublicKey);
  EXPECT_EQ(block->suite, remote::kSealingSuite);
  EXPECT_EQ(base::json::Marshal(*block),
            fmt::format(R"({{"suite":"{}","key_id":"{}","public_key":"{}"}})", block->suite,
                        block->key_id, block->public_key));

  config::Config off = agent_->Config();
  // The comparison is case-sensitive: "Accept" does not count, even though a valid key exists.
  off.remote_credentials = "Accept";
  EXPECT_FALSE(capabilitiesSealingKey(*agent_, off).has_value());

  removeSealingKey(*agent_);
  // The record file must be removed first, because a directory cannot be made where a file stands.
  ASSERT_TRUE(platform::testing::MakeDirectory(agent_->Files->FilePath(kSealingKeyFile)));
  EXPECT_FALSE(capabilitiesSealingKey(*agent_, agent_->Config()).has_value());
  auto warned = log_->With("The sealing key for platform credentials is unavailable");
  // One warning only: the call with "Accept" returned no block without logging a failure.
  ASSERT_THAT(warned, SizeIs(1));
  EXPECT_EQ(warned[0].attrs["error"], "the sealing key record could not be saved");
}

}  // namespace
}  // namespace corvane::agent
