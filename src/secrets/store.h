// The agent's secrets (API keys, passwords, private keys, credentials), bound to this machine.
// Each secret is sealed with the machine's data protection (platform/machine_protect.h), bound to
// its reference (the associated data is the build's entropy text, a NUL and the reference), and
// kept as one file of the protected data directory, "secret-<SHA-256 hex of the reference>.bin",
// which places it in the "secrets" bucket. A secret is addressed by a reference text such as
// "dns:<API base>:<delegation id>"; the store never interprets a reference, it only derives the
// file name from it.
//
// Plaintext exists only in the caller's buffers: values go in and come out as
// base::SecretBuffer, nothing is cached, and every intermediate copy is wiped.
//
// Threading: no lock of its own. Every file operation takes the lock of the "secrets" bucket
// store, so a Store is safe for concurrent use by any number of tasks; of two Put calls for one
// reference, both succeed and the later replacement wins.
#pragma once

#include <cstdint>
#include <span>
#include <string>
#include <string_view>

#include "base/error.h"
#include "base/secret_buffer.h"
#include "platform/machine_protect.h"
#include "safeio/store.h"

namespace corvane::secrets {

// A secret is there but this host cannot read it: sealed on another machine, damaged, empty, or a
// file the data directory's rules refuse (untrusted owner, hard links, size). The error wraps the
// cause and matches both.
inline const base::Error kErrUnreadable =
    base::Error::Sentinel("protected secret exists but cannot be read on this host");

// Value limits: a value to store has 1 to kMaxSecretSize bytes; a stored blob is read with a
// limit of kMaxSecretFileSize bytes.
inline constexpr size_t kMaxSecretSize = 1048576;
inline constexpr int64_t kMaxSecretFileSize = 2097152;

// Reads a secret by its reference. What the local deployment receives to read output passwords;
// Store is the one implementation outside tests.
class Reader {
 public:
  virtual ~Reader() = default;
  virtual base::Result<base::SecretBuffer> Get(std::string_view reference) const = 0;
};

class Store : public Reader {
 public:
  // Wraps the data-directory store; no I/O. `files` is not owned (the service closes it) and must
  // outlive this store.
  static Store New(safeio::Store& files);
  // The same with a machine protection of the caller's choosing (a test's own machine key).
  static Store New(safeio::Store& files, platform::MachineProtection protection);

  // Seals `value` and atomically replaces the reference's file with the blob. "invalid secret
  // input" for an empty reference, or a value that is empty or longer than kMaxSecretSize bytes.
  // A failed Put leaves the previous value in place. `value` is not touched; wiping it is the
  // caller's duty.
  base::Status Put(std::string_view reference, const base::SecretBuffer& value) const;

  // The secret's value, owned by the caller. A secret never stored gives the data directory's
  // not-found error unchanged (matches safeio::kErrNotExist); any other failure matches
  // kErrUnreadable and reads "<kErrUnreadable>: <cause>". A blob written for another reference
  // is unreadable. Blobs of earlier builds, sealed with the entropy text alone, still read.
  base::Result<base::SecretBuffer> Get(std::string_view reference) const override;

  // The version of the reference's file as it is now, found without reading it: a caller that
  // derived something that is no secret from a value read before tells by it whether the value
  // may have changed since. A secret never stored gives an error matching safeio::kErrNotExist.
  base::Result<platform::FileVersion> Version(std::string_view reference) const;

  // Removes the secret's file; a secret never stored is success.
  base::Status Remove(std::string_view reference) const;

 private:
  Store(safeio::Store& files, platform::MachineProtection protection);

  // One machine protection call: seal (encode) or open `data` with `entropy` as associated data.
  // "empty protected data" for empty input; "protected secret cannot be decoded by this host" for
  // any failure of the platform, in both directions (the platform's error is not passed on).
  base::Result<base::SecretBuffer> crypt(std::span<const uint8_t> data, bool encode,
                                         std::string_view entropy) const;

  safeio::Store* files_;
  platform::MachineProtection protection_;
};

// The reference of an appliance credential: "remote:" + workflow id + ":" + name.
std::string RemoteRef(std::string_view workflow_id, std::string_view name);

// The reference of a sealing private key: "sealing:" + key id.
std::string SealingRef(std::string_view key_id);

// The file name of a reference: "secret-" + the 64 lower-case hex digits of the SHA-256 digest of
// the reference's exact bytes + ".bin". References that differ only in letter case are different
// secrets.
std::string filename(std::string_view reference);

}  // namespace corvane::secrets
