/*
 * Rewrites an ACME directory URL into one canonical spelling and answers lookups in a constant
 * table of known CAs. The rewrite first demands a URL that HTTPS() accepts, then rebuilds it from
 * the normalized host, port and path. Lookups compare bytes and do not normalize their argument,
 * so an equivalent URL in another spelling finds nothing.
 */
#include "config/acme_directory.h"

#include <array>

#include "base/strings.h"
#include "config/identifiers.h"
#include "config/idna.h"
#include "config/ip_literal.h"
#include "config/url.h"

namespace corvane::config {
namespace {

// Both constants serve the preset table and LetsEncrypt(), which keeps the two in agreement.
constexpr std::string_view kLetsEncryptStaging =
    "https://acme-staging-v02.api.letsencrypt.org/directory";
constexpr std::string_view kLetsEncryptProduction =
    "https://acme-v02.api.letsencrypt.org/directory";

constexpr std::string_view kDigiCertSource =
    "https://docs.digicert.com/en/certcentral/certificate-tools/"
    "certificate-lifecycle-automation-guides/third-party-acme-integration/acme-directory-urls.html";

// Keep the count equal to the number of entries: a larger one would add blank presets, and an
// empty directory would then match one of them.
constexpr std::array<ACMEPreset, 14> kPresets = {{
    {"letsencrypt-staging", "Let's Encrypt \u2014 staging (test certificates)", kLetsEncryptStaging,
     false, ""},
    {"letsencrypt-production", "Let's Encrypt \u2014 production", kLetsEncryptProduction, false,
     ""},
    {"zerossl", "ZeroSSL", "https://acme.zerossl.com/v2/DV90", true, ""},
    {"sslcom-ecc", "SSL.com \u2014 ECC", "https://acme.ssl.com/sslcom-dv-ecc", true, ""},
    {"sslcom-rsa", "SSL.com \u2014 RSA", "https://acme.ssl.com/sslcom-dv-rsa", true, ""},
    {"actalis", "Actalis", "https://acme-api.actalis.com/acme/directory", true, ""},
    {"google-production", "Google Trust Services \u2014 production",
     "https://dv.acme-v02.api.pki.goog/directory", true, ""},
    {"google-staging", "Google Trust Services \u2014 staging (test certificates)",
     "https://dv.acme-v02.test-api.pki.goog/directory", true, ""},
    {"digicert-us", "DigiCert \u2014 US", "https://acme.digicert.com/v2/acme/directory/", true,
     kDigiCertSource},
    {"digicert-eu", "DigiCert \u2014 EU", "https://acme.digicert.eu/v2/acme/directory/", true,
     kDigiCertSource},
    {"digicert-jp", "DigiCert \u2014 Japan", "https://acme.digicert.co.jp/v2/acme/directory/", true,
     kDigiCertSource},
    {"sectigo-dv", "Sectigo \u2014 DV", "https://acme.sectigo.com/v2/DV", true,
     "https://www.sectigo.com/knowledge-base/detail/Sectigo-ACME-Server-URLs"},
    {"sectigo-ov", "Sectigo \u2014 OV", "https://acme.sectigo.com/v2/OV", true,
     "https://www.sectigo.com/knowledge-base/detail/Getting-started-with-Sectigo-ACME-for-OV"},
    {"globalsign-atlas", "GlobalSign Atlas \u2014 EMEA",
     "https://emea.acme.atlas.globalsign.com/directory", true,
     "https://support.globalsign.com/atlas/atlas-acme/atlas-acme-getting-started"},
}};

// A port of 1 to 65535 written in decimal (leading zeros allowed), or 0.
uint32_t ParsePort(std::string_view text) {
  uint32_t port = 0;
  for (char c : text) {
    if (c < '0' || c > '9') return 0;
    port = port * 10 + static_cast<uint32_t>(c - '0');
    // Checking after each digit bounds the next step to 65535 * 10 + 9 = 655359, so a long run of
    // digits cannot overflow.
    if (port > 65535) return 0;
  }
  return port;
}

}  // namespace

std::span<const ACMEPreset> ACMEPresets() { return kPresets; }

std::optional<ACMEPreset> ACMEPresetForDirectory(std::string_view directory) {
  for (const ACMEPreset& preset : kPresets) {
    if (preset.Directory == directory) return preset;
  }
  return std::nullopt;
}

bool LetsEncrypt(std::string_view directory) {
  return directory == kLetsEncryptProduction || directory == kLetsEncryptStaging;
}

base::Result<std::string> normalizedACMEDirectory(std::string_view raw) {
  if (auto st = HTTPS(raw); !st) return base::Fail(st.error());
  auto url = ParseURL(raw);
  if (!url) return base::Fail(std::string(kInvalidACMEDirectoryURL));

  std::string host;
  const std::string hostname = url->Hostname();
  // Addresses skip the IDNA step and take their canonical text, so 2001:DB8:0::1 becomes
  // 2001:db8::1.
  if (auto ip = ParseIPLiteral(hostname)) {
    host = ip->String();
  } else {
    auto ascii = ToASCIILookup(hostname);
    if (!ascii) return base::Fail(std::string(kInvalidACMEDirectoryHost));
    host = base::ToLowerASCII(*ascii);
    // One trailing dot is dropped, which can leave nothing of the host, hence the second check.
    if (!host.empty() && host.back() == '.') host.pop_back();
    if (host.empty()) return base::Fail(std::string(kInvalidACMEDirectoryHost));
  }

  // A colon marks an IPv6 address, which needs brackets so that its last group is not read as a
  // port.
  std::string authority = host.find(':') != std::string::npos ? "[" + host + "]" : host;
  // An empty port, as in "host:/", counts as no port. Others are printed from the parsed number,
  // so 08443 becomes 8443 and 00443 disappears as the default.
  if (const std::string port_text = url->Port(); !port_text.empty()) {
    const uint32_t port = ParsePort(port_text);
    if (port == 0) return base::Fail(std::string(kInvalidACMEDirectoryPort));
    if (port != 443) authority += ":" + std::to_string(port);
  }
  // The escaped form keeps %2F distinct from a real slash, so different paths do not merge.
  std::string path = url->EscapedPath();
  if (path.empty()) path = "/";
  return "https://" + authority + path;
}

}  // namespace corvane::config
