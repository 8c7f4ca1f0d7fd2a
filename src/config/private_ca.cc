/*
 * Normalises subject names and checks the settings of a private CA certificate.
 * validatePrivateCACertificate goes from the cheap field rules to the number of names and then to
 * each name and address, returning at the first broken rule and writing normalised values back as
 * it goes. Domains pass through PrivateCAName and addresses through ParseIPLiteral and String;
 * duplicates are looked for in those results, so two spellings of one name collide.
 */
#include "config/private_ca.h"

#include <set>

#include "base/format.h"
#include "base/strings.h"
#include "config/identifiers.h"
#include "config/idna.h"
#include "config/ip_literal.h"

namespace corvane::config {
namespace {

constexpr size_t kMaxNameBytes = 253;

}  // namespace

base::Result<std::string> PrivateCAName(std::string_view s) {
  std::string name = base::ToLowerUnicode(base::TrimSpace(s));
  // Only one dot is removed. "a.." becomes "a.", whose empty last label is refused in the loop
  // below.
  if (!name.empty() && name.back() == '.') name.pop_back();
  std::string_view rest = name;
  // `prefix` and `rest` are views into `name`, which must not be changed from here on.
  std::string_view prefix;
  if (rest.size() > 1 && rest.starts_with("*.")) {
    prefix = rest.substr(0, 2);
    rest.remove_prefix(2);
  }
  // Reached with "", "." and "*..". A plain "*." has already lost its dot and goes on as "*",
  // which the conversion refuses.
  if (rest.empty()) return base::Fail(std::string(kInvalidDNSName));
  // The lookup conversion judges hyphens here ("ab--cd", "-a"), unlike the ACME name rule.
  std::optional<std::string> ascii = ToASCIILookup(rest, Hyphens::kChecked);
  // Size and address form are judged on the converted text, since the mapping can change the
  // length and can turn other digit forms into ASCII digits. The "*." prefix is not part of it.
  if (!ascii || ascii->size() > kMaxNameBytes || ParseIPLiteral(*ascii)) {
    return base::Fail(std::string(kInvalidDNSName));
  }
  for (std::string_view labels = *ascii;;) {
    const size_t dot = labels.find('.');
    // For the last label dot is npos, and substr then takes the rest of the text.
    if (!ValidDNSLabel(labels.substr(0, dot))) return base::Fail(std::string(kInvalidDNSLabel));
    if (dot == std::string_view::npos) break;
    labels.remove_prefix(dot + 1);
  }
  return std::string(prefix) + *ascii;
}

base::Status validatePrivateCACertificate(const Config& /*config*/, Certificate& p) {
  const std::string lead = "certificate " + p.id + ": ";
  // Captures `lead` by reference and puts it before each message, so callers pass only the member
  // and the rule.
  auto fail = [&](std::string_view member, std::string_view suffix) -> base::Status {
    return base::Fail(lead + std::string(member) + std::string(suffix));
  };

  if (!p.account_id.empty()) {
    return fail("account_id", " must be empty for issuer \"private-ca\"");
  }
  if (!p.profile.empty() || !p.preferred_chain.empty()) {
    return fail("profile and preferred_chain", " apply only to ACME certificates");
  }
  if (!p.private_ca) return fail("private_ca", " is required for issuer \"private-ca\"");
  PrivateCAIssuer& ca = *p.private_ca;
  if (!HTTPS(ca.api_base)) {
    return fail("private_ca.api_base", " must be the HTTPS Corvane API origin");
  }
  if (!ValidUUID(ca.ca_id)) {
    return fail("private_ca.ca_id", " must be the UUID of a Corvane Private CA");
  }
  ca.ca_fingerprint_sha256 = base::ToLowerASCII(base::TrimSpace(ca.ca_fingerprint_sha256));
  if (!ca.ca_fingerprint_sha256.empty() && !ValidSHA256Hex(ca.ca_fingerprint_sha256)) {
    return fail("private_ca.ca_fingerprint_sha256", " must be 64 hexadecimal characters");
  }
  if (ca.validity_days < 0 || ca.validity_days > kMaxPrivateCAValidityDays) {
    return base::Fail(
        base::Errorf("{}private_ca.validity_days must be 1–{} days (0 uses the CA default)", lead,
                     kMaxPrivateCAValidityDays));
  }
  if (ca.renew_before_days < 0 || ca.renew_before_days > kMaxPrivateCAValidityDays) {
    return base::Fail(base::Errorf(
        "{}private_ca.renew_before_days must be 1–{} days (0 renews when a third of the validity "
        "remains)",
        lead, kMaxPrivateCAValidityDays));
  }
  // With validity_days 0 the CA chooses the length, which is not known here, so there is nothing
  // to compare with. For 30 days, 29 passes and 30 fails.
  if (ca.validity_days >= 1 && ca.renew_before_days >= ca.validity_days) {
    return fail("private_ca.renew_before_days", " must be shorter than private_ca.validity_days");
  }
  if (!ValidPrivateCAProfile(ca.profile)) {
    return fail("private_ca.profile", " must be server, client or both");
  }
  // Counted before any name is parsed, so an overlong list is refused without converting its
  // entries.
  const size_t names = p.domains.size() + ca.ip_addresses.size();
  if (names < 1 || names > kMaxPrivateCANames) {
    return fail("domains and private_ca.ip_addresses",
                " must together name 1–100 subject alternative names");
  }

  std::set<std::string, std::less<>> seen;
  for (std::string& domain : p.domains) {
    base::Result<std::string> name = PrivateCAName(domain);
    if (!name) {
      return base::Fail(
          base::Errorf("{}domains: {} is not a valid DNS name", lead, base::Quote(domain)));
    }
    // The set takes a copy because the name is moved into `domain` below. Until then `domain`
    // holds the text as given, which is what the error above quotes.
    if (!seen.insert(*name).second) return fail("domains", " contains a duplicate name");
    domain = std::move(*name);
  }

  // The set is reused for addresses; names and addresses are not compared with each other.
  seen.clear();
  for (std::string& address : ca.ip_addresses) {
    std::optional<IPAddress> ip = ParseIPLiteral(base::TrimSpace(address));
    if (!ip) {
      return base::Fail(base::Errorf("{}private_ca.ip_addresses: {} is not a valid IP address",
                                     lead, base::Quote(address)));
    }
    // IPv4 and its IPv4-mapped IPv6 form print alike, so they count as one address.
    std::string canonical = ip->String();
    if (!seen.insert(canonical).second) {
      return fail("private_ca.ip_addresses", " contains a duplicate address");
    }
    address = std::move(canonical);
  }
  return base::Ok();
}

bool ValidPrivateCAProfile(std::string_view value) {
  return value.empty() || value == "server" || value == "client" || value == "both";
}

std::string EffectiveProfile(const PrivateCAIssuer& issuer) {
  // An empty profile is filled in only for the caller; the stored issuer keeps it empty.
  return issuer.profile.empty() ? "server" : issuer.profile;
}

PrivateCANameLists PrivateCANames(const Certificate& certificate) {
  PrivateCANameLists lists;
  lists.dns = certificate.domains;
  if (certificate.private_ca) lists.ips = certificate.private_ca->ip_addresses;
  return lists;
}

}  // namespace corvane::config
