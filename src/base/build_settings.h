// Settings fixed when the agent is built, in one place: names and values that belong to the
// platform operator or to this build and are compiled in rather than configured, so that no
// configuration document or request can move them.
//
// The DNS names below are this build's placeholders for the Corvane platform's own names; a
// release build for the real platform replaces them here, and only here.
#pragma once

#include <array>
#include <string_view>

namespace corvane::build {

// The platform's API host name and its own domain name. A delegation API reached under either
// name is the platform's own, whose CNAME targets delegation discovery derives itself.
inline constexpr std::string_view kPlatformAPIHost = "api.corvane.io";
inline constexpr std::string_view kPlatformDomain = "corvane.io";

// The agent's version as it reports it (status, the platform's user agent, update checks); a
// release build sets its own.
inline constexpr std::string_view kAgentVersion = "0.1.0";

// The DNS zone under which the platform publishes delegated DNS-01 challenge records; delegation
// discovery derives CNAME targets inside it.
inline constexpr std::string_view kPlatformDNS01Zone = "dns01.corvane.io";

// The suffix of delegation CNAME targets today: a dot followed by kPlatformDNS01Zone.
inline constexpr std::string_view delegationZoneSuffix = ".dns01.corvane.io";

// The suffix the platform used for delegation CNAME targets before the current zone; targets
// saved under it are rewritten to delegationZoneSuffix when a configuration is validated.
inline constexpr std::string_view legacyDelegationZoneSuffix = ".acme-dns.corvane.net";

static_assert(delegationZoneSuffix.starts_with('.') &&
                  delegationZoneSuffix.substr(1) == kPlatformDNS01Zone,
              "delegationZoneSuffix must be a dot followed by the platform's DNS-01 zone");
static_assert(legacyDelegationZoneSuffix.starts_with('.'),
              "legacyDelegationZoneSuffix must begin with a dot");

// The public recursive resolvers the DNS-01 checks ask first, in this order: three operators, so
// that one operator's outage or filtering does not stop the checks.
inline constexpr std::array<std::string_view, 3> kPublicResolvers = {"1.1.1.1:53", "8.8.8.8:53",
                                                                     "9.9.9.9:53"};

// Fixed prefixes of the platform's credentials, shared by the platform client (which checks the
// texts it is given) and redaction (which recognises them in free text).
// An API key: the prefix, then its identifier, a dot and its secret part.
inline constexpr std::string_view kAPIKeyPrefix = "crv_";
// An install token: the prefix, then 12 hex digits, a dot and its secret part.
inline constexpr std::string_view kInstallTokenPrefix = "crvi_";

// The entropy bound to every protected secret, in both directions. It is not a secret (it keeps
// the agent's blobs apart from anything else this machine protects), but it is part of every
// stored secret: changing it makes every secret saved by an earlier build unreadable.
inline constexpr std::string_view kSecretEntropy = "Corvane.Agent.SecretStore.v1";
static_assert(kSecretEntropy.size() == 28, "the secret entropy is 28 ASCII bytes");

// The account the service runs as; its files are trusted like the system's.
inline constexpr std::string_view kAgentServiceAccount = "CorvaneAgent";
// The same account as the system names it where a service's start account is reported.
inline constexpr std::string_view kAgentServiceStartName = "NT SERVICE\\CorvaneAgent";

// The host group whose members administer the machine, as members of the Windows Administrators
// group do (without elevation until they act as root).
inline constexpr std::string_view kAdministratorsGroup = "sudo";

// Self-update. The Ed25519 public key that signs release information, as 44 characters of
// standard base64 (32 bytes), and the trust store entry it is known by. This build carries a
// placeholder key whose private half exists nowhere, so no release verifies until a release
// build sets the maker's key here.
inline constexpr std::string_view kReleaseTrustKey = "VeGlLhLOev0c68hobjcWCSaGMiz4UMa6cPWEm2NJqb4=";
inline constexpr std::string_view kReleaseTrustKeyID = "release-2026-09";
// The host that serves release downloads and the release information, and the platform's public
// API host that keeps the independent release record (fixed, whatever API base is configured).
inline constexpr std::string_view kReleaseAssetHost = "downloads.corvane.io";
inline constexpr std::string_view kReleaseRecordHost = "api.corvane.io";
// The identity of the maker's installer packages: the SHA-1 thumbprint of the code-signing
// certificate (40 hex digits) and the MSI UpgradeCode of the agent product (a GUID without
// braces). Both are compared without regard to letter case.
inline constexpr std::string_view kCodeSigningThumbprint = "0dfa5cded0973bae1aaa8153a6066ec91e0d486c";
inline constexpr std::string_view kMSIUpgradeCode = "16359F57-27BC-4618-BDBA-4A0EBE2B4AA7";

// The protocol label of sealed platform credential deliveries: the first value of the binding
// that every sealed credential is opened under. The platform seals with the same text, so it
// changes only together with the platform's, and names the protocol's version.
inline constexpr std::string_view kSealedCredentialLabel = "corvane-platform-credential-delivery/v1";

// The host's package that installs Java's keytool (/usr/bin/keytool), which keystore outputs and
// keystore monitors start. The agent's own package only recommends it, so a host may lack it: a
// configured keytool that does not exist is refused with the name of this package.
inline constexpr std::string_view kKeytoolPackage = "openjdk-17-jre-headless";

// The folder that stands for the Windows system directory: the one folder where the agent finds
// the system's own programs it starts by name (Windows PowerShell below "WindowsPowerShell/v1.0",
// the installer program "msiexec"). Never searched through PATH.
inline constexpr std::string_view kSystemDirectory = "/usr/lib/corvane/system32";
// Where the installer stand-in records installed products, one file per product code: root only,
// outside the data directory, so that the service's own files cannot vouch for what is installed.
inline constexpr std::string_view kInstalledProductsDirectory = "/etc/corvane/products";

}  // namespace corvane::build
