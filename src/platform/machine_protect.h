// Machine-bound protection of small secrets: data sealed here can be opened again only on the same
// machine, by the same program, with the same entropy text. It is the agent's form of data
// protection at machine scope.
//
// On Linux the machine's secret is a 32-byte key file that only root can reach, kept outside the
// agent's data directory so that a copy of the data directory (a backup, a disk image taken
// elsewhere) carries no key. The key comes from the system's random source when it is first
// needed, is written once and is never replaced: replacing it would make every sealed secret
// unreadable. A blob is sealed with AES-256-GCM, the entropy text bound to it as associated data:
//
//   blob = version (1 byte, 0x01) || nonce (12 random bytes) || ciphertext || tag (16 bytes)
//
// A blob sealed under another key (another machine), sealed with other entropy, or altered in any
// byte fails to open with kErrProtectedDataUnreadable.
//
// The key file is refused (kErrMachineKeyRefused) when it, or its directory, is a link, is not
// owned by root, can be reached by group or others, or when the file is not exactly 32 bytes. The
// agent never repairs or replaces a refused key: an operator must look at it.
//
// MachineProtection is a small value (the key path); copies share nothing. The key is read from
// its file on every call and wiped after it, so no key stays in memory between calls. Safe for
// concurrent use, also by several processes: the first creation wins and the others read it.
#pragma once

#include <cstddef>
#include <cstdint>
#include <span>
#include <string>
#include <string_view>
#include <vector>

#include "base/error.h"
#include "base/secret_buffer.h"

namespace corvane::platform {

// A sealed blob that this machine cannot open: another machine's key, other entropy, an unknown
// format, or altered bytes. Also returned when this machine has no key yet.
inline const base::Error kErrProtectedDataUnreadable =
    base::Error::Sentinel("protected data cannot be opened with this machine's key");
// The machine key file or its directory failed the checks above.
inline const base::Error kErrMachineKeyRefused = base::Error::Sentinel("machine key file refused");

// The machine key file of this host: "/etc/corvane/machine.key" in the root-only directory
// "/etc/corvane" (like the host keys of other system services, in /etc and apart from the data
// directory under /var/lib).
inline constexpr std::string_view kDefaultMachineKeyPath = "/etc/corvane/machine.key";

// Size of the machine key and of the blob's parts.
inline constexpr size_t kMachineKeySize = 32;
inline constexpr size_t kProtectedNonceSize = 12;
inline constexpr size_t kProtectedTagSize = 16;
inline constexpr size_t kProtectedOverhead = 1 + kProtectedNonceSize + kProtectedTagSize;
// The largest plaintext Protect accepts; callers keep their own, smaller limits.
inline constexpr size_t kMaxProtectedPlaintext = size_t{1} << 30;

class MachineProtection {
 public:
  // The machine's own key at kDefaultMachineKeyPath.
  MachineProtection();
  // The key file at `key_path`, an absolute path whose directory is not "/" (tests give a key
  // of their own in a temporary directory). The directory of the key file is created when
  // missing; its parent must exist and be safe to build on (directory.h).
  explicit MachineProtection(std::string key_path);

  const std::string& key_path() const { return key_path_; }

  // Seals `data` (empty allowed, at most kMaxProtectedPlaintext bytes) for this machine and
  // `entropy`. Creates the machine key on first use. The blob is not secret; `data` is left as
  // it is (wiping it is the caller's duty).
  base::Result<std::vector<uint8_t>> Protect(std::span<const uint8_t> data,
                                             std::string_view entropy) const;

  // Opens a blob of Protect with the same entropy. Never creates a key: without one, nothing
  // sealed here can exist (kErrProtectedDataUnreadable). The plaintext belongs to the caller.
  base::Result<base::SecretBuffer> Unprotect(std::span<const uint8_t> blob,
                                             std::string_view entropy) const;

 private:
  std::string key_path_;
};

}  // namespace corvane::platform
