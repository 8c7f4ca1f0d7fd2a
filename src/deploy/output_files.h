// One file output of an installation plan as its set of files: the layout its kind names (PEM,
// CRT and KEY, DER, PKCS#7, PFX/P12, central-store PFX), and the writing of the set into the
// output's shared directory: each file atomically, changed files backed up first, an encrypted
// key file left byte for byte as it was while its key is unchanged, and the whole set restored
// when any member cannot be written or re-granted.
//
// Stateless; each call runs on its caller's thread. The store serialises its own operations.
#pragma once

#include <openssl/types.h>

#include <cstdint>
#include <functional>
#include <map>
#include <span>
#include <string>
#include <string_view>
#include <vector>

#include "base/clock.h"
#include "base/error.h"
#include "base/secret_buffer.h"
#include "certificates/certificate.h"
#include "config/config.h"

namespace corvane::deploy {

// Plain file name → content. Ordered by name, so the set is written and listed in ascending byte
// order. Contents may hold keys: the owner wipes them (SecretBuffer does on destruction).
using FileSet = std::map<std::string, base::SecretBuffer, std::less<>>;

// Existing files are read with this bound before a set is written.
inline constexpr int64_t kMaxExistingOutputFile = 2097152;

// The encrypted key member of a set, left for writeOutput to make: while the file already there
// decrypts under the output's password to this same key it stays as it is, so a delivery of an
// unchanged key costs one key derivation (the old file's) instead of an encryption and two
// decryptions. `key` is borrowed from the caller and must outlive the write.
struct PendingKey {
  std::string name;  // empty when the set has no pending key
  EVP_PKEY* key = nullptr;
};

// The files of `output` (a kind other than "windows" and "jks"). `certs` are the parsed chain
// certificates, leaf first; `chain` the chain PEM as issued; `password` the output's key password
// (empty when the output needs none). With `pending`, an encrypted key member is not made here but
// named in `pending` and left out of the set. Errors: "a protected PKCS#12 password is required",
// "invalid Central Certificate Store hostname", "Central Certificate Store filename exceeds
// limits", "unsupported file format", and those of the key encryption.
base::Result<FileSet> ExportFiles(const config::Output& output,
                                  std::span<const certificates::Certificate> certs,
                                  EVP_PKEY* privateKey, std::string_view chain,
                                  const std::vector<std::string>& domains,
                                  std::span<const uint8_t> password, PendingKey* pending = nullptr);

// The key file content in the output's key form: encrypted PEM under `password`, or unencrypted
// PKCS#8 "PRIVATE KEY" PEM when the output asks for a plaintext key.
base::Result<base::SecretBuffer> outputPrivateKeyPEM(const config::Output& output,
                                                     EVP_PKEY* privateKey,
                                                     std::span<const uint8_t> password);

// Writes `files` into `directory`, readable by the accounts `readers`; backs changed files up
// into `backupDirectory` when it is not empty. Either every file of the set is written (or found
// equal), or every file is as it was before. A member whose key did not change is replaced in
// `files` by the existing content; the `pending` key member is added to `files`, as the existing
// file when it holds the same key under `password`, else newly encrypted. The store's error (or
// the pending key's encryption error) is returned; turn it into an operator text with
// exportWriteError.
base::Status writeOutput(std::string_view directory, std::string_view backupDirectory,
                         FileSet& files, std::span<const std::string> readers,
                         std::span<const uint8_t> password, bool unencryptedKey,
                         base::Clock& clock = base::SystemClock(), const PendingKey& pending = {});

// `name` with "-" and `stamp` inserted before its extension (the part from its last "."; none
// when a "/" or "\" follows that dot).
std::string backupFileName(std::string_view name, std::string_view stamp);

// The operator text of a failed write of output `outputID`; the cause's own text is not carried.
base::Error exportWriteError(std::string_view outputID, const base::Error& error);

// The names of a set in ascending byte order.
std::vector<std::string> sortedFileNames(const FileSet& files);

// Faults injected by tests into writeOutput right before a member is replaced or re-granted, to
// show that the set is restored. Empty in production; set only while no write runs.
struct OutputWriteFaults {
  std::function<base::Status(std::string_view name)> before_write;
  std::function<base::Status(std::string_view name)> before_grant;
};
OutputWriteFaults& outputWriteFaultsForTesting();

}  // namespace corvane::deploy
