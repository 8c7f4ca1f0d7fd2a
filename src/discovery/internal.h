// Steps of the file probe, visible to its tests. Internal to the package.
#pragma once

#include <array>
#include <cstdint>
#include <functional>
#include <optional>
#include <span>
#include <string>
#include <string_view>
#include <vector>

#include "base/context.h"
#include "base/error.h"
#include "base/secret_buffer.h"
#include "certificates/certificate.h"
#include "config/config.h"
#include "discovery/files.h"
#include "discovery/observation.h"
#include "discovery/pkcs12.h"
#include "discovery/stores.h"
#include "platform/file.h"
#include "platform/process.h"
#include "platform/tls_probe.h"

namespace corvane::discovery {

// The sink for child output: keeps up to its limit and drops the rest, never failing the child.
using limitedBuffer = platform::CappedSink;

// A failed read or parse of certificates with its fixed operator text.
base::Result<std::vector<certificates::Certificate>> certificateFailure(std::string_view text);

// Everything of `path` before its last "/" ("/" for "/x"); empty when it has none. The working
// directory of a child that reads a file there.
std::string parentDirectory(std::string_view path);

// The 4-byte big-endian numbers of the PKCS#12 decoder's request and response frames.
std::array<uint8_t, 4> frameU32(uint32_t v);
// The number in the first 4 bytes of `b`, which holds at least 4.
uint32_t readFrameU32(std::span<const uint8_t> b);

// The extension of the last path element ("/" and "\" both separate elements), lower-cased,
// with its dot; empty when there is none.
std::string fileExtension(std::string_view path);

base::Result<std::vector<certificates::Certificate>> parseCertificateFile(
    const base::Context& ctx, std::string_view extension, std::span<const uint8_t> data,
    const base::SecretBuffer& password, const ProbeOptions& options);

base::Result<std::vector<certificates::Certificate>> parsePKCS7Certificates(
    std::span<const uint8_t> data);

base::Result<std::vector<certificates::Certificate>> ownCertificateDER(
    std::vector<certificates::Certificate> certificates);

Observation fileObservation(const base::Result<std::vector<certificates::Certificate>>& parsed,
                            Observation base);

// The certificate of the monitor's alias in `keystore`, the monitor's keystore file as the
// service opened and checked it: keytool is given that very file as its standard input, so a name
// replaced after the check changes nothing it reads.
base::Result<std::vector<certificates::Certificate>> jksCertificates(
    const base::Context& ctx, const base::SecretBuffer& password,
    const config::FileMonitor& monitor, const platform::File& keystore,
    const ProbeOptions& options);

// The child's request reader and output writer.
struct PKCS12Request {
  base::SecretBuffer archive;
  base::SecretBuffer password;
};
std::optional<PKCS12Request> readPKCS12Request(ByteInput& in);
bool writePKCS12Bytes(ByteOutput& out, std::span<const uint8_t> bytes);

// The store probes' steps.
struct StoreFilterResult {
  bool keep = false;
  std::string notes{};
};
using StoreFilter = std::function<StoreFilterResult(const certificates::Facts&)>;
StoreRows enumerateStore(const base::Context& ctx, std::string_view location,
                         std::string_view store_name, const StoreFilter& filter,
                         const ProbeOptions& options);
// The chain of a certificate found in a store, leaf first, or none.
std::optional<std::vector<std::vector<uint8_t>>> cachedStoreChain(
    const platform::LocalChainBuilder& builder, std::span<const uint8_t> leaf);
// The dotted decimal OID in canonical form, or nothing when `text` is not one.
std::optional<std::string> normalizedOID(std::string_view text);

// Whether the peer's leaf verifies for `host` against the trust anchors.
bool verifyPeer(std::string_view host, const std::vector<std::vector<uint8_t>>& chain,
                const ProbeOptions& options);

}  // namespace corvane::discovery
