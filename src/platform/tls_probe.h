// A bare TLS client handshake that records the certificates a server presents, and X.509 path
// checks against the host's trust anchors: the system's trusted roots plus the machine's "Root"
// certificate store (where private CA roots are installed).
//
// The handshake never verifies anything, so expired, self-signed and mismatched certificates are
// still seen; trust is a separate question asked of VerifyServerChain. Every function is safe to
// call from any number of threads at once: they share one TLS client configuration and one trust
// store, which is rebuilt only when the machine's Root store has changed.
#pragma once

#include <cstdint>
#include <memory>
#include <optional>
#include <span>
#include <string_view>
#include <vector>

#include "base/context.h"
#include "base/error.h"
#include "base/time.h"
#include "platform/cert_store.h"
#include "platform/host_resolver.h"
#include "platform/http_client.h"

namespace corvane::platform {

using DERChain = std::vector<std::vector<uint8_t>>;

// The most peer certificates kept from one handshake, and the largest of them.
inline constexpr size_t kMaxPeerCertificates = 32;

// The most name look-ups running at once for probes (see TlsPeerChain).
inline constexpr int kMaxNameLookups = 64;

// Connects to host:port (a DNS name or an IP literal, IPv6 without brackets) within `limit` and
// the context, runs a TLS 1.2-or-later client handshake (server name indication for names only,
// no verification) and returns the certificates the server sent, in the order received (empty
// when it sent none). The connection is closed before returning; nothing is sent after the
// handshake. Errors describe the failing step for logs only.
//
// A name's addresses come from `lookup`, run on a helper thread: the limit and the context bound
// the wait for it too. A look-up still running then is left to finish on its own, with its context
// cancelled. While kMaxNameLookups look-ups are running, abandoned ones included, a probe of a
// name fails at once.
base::Result<DERChain> TlsPeerChain(const base::Context& ctx, std::string_view host, uint16_t port,
                                    base::Duration limit, const ResolveFunc& lookup = ResolveHost);

// Opens a TCP connection to host:port (a DNS name or an IP literal, IPv6 with or without
// brackets) within the context alone, trying each address of the name in turn, and closes it at
// once. The name is looked up as for TlsPeerChain. Errors describe the failing step for logs only.
base::Status DialTCP(const base::Context& ctx, std::string_view host, uint16_t port,
                     const ResolveFunc& lookup = ResolveHost);

// True when chain[0] verifies now as a TLS server certificate for `host` (a DNS name, or an IP
// address for a literal), with the other certificates as intermediates, up to a trust anchor.
bool VerifyServerChain(std::string_view host, std::span<const std::vector<uint8_t>> chain,
                       const CertStoreOptions& stores = {});

// Builds the chains of certificates found in one store from local data only: the store's own
// certificates and the machine's "CA" store as intermediates, the trust anchors above as roots.
// The store's certificates are parsed once, when the builder is made. Not for concurrent use.
class LocalChainBuilder {
 public:
  // `store_certificates` that do not parse are left out.
  explicit LocalChainBuilder(std::span<const std::vector<uint8_t>> store_certificates,
                             const CertStoreOptions& stores = {});
  LocalChainBuilder(LocalChainBuilder&&) noexcept;
  LocalChainBuilder& operator=(LocalChainBuilder&&) noexcept;
  ~LocalChainBuilder();

  // The chain that path building finds for `leaf`, leaf first, whether or not it is valid now or
  // ends at a trust anchor. Nothing when no chain beyond the leaf is found, when it holds more
  // than 10 certificates or one above 24 KiB, or when it does not begin with `leaf`.
  std::optional<DERChain> Build(std::span<const uint8_t> leaf) const;

  struct Impl;

 private:
  std::unique_ptr<Impl> impl_;
};

}  // namespace corvane::platform
