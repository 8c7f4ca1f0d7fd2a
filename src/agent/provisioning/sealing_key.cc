/*
 * Keeps the agent's sealing key pair in two places: a public record in a file and the private key
 * in the secret store, under a reference built from the key ID. Loading accepts the pair only when
 * both halves match, and creation replaces whatever does not. Creation and removal each hold
 * sealingKeyMu, while events are recorded after it is released. The capabilities report creates
 * the key on demand once platform credentials are accepted, and rotation removes the old pair,
 * creates a new one and makes the agent forget its reported capabilities.
 */
#include "agent/provisioning/sealing_key.h"

#include <fmt/format.h>

#include <utility>

#include "agent/core/agent.h"
#include "agent/core/answers.h"
#include "config/accessors.h"
#include "remote/sealing.h"
#include "remote/wipe.h"
#include "secrets/store.h"

namespace corvane::agent {
namespace {

namespace json = base::json;

// Records with an ID of any other length are not used to build a secret reference, either when
// loading or when removing.
constexpr size_t kKeyIDLength = 16;

}  // namespace

const json::Table<sealingKeyRecord>& sealingKeyRecord::JsonTable() {
  static const json::Table<sealingKeyRecord> table{
      json::Field("schema", &sealingKeyRecord::Schema),
      json::Field("suite", &sealingKeyRecord::Suite),
      json::Field("key_id", &sealingKeyRecord::KeyID),
      json::Field("public_key", &sealingKeyRecord::PublicKey),
      json::Field("created_at", &sealingKeyRecord::CreatedAt),
  };
  return table;
}

// The result has three forms: an empty record when the file is unusable, a record with valid false
// when its private key is missing or does not match, and a valid pair. Takes no lock itself.
loadedSealingKey loadSealingKey(Agent& agent) {
  loadedSealingKey out;
  base::Result<std::string> data = agent.Files->Read(kSealingKeyFile, kMaxSealingKeyRecordBytes);
  if (!data) return out;
  sealingKeyRecord record;
  if (!json::Strict(*data, record, kMaxSealingKeyRecordBytes)) return out;
  if (record.Schema != 1 || record.Suite != remote::kSealingSuite ||
      record.KeyID.size() != kKeyIDLength) {
    return out;
  }
  // Filled in before the private key is checked, so that the caller still learns the key ID of a
  // broken pair and can remove its secret.
  out.record = std::move(record);
  base::Result<base::SecretBuffer> secret =
      agent.Secrets->Get(secrets::SealingRef(out.record.KeyID));
  if (!secret) return out;
  base::Result<std::vector<uint8_t>> pub = remote::PublicFromPrivate(secret->span());
  // Wiped before the derivation's result is examined, so the early return below leaves no private
  // bytes behind.
  remote::Wipe(*secret, "sealing key");
  if (!pub) return out;
  // Both the public key and the ID are recomputed from the private key, so a record edited or
  // paired with another secret is not valid.
  out.valid = remote::EncodePublicKey(*pub) == out.record.PublicKey &&
              remote::SealingKeyID(*pub) == out.record.KeyID;
  return out;
}

base::Result<guardedSealingKey> sealingKeyGuarded(Agent& agent, bool create) {
  // Held from the load to the final write, so two callers that both find no key cannot each create
  // one.
  std::lock_guard lock(sealingKeyMu);
  loadedSealingKey stored = loadSealingKey(agent);
  if (stored.valid) return guardedSealingKey{.record = std::move(stored.record), .created = false};
  if (!create) {
    return base::Fail(
        "this agent has no sealing key; it is created when remote_credentials is accepted");
  }
  // The new key gets its own reference, so the private half of the unusable pair would otherwise
  // stay in the store.
  if (!stored.record.KeyID.empty()) {
    (void)agent.Secrets->Remove(secrets::SealingRef(stored.record.KeyID));
  }
  base::Result<remote::SealingKey> key = remote::GenerateSealingKey();
  if (!key) return base::Fail(key.error());
  const std::string ref = secrets::SealingRef(key->KeyID);
  // The private key is stored before the record is written, and a failed write removes it again.
  // The wipe comes before the status check so that it also happens when storing fails.
  const base::Status put = agent.Secrets->Put(ref, key->Private);
  remote::Wipe(key->Private, "sealing key");
  if (!put) return base::Fail("the sealing key could not be protected in the secret store");

  sealingKeyRecord record{.Schema = 1,
                          .Suite = std::string(remote::kSealingSuite),
                          .KeyID = key->KeyID,
                          .PublicKey = remote::EncodePublicKey(key->PublicKey),
                          .CreatedAt = agent.clock->Now().FormatSeconds()};
  if (!agent.Files->Write(kSealingKeyFile, json::Marshal(record))) {
    (void)agent.Secrets->Remove(ref);
    return base::Fail("the sealing key record could not be saved");
  }
  return guardedSealingKey{.record = std::move(record), .created = true};
}

base::Result<sealingKeyRecord> sealingKey(Agent& agent, bool create) {
  base::Result<guardedSealingKey> key = sealingKeyGuarded(agent, create);
  if (!key) return base::Fail(key.error());
  // Only the call that created the key records the event, and sealingKeyMu is already released
  // here.
  if (key->created) {
    agent.event("sealing-key-created", key->record.KeyID,
                "Sealing key " + key->record.KeyID +
                    " created for platform credentials; the platform pins it at the next "
                    "capabilities report (a changed key awaits approval on the host page)");
  }
  return std::move(key->record);
}

void removeSealingKey(Agent& agent) {
  std::lock_guard lock(sealingKeyMu);
  base::Result<std::string> data = agent.Files->Read(kSealingKeyFile, kMaxSealingKeyRecordBytes);
  sealingKeyRecord record;
  // Decoded leniently and without checking schema or suite, so a record that loading rejects can
  // still lead to its secret. The file is removed even when no ID can be read from it.
  if (data && json::DecodeLenient(*data, record) && record.KeyID.size() == kKeyIDLength) {
    (void)agent.Secrets->Remove(secrets::SealingRef(record.KeyID));
  }
  (void)agent.Files->Remove(kSealingKeyFile);
}

std::optional<assignments::CapabilitySealingKey> capabilitiesSealingKey(
    Agent& agent, const config::Config& config) {
  if (!config::RemoteCredentialsAccepted(config)) return std::nullopt;
  // May create the key. A failure is logged and gives no key rather than an error.
  base::Result<sealingKeyRecord> key = sealingKey(agent, true);
  if (!key) {
    agent.Log.Warn("The sealing key for platform credentials is unavailable",
                   {{"error", key.error()}});
    return std::nullopt;
  }
  return assignments::CapabilitySealingKey{
      .suite = key->Suite, .key_id = key->KeyID, .public_key = key->PublicKey};
}

ipc::Response rotateSealingKey(Agent& agent, const ipc::Request&) {
  if (!config::RemoteCredentialsAccepted(agent.Config())) {
    return bad("invalid",
               "remote_credentials is not accepted on this agent, so it has no sealing key to "
               "rotate");
  }
  // Does not create a key, so a missing or invalid one leaves the previous ID empty and the event
  // then names only the new key.
  base::Result<sealingKeyRecord> previous = sealingKey(agent, false);
  const std::string previous_id = previous ? previous->KeyID : std::string();
  // Takes and releases sealingKeyMu itself, as the creation below does, so the mutex must not be
  // held here. If creation then fails, the old key is already gone.
  removeSealingKey(agent);
  base::Result<sealingKeyRecord> next = sealingKey(agent, true);
  if (!next) return bad("storage", next.error().message());
  {
    // Required by the Locked function; the block ends before the event and the wake-up, which run
    // without mu.
    std::lock_guard lock(agent.mu);
    agent.neighbours.assignments->forgetCapabilitiesLocked(agent);
  }
  const std::string moved = previous_id.empty()
                                ? "Sealing key rotated to " + next->KeyID
                                : "Sealing key " + previous_id + " rotated to " + next->KeyID;
  agent.event("sealing-key-rotated", next->KeyID,
              moved +
                  "; platform credentials are delivered again once the new key is approved on "
                  "the host page");
  agent.wake();
  // The answer carries the public half only; the private key stays in the secret store.
  json::Object data;
  data.Set("key_id", json::Value::String(next->KeyID));
  data.Set("public_key", json::Value::String(next->PublicKey));
  data.Set("created_at", json::Value::String(next->CreatedAt));
  return good(json::Value::MakeObject(std::move(data)));
}

}  // namespace corvane::agent
