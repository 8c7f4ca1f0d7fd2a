// The file probe: certificates in files named by a file monitor, whose path may be a pattern.
// Each file becomes one Observation; every problem becomes the row's Error, never a failed call,
// so one bad file never hides the others.
//
// Parsers by extension (the last path element from its last dot, any case): ".pem" a PEM chain;
// ".crt"/".cer" PEM when the trimmed data begins with "-----BEGIN", else one DER certificate;
// ".der" one DER certificate; ".p7b"/".p7c" a PKCS#7 bundle; ".pfx"/".p12" a PKCS#12 archive,
// decoded in a child process; ".jks" a Java keystore, exported by Java keytool.
//
// Stateless; the probes run on the caller's thread and may run on several threads at once. Child
// processes are waited for on the caller's thread and killed when their limit or the caller's
// context ends.
#pragma once

#include <string>
#include <string_view>
#include <vector>

#include "base/clock.h"
#include "base/context.h"
#include "base/secret_buffer.h"
#include "base/time.h"
#include "config/config.h"
#include "discovery/observation.h"
#include "platform/cert_store.h"

namespace corvane::discovery {

// The largest certificate file read, in bytes.
inline constexpr int64_t kMaxCertificateFileBytes = 4194304;
// Matches of a pattern accepted; one more fails the whole pattern.
inline constexpr size_t kMaxPatternMatches = 1000;

// Limits and programs of the probes. The defaults are the service's; tests shorten them.
struct ProbeOptions {
  // The executable started as the PKCS#12 decoder: the running image by default, so a file
  // replaced by an update does not change what runs.
  std::string decoder_executable = "/proc/self/exe";
  base::Duration decoder_limit = base::kSecond * 5;
  base::Duration keytool_limit = base::kSecond * 20;
  // How long a killed child may take to be gone before it is left to the background reaper.
  base::Duration kill_grace = base::kSecond;
  // The longest a TLS probe may take, connection and handshake together.
  base::Duration tls_limit = base::kSecond * 10;
  // Where the host's certificate stores are.
  platform::CertStoreOptions stores{};
  // The source of ObservedAt.
  const base::Clock* clock = &base::SystemClock();
};

// True when the path holds "*" or "?".
bool IsPattern(std::string_view path);

// One row for a plain path. For a pattern: one error row, or one row per match probed before the
// context ended and then, when it ended before every match was read to its end, a row of the
// pattern that says the pattern was not read to its end and how many matches were (a match whose
// decoder or keytool the end stopped is not one of them); after those, one row for each folder
// the pattern did not enter or list because another account controls the way to it (its location
// the folder, its error naming who controls what). `password` is the monitor's PKCS#12 or keystore
// password (empty when none is stored); it is only read.
std::vector<Observation> CertificateFiles(const base::Context& ctx,
                                          const base::SecretBuffer& password,
                                          const config::FileMonitor& monitor,
                                          const ProbeOptions& options = {});

// The row for the monitor's path, which names one file.
Observation CertificateFile(const base::Context& ctx, const base::SecretBuffer& password,
                            const config::FileMonitor& monitor, const ProbeOptions& options = {});

}  // namespace corvane::discovery
