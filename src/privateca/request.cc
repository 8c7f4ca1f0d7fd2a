/*
 * Decides whether a configured certificate may be requested from a private CA, and whether its
 * names satisfy that CA's name constraints. CheckRequest goes from the CA's state through the
 * certificate's reference and validity to its names, and returns at the first rule that fails. The
 * names come last: ParseIPs turns the address texts into values, then NameConstraints::Violations
 * collects every problem instead of stopping at one. Addresses and ranges are compared in a single
 * 16-byte form, so IPv4 prefix lengths are shifted by 96 bits before use.
 */
#include "privateca/request.h"

#include <algorithm>
#include <chrono>
#include <optional>

#include "base/format.h"
#include "base/strings.h"
#include "config/private_ca.h"

namespace corvane::privateca {
namespace {

// How long before the end of its validity a CA stops being asked for certificates.
constexpr base::Duration kCAExpiryMargin = std::chrono::hours(24);

struct Prefix {
  config::IPAddress network;
  int bits = 0;       // over the 16-byte form, IPv4 ranges counting from bit 96
  bool ipv4 = false;  // covers IPv4 addresses (and only those)
};

// "0" to "128" without leading zeros.
std::optional<int> ParsePrefixLength(std::string_view text) {
  // Three digits cap the value at 999, so the sum below cannot overflow. The limit of 32 or 128 is
  // left to ParseCIDR, which knows how the address was written.
  if (text.empty() || text.size() > 3 || (text.size() > 1 && text[0] == '0')) return std::nullopt;
  int n = 0;
  for (char c : text) {
    if (c < '0' || c > '9') return std::nullopt;
    n = n * 10 + (c - '0');
  }
  return n;
}

bool MappedRange(const config::IPAddress& network, int bits) {
  static constexpr uint8_t kMapped[12] = {0, 0, 0, 0, 0, 0, 0, 0, 0, 0, 0xff, 0xff};
  return bits >= 96 && std::equal(kMapped, kMapped + 12, network.bytes.begin());
}

std::optional<Prefix> ParseCIDR(std::string_view text) {
  // The split is at the first slash; a second one ends up in the length text and fails there as a
  // non-digit.
  const size_t slash = text.find('/');
  if (slash == std::string_view::npos) return std::nullopt;
  const std::string_view address_text = text.substr(0, slash);
  std::optional<config::IPAddress> address = config::ParseIPLiteral(address_text);
  std::optional<int> length = ParsePrefixLength(text.substr(slash + 1));
  if (!address || !length) return std::nullopt;
  const bool written_ipv4 = address_text.find(':') == std::string_view::npos;
  if (*length > (written_ipv4 ? 32 : 128)) return std::nullopt;
  Prefix p{.network = *address, .bits = written_ipv4 ? *length + 96 : *length};
  p.ipv4 = MappedRange(p.network, p.bits);
  return p;
}

bool Contains(const Prefix& p, const config::IPAddress& address) {
  // The families must agree before any bits are compared; otherwise ::/0, with no bits to compare,
  // would cover every IPv4 address.
  if (p.ipv4 != address.Is4()) return false;
  const int whole = p.bits / 8;
  if (!std::equal(p.network.bytes.begin(), p.network.bytes.begin() + whole,
                  address.bytes.begin())) {
    return false;
  }
  const int rest = p.bits % 8;
  // This return also keeps a 128-bit prefix from reading bytes[16], one past the end.
  if (rest == 0) return true;
  const uint8_t mask = static_cast<uint8_t>(0xff << (8 - rest));
  return (p.network.bytes[whole] & mask) == (address.bytes[whole] & mask);
}

// An entry matches the host itself or any name below it.
bool DNSMatches(std::string_view host, const std::vector<std::string>& entries) {
  // The host must arrive in lower case; only the entries are lowered here.
  for (const std::string& entry : entries) {
    const std::string lowered = base::ToLowerUnicode(entry);
    if (host == lowered) return true;
    // The dot before the suffix keeps topsecret.example.test from counting as a name below
    // secret.example.test.
    if (host.size() > lowered.size() && host.ends_with(lowered) &&
        host[host.size() - lowered.size() - 1] == '.') {
      return true;
    }
  }
  return false;
}

bool IPMatches(const config::IPAddress& address, const std::vector<std::string>& entries) {
  for (const std::string& entry : entries) {
    if (ipWithin(address, entry)) return true;
  }
  return false;
}

}  // namespace

bool ipWithin(const config::IPAddress& address, std::string_view constraint) {
  // The range form is tried first. Text that fails as a range, for want of a slash or for a bad
  // length, must then parse as a plain address to cover anything.
  if (std::optional<Prefix> prefix = ParseCIDR(constraint)) return Contains(*prefix, address);
  std::optional<config::IPAddress> single = config::ParseIPLiteral(constraint);
  return single && *single == address;
}

// Exclusion is tested before permission, so each name or address adds at most one problem. An
// empty permitted list restricts nothing. DNS problems come before IP problems, each group in
// input order.
std::vector<std::string> NameConstraints::Violations(std::span<const std::string> dns,
                                                     std::span<const config::IPAddress> ips) const {
  std::vector<std::string> problems;
  for (const std::string& name : dns) {
    std::string_view host = name;
    // A wildcard is judged by its parent: *.example.test is tested as example.test. The message
    // still shows the name as given.
    if (host.size() > 1 && host.starts_with("*.")) host.remove_prefix(2);
    const std::string lowered = base::ToLowerUnicode(host);
    if (DNSMatches(lowered, ExcludedDNS)) {
      problems.push_back(name + " is an excluded DNS name.");
    } else if (!PermittedDNS.empty() && !DNSMatches(lowered, PermittedDNS)) {
      problems.push_back(name + " is not within the permitted DNS names.");
    }
  }
  for (const config::IPAddress& address : ips) {
    // An entry that cannot be parsed matches nothing, so a permitted list holding only such
    // entries refuses every address.
    if (IPMatches(address, ExcludedIP)) {
      problems.push_back(address.String() + " is in an excluded IP range.");
    } else if (!PermittedIP.empty() && !IPMatches(address, PermittedIP)) {
      problems.push_back(address.String() + " is not within the permitted IP ranges.");
    }
  }
  return problems;
}

base::Result<std::vector<config::IPAddress>> ParseIPs(std::span<const std::string> values) {
  std::vector<config::IPAddress> out;
  out.reserve(values.size());
  for (const std::string& value : values) {
    std::optional<config::IPAddress> address = config::ParseIPLiteral(value);
    // Quoting escapes control characters, so a line break in the value cannot split the message.
    if (!address) return base::Fail(base::Errorf("{} is not an IP address", base::Quote(value)));
    out.push_back(*address);
  }
  return out;
}

base::Status CheckRequest(const CA& ca, const config::Certificate& p, base::Time now) {
  const std::string name = base::Quote(ca.DisplayName());
  // The state comes first, so a CA that does not issue is reported even when the certificate has
  // no private CA settings.
  if (!ca.Issues()) {
    return base::Fail(
        base::Errorf("the CA {} is {} and does not issue certificates", name, ca.Status));
  }
  // Later rules dereference private_ca and rely on this check having passed.
  if (!p.private_ca || !base::EqualFoldASCII(p.private_ca->ca_id, ca.ID)) {
    return base::Fail("the certificate does not reference this CA");
  }
  const config::PrivateCAIssuer& settings = *p.private_ca;
  // An empty fingerprint means none was pinned, and the comparison is skipped.
  if (!settings.ca_fingerprint_sha256.empty() &&
      settings.ca_fingerprint_sha256 != ca.FingerprintSHA256) {
    return base::Fail(base::Errorf(
        "the CA {} was replaced since this certificate was configured (fingerprint changed); "
        "review the CA and update the certificate before issuing",
        name));
  }
  // The margin is inclusive: with exactly 24 hours left the CA is refused, with 25 it passes. A
  // zero NotAfter skips the rule.
  if (!ca.NotAfter.IsZero() && !now.Before(ca.NotAfter.Add(-kCAExpiryMargin))) {
    return base::Fail(base::Errorf("the CA {} certificate expires at {} and cannot issue", name,
                                   ca.NotAfter.FormatSeconds()));
  }
  // A validity of 0 passes whatever the maximum is.
  if (settings.validity_days > ca.MaxValidityDays) {
    return base::Fail(base::Errorf(
        "the CA {} issues certificates valid for at most {} days; private_ca.validity_days is {}",
        name, ca.MaxValidityDays, settings.validity_days));
  }
  config::PrivateCANameLists names = config::PrivateCANames(p);
  base::Result<std::vector<config::IPAddress>> ips = ParseIPs(names.ips);
  if (!ips) return base::Fail(ips.error());
  if (names.dns.empty() && ips->empty()) {
    return base::Fail("a Private CA certificate needs at least one DNS name or IP address");
  }
  std::vector<std::string> problems = ca.NameConstraints.Violations(names.dns, *ips);
  if (!problems.empty()) {
    // Each problem is a full sentence, so joining them with spaces reads as running text.
    std::string text = "refused by the CA's name constraints:";
    for (const std::string& problem : problems) text += " " + problem;
    return base::Fail(std::move(text));
  }
  return base::Ok();
}

}  // namespace corvane::privateca
