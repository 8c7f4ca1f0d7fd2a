/*
 * Writes the chosen settings of a certificate into one JSON object and digests its text, with a
 * separate set of keys for ACME and for the private CA. Lists are sorted as copies, so their order
 * in the configuration has no effect. The keys are hashed in the order they are written: moving,
 * renaming or adding one changes every hash, and states stored earlier no longer match.
 */
#include "acmeengine/policy_hash.h"

#include <openssl/sha.h>

#include <algorithm>
#include <array>
#include <string_view>
#include <vector>

#include "base/format.h"
#include "base/json/writer.h"

namespace corvane::acmeengine {

namespace {

// A sorted copy written as an array, or null when empty.
void sortedList(base::json::Writer& w, std::vector<std::string> values) {
  // An empty list becomes null and not [], and the two give different digests.
  if (values.empty()) {
    w.Null();
    return;
  }
  std::sort(values.begin(), values.end());
  w.BeginArray();
  for (const auto& v : values) w.String(v);
  w.EndArray();
}

void text(base::json::Writer& w, std::string_view key, std::string_view value) {
  w.Key(key);
  w.String(value);
}

std::string sha256Hex(std::string_view data) {
  std::array<uint8_t, SHA256_DIGEST_LENGTH> digest{};
  SHA256(reinterpret_cast<const uint8_t*>(data.data()), data.size(), digest.data());
  return base::Hex(digest);
}

}  // namespace

std::string PolicyHash(const config::Certificate& certificate, const config::Account& account) {
  base::json::Writer w;
  w.BeginObject();
  text(w, "ID", certificate.id);
  text(w, "AccountID", account.id);
  text(w, "Directory", account.directory);
  text(w, "KeyType", certificate.key_type);
  text(w, "Profile", certificate.profile);
  text(w, "PreferredChain", certificate.preferred_chain);
  w.Key("Domains");
  sortedList(w, certificate.domains);
  w.EndObject();
  return sha256Hex(w.text());
}

std::string PrivateCAPolicyHash(const config::Certificate& certificate) {
  // A certificate without the block is hashed with a default issuer instead of being refused.
  const config::PrivateCAIssuer issuer = certificate.private_ca.value_or(config::PrivateCAIssuer{});
  base::json::Writer w;
  w.BeginObject();
  text(w, "ID", certificate.id);
  text(w, "Issuer", "private-ca");
  text(w, "APIBase", issuer.api_base);
  text(w, "CAID", issuer.ca_id);
  text(w, "KeyType", certificate.key_type);
  w.Key("ValidityDays");
  w.Int(issuer.validity_days);
  w.Key("Domains");
  sortedList(w, certificate.domains);
  w.Key("IPs");
  sortedList(w, issuer.ip_addresses);
  w.EndObject();
  return sha256Hex(w.text());
}

}  // namespace corvane::acmeengine
