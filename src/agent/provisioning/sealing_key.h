// The agent's sealing key: the X25519 key pair to which the platform seals the appliance
// credentials it delivers. The private half lives only in the secret store ("sealing:" + key ID);
// the record file "sealing-key.json" names the key and holds its public half. The key is created
// on demand once a local administrator accepts platform credentials, announced in the capability
// document, removed when the platform connection is reset, and replaced on an administrator's
// command ("sealing-key.rotate").
//
// Locks: sealingKeyMu serialises creating and removing the key for the whole process. The
// order is `mu` before sealingKeyMu, never the reverse: removeSealingKey may be called with `mu`
// held (the reset of the platform connection does so), and nothing that holds sealingKeyMu
// takes `mu`. sealingKey, capabilitiesSealingKey and rotateSealingKey record events, which take
// `mu`, so they must be called without it. loadSealingKey takes no lock.
#pragma once

#include <cstdint>
#include <mutex>
#include <optional>
#include <string>
#include <string_view>

#include "assignments/capabilities.h"
#include "base/error.h"
#include "base/json/bind.h"
#include "config/config.h"
#include "ipc/message.h"

namespace corvane::agent {

class Agent;

inline constexpr std::string_view kSealingKeyFile = "sealing-key.json";
inline constexpr int64_t kMaxSealingKeyRecordBytes = 4096;

// Serialises creating and removing the sealing key. Lock order: `mu` before sealingKeyMu, never
// the reverse.
inline std::mutex sealingKeyMu;

// The record file "sealing-key.json", members in this order.
struct sealingKeyRecord {
  int64_t Schema = 0;
  std::string Suite;
  std::string KeyID;
  std::string PublicKey;  // raw public key, base64url without padding
  std::string CreatedAt;  // RFC 3339 UTC, whole seconds

  static const base::json::Table<sealingKeyRecord>& JsonTable();
};

// What loadSealingKey found: the record, and whether the stored key is valid. A record that
// names a 16-character key ID under the right schema and suite is returned even when a later
// check failed, so that its leftover secret can be removed; otherwise the record is empty.
struct loadedSealingKey {
  sealingKeyRecord record;
  bool valid = false;
};
loadedSealingKey loadSealingKey(Agent& agent);

// Under sealingKeyMu: the valid key, or a new one when `create` (the new key's leftover
// predecessor secret removed first). `created` tells which.
struct guardedSealingKey {
  sealingKeyRecord record;
  bool created = false;
};
base::Result<guardedSealingKey> sealingKeyGuarded(Agent& agent, bool create);

// sealingKeyGuarded, then the "sealing-key-created" event when a key was made. The entry point
// of every user of the key.
base::Result<sealingKeyRecord> sealingKey(Agent& agent, bool create);

// Under sealingKeyMu: removes the key's secret (when the record names a 16-character key ID) and
// the record file; errors of both are ignored.
void removeSealingKey(Agent& agent);

// The block for the capability document: none unless remote_credentials is "accept" and a key
// is (or can be made) available; a failure is logged as a warning.
std::optional<assignments::CapabilitySealingKey> capabilitiesSealingKey(
    Agent& agent, const config::Config& config);

// "sealing-key.rotate": replaces the key and answers {"key_id", "public_key", "created_at"}.
ipc::Response rotateSealingKey(Agent& agent, const ipc::Request& request);

}  // namespace corvane::agent
