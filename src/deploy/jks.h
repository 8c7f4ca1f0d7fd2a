// Java keystore outputs, maintained only through the Java keytool that the output names: the key
// pair and signing request made inside the keystore before issuance, the issued chain imported as
// the CA reply afterwards (then the plan's script and service steps), or a PKCS#12 of the agent's
// key merged in. Every keytool run goes through one guarded runner that refuses an untrusted
// keytool, passes the keystore password only in CORVANE_JKS_PASSWORD and discards keytool's
// output. keytool never opens a name in the output folder itself: each operation makes an
// owner-only folder ".corvane-jks-*" inside it, where keytool works on a copy of the keystore
// and on the temporary ".corvane-*" files, and a changed keystore is written back through the
// output store (atomically, never through a link, as a key-bearing file). The PKCS#12 goes to the
// private staging folder when one is set. Each is removed when the operation that made it returns.
//
// An existing keystore is taken only when its name is the one name of a regular file (no symbolic
// or hard link), the service's account owns it, no other account may write it, and keytool opens
// it under the keystore password with its integrity verified (a JKS by its keyed digest; a
// PKCS#12 only with a MAC, since one without loads under any password); only then are its
// readers granted. Otherwise every operation fails, before the keystore is
// changed in any way, with "existing Java keystore <path> (owner <account>) was not used and is
// left unchanged: <reason>", the account by its name or else its SID string.
//
// Calls run on their caller's thread. The staging folder is process-wide, under stagingMu; two
// operations on one keystore are not serialised here.
#pragma once

#include <cstdint>
#include <span>
#include <string>
#include <string_view>
#include <vector>

#include "base/context.h"
#include "base/error.h"
#include "base/secret_buffer.h"
#include "config/config.h"
#include "deploy/installation.h"
#include "deploy/result.h"
#include "platform/directory.h"

namespace corvane::deploy {

inline constexpr std::string_view kJKSPasswordVariable = "CORVANE_JKS_PASSWORD";
// The most that is read back from a file keytool wrote.
inline constexpr int64_t kMaxJKSInterchange = 1048576;

// The folder for the PKCS#12 files to merge; set once at service start ("staging" of the data
// directory). Safe from any thread.
void SetStagingDirectory(std::string_view path);
std::string StagingDirectory();
// The staging folder, created as a private directory when needed; `fallback` when none is set.
// Error: "the private staging directory is unavailable".
base::Result<std::string> stagingDirectoryFor(std::string_view fallback);

// The keystore file of a "jks" output: its directory joined with its name and ".jks".
std::string keystorePath(const config::Output& output);

// Runs keytool with `args` for `output` in the working directory `folder`. Errors: "a
// protected Java keystore password is required", "Java keytool at <path> was not run: <cause>"
// (the cause recognisable with Is), "Java keytool is unavailable" (with ": <path> does not exist;
// install the package <package>" where the path does not exist), "Java keytool operation
// failed; verify the keytool path, alias and keystore password".
base::Status keytool(const base::Context& ctx, const config::Output& output,
                     const base::SecretBuffer& password, const std::vector<std::string>& args,
                     std::string_view folder);

// The content of the file `name` in `dir`, at most kMaxJKSInterchange bytes: "Java keytool output
// exceeds the size limit" (the bytes read wiped) beyond; "linked output files are not permitted"
// for a file with more than one name.
base::Result<base::SecretBuffer> readJKSInterchange(const platform::PinnedDirectory& dir,
                                                    std::string_view name);

// The DER of a PKCS#10 request (PEM "CERTIFICATE REQUEST" or "NEW CERTIFICATE REQUEST", or DER)
// whose signature verifies with its own key: "Java keytool returned an invalid CSR" otherwise.
base::Result<std::vector<uint8_t>> parseJKSCSR(std::span<const uint8_t> data);

// Creates the key pair under the output's alias when missing, and returns the DER signing request
// keytool writes for it, naming `domains` (1 or more) and `commonName`.
base::Result<std::vector<uint8_t>> PrepareJKSCSR(const base::Context& ctx,
                                                 const config::Output& output,
                                                 const base::SecretBuffer& password,
                                                 const std::vector<std::string>& domains,
                                                 std::string_view keyType,
                                                 std::string_view commonName);

// Imports `chain` (PEM) as the CA reply of the output's alias; a refused import of a reply that
// the keystore already holds counts as success. Returns the keystore path.
base::Result<std::string> ImportJKS(const base::Context& ctx, const config::Output& output,
                                    const base::SecretBuffer& password, std::string_view chain);

// Merges the PKCS#12 `pfx` (protected with the keystore password) into the keystore; returns the
// keystore path.
base::Result<std::string> ImportPFXJKS(const base::Context& ctx, const config::Output& output,
                                       const base::SecretBuffer& password,
                                       std::span<const uint8_t> pfx);

// True only when the keystore holds `chain`'s leaf under the output's alias, byte for byte.
bool jksContainsCertificate(const base::Context& ctx, const config::Output& output,
                            const base::SecretBuffer& password, std::string_view chain);

using ReplyImporter = std::function<base::Result<std::string>(
    const base::Context&, const config::Output&, const base::SecretBuffer&, std::string_view)>;

// Delivers `chain` into the plan's one keystore output and runs the plan's script and service
// steps. The result comes back with any error, in the phase reached.
std::pair<Result, base::Status> applyJKS(const base::Context& ctx, config::Deployment plan,
                                         std::string_view generation, std::string_view chain,
                                         const base::SecretBuffer& password,
                                         const ReplyImporter& importer,
                                         const ServiceRestarter& restarter,
                                         const HookRunner& runner,
                                         base::Clock& clock = base::SystemClock());
// applyJKS with ImportJKS, restartService and runHook.
std::pair<Result, base::Status> ApplyJKS(const base::Context& ctx, config::Deployment plan,
                                         std::string_view generation, std::string_view chain,
                                         const base::SecretBuffer& password);

}  // namespace corvane::deploy
