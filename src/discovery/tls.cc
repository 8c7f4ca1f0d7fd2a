/*
 * Fetches the certificates a TLS endpoint presents and turns them into one row, which gets its
 * address and time first, so that a failed probe still carries both, and then the parsed leaf, the
 * trust verdict and the raw chain.
 */
#include "discovery/tls.h"

#include "certificates/certificate.h"
#include "discovery/internal.h"
#include "platform/tls_probe.h"

namespace corvane::discovery {

std::string EndpointAddress(std::string_view host, uint16_t port) {
  // A colon marks an IPv6 literal, which needs brackets to keep the port apart: "::1" with 443
  // becomes "[::1]:443".
  if (host.find(':') != std::string_view::npos) {
    return "[" + std::string(host) + "]:" + std::to_string(port);
  }
  return std::string(host) + ":" + std::to_string(port);
}

bool verifyPeer(std::string_view host, const std::vector<std::vector<uint8_t>>& chain,
                const ProbeOptions& options) {
  return platform::VerifyServerChain(host, chain, options.stores);
}

Observation TLS(const base::Context& ctx, std::string_view host, uint16_t port,
                const ProbeOptions& options) {
  Observation row;
  row.location = EndpointAddress(host, port);
  row.observed_at = options.clock->Now();
  // The cause of a failure stays out of the row: it would carry addresses and library texts.
  base::Result<platform::DERChain> chain =
      platform::TlsPeerChain(ctx, host, port, options.tls_limit);
  if (!chain) {
    row.error = kTLSObservationFailed;
    return row;
  }
  if (chain->empty()) {
    row.error = kNoPeerCertificate;
    return row;
  }
  base::Result<certificates::Certificate> leaf = certificates::Certificate::FromDER(chain->front());
  if (!leaf) {
    row.error = kTLSObservationFailed;
    return row;
  }
  certificates::Facts facts = certificates::From(*leaf);
  facts.Source = "https";
  facts.Location = row.location;
  row.certificate = std::move(facts);
  // An untrusted chain is a result and not an error. The check has to come before the next line,
  // which moves the chain away.
  row.trusted = verifyPeer(host, *chain, options);
  row.chain_der = std::move(*chain);
  return row;
}

}  // namespace corvane::discovery
