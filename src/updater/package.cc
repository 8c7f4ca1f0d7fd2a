// The package checks of an installation: the hold, the Authenticode signer, the MSI identity of
// the package and of the installed product, and the installer's start.
#include <openssl/sha.h>

#include <fmt/format.h>

#include "base/format.h"
#include "base/strings.h"
#include "platform/authenticode.h"
#include "platform/msi_database.h"
#include "platform/package_hold.h"
#include "platform/process.h"
#include "safeio/trusted_program.h"
#include "updater/manager.h"
#include "updater/version.h"

namespace corvane::updater {
namespace {

constexpr size_t kMaxCertificateBytes = 1'048'576;
// The longest identity value the installer engine returns into its fixed buffers.
constexpr size_t kMaxIdentityChars = 256;

// Takes the installer engine's code out of the error, or 1627 when the error carries none, so that
// the messages below have a number to show.
int StatusCode(const base::Error& err) {
  const auto* status = err.As<platform::MsiStatus>();
  return status != nullptr ? status->code : 1627;  // ERROR_FUNCTION_FAILED
}

}  // namespace

// The opened handle moves into a shared pointer because std::function needs copyable callables.
// Both callables own it jointly, so the object lives until the last copy of either is gone.
base::Result<Hold> holdPackage(std::string_view path) {
  auto opened = platform::PackageHold::Open(path);
  if (!opened) return base::Fail(opened.error());
  auto shared = std::make_shared<platform::PackageHold>(std::move(*opened));
  return Hold{.confirm = [shared] { return shared->Confirm(); },
              .release = [shared] { shared->Release(); }};
}

// Checks the signer, then the package against the release, then the release against the installed
// product, stopping at the first failure. The handle stays in scope until the return because
// read_path was obtained from it.
base::Status Manager::verifyPackage(const base::Context& ctx, std::string_view path,
                                    std::string_view running, const ReleaseInfo& info) {
  // A second handle, as the hold's, through which every check reads the very file held.
  auto handle = platform::PackageHold::Open(path);
  if (!handle) return base::Fail("release package could not be locked for verification");
  const std::string read_path = handle->ReadPath();
  // The signer comes first, so the MSI database is opened only for a package whose signature and
  // thumbprint matched.
  if (auto s = verifyAuthenticode(ctx, read_path); !s) return s;
  return verifyMSIIdentity(read_path, running, info);
}

// Compares the SHA-1 of the signer's DER certificate with the identity's thumbprint: 20 digest
// bytes become 40 hex digits, compared without regard to case. A valid signature from another
// certificate is therefore refused.
base::Status Manager::verifyAuthenticode(const base::Context& ctx, std::string_view read_path) {
  auto signer = platform::VerifyAuthenticode(ctx, read_path);
  if (!signer) {
    // This error kind gets a fixed message; other failures carry the platform's text, such as the
    // osslsigncode exit status.
    if (signer.error().Is(platform::kErrAuthenticodeSigner)) {
      return base::Fail("verified release signer is unavailable");
    }
    return base::Fail(
        base::Errorf("release Authenticode verification failed ({})", signer.error().message()));
  }
  const auto& der = signer->certificate;
  if (der.empty() || der.size() > kMaxCertificateBytes) {
    return base::Fail("verified release certificate is invalid");
  }
  unsigned char digest[SHA_DIGEST_LENGTH];
  SHA1(der.data(), der.size(), digest);
  if (!base::EqualFoldASCII(base::Hex(std::span<const uint8_t>(digest, sizeof digest)),
                            identity.signerThumbprint)) {
    return base::Fail("verified release signer does not match the compiled identity");
  }
  return base::Ok();
}

base::Status Manager::verifyMSIIdentity(std::string_view read_path, std::string_view running,
                                        const ReleaseInfo& info) {
  if (auto s = inspectMSIPackage(read_path, info); !s) return s;
  return verifyInstalledProduct(running, info);
}

// Reads three properties and the package code from the database and compares each with the release
// information through identityEqual.
base::Status Manager::inspectMSIPackage(std::string_view read_path, const ReleaseInfo& info) {
  auto db = platform::MsiDatabase::OpenReadOnly(read_path);
  if (!db) {
    return base::Fail(base::Errorf("MSI identity inspection failed ({})", StatusCode(db.error())));
  }
  // Holds pointers into info, not copies, so info must outlive the loop.
  const std::pair<const char*, const std::string*> properties[] = {
      {"ProductCode", &info.productCode},
      {"UpgradeCode", &info.upgradeCode},
      {"ProductVersion", &info.productVersion},
  };
  for (const auto& [name, expected] : properties) {
    auto value = db->Property(name);
    // A failed read and an absent property are told apart: the first reports a code, the second an
    // incomplete identity.
    if (!value) {
      return base::Fail(
          base::Errorf("MSI identity inspection failed ({})", StatusCode(value.error())));
    }
    if (!value->has_value()) return base::Fail("MSI identity is incomplete");
    if ((*value)->size() > kMaxIdentityChars || !identityEqual(name, **value, *expected)) {
      return base::Fail("MSI identity does not match the authorized release");
    }
  }
  auto package_code = db->PackageCode();
  if (!package_code) {
    return base::Fail(
        base::Errorf("MSI summary inspection failed ({})", StatusCode(package_code.error())));
  }
  // The package code comes from the summary information, not from a property, and so is compared
  // on its own.
  if (package_code->size() > kMaxIdentityChars ||
      !identityEqual("PackageCode", *package_code, info.packageCode)) {
    return base::Fail("MSI package identity does not match the authorized release");
  }
  return base::Ok();
}

base::Status Manager::verifyInstalledProduct(std::string_view running, const ReleaseInfo& info) {
  if (!products) return base::Fail("installed MSI identity inspection failed (1627)");
  // The lookup gets one spelling, braced and upper-case: ab12 becomes {AB12}.
  std::string upgrade = "{" + std::string(StripBraces(info.upgradeCode)) + "}";
  for (char& c : upgrade) {
    if (c >= 'a' && c <= 'z') c = static_cast<char>(c - 'a' + 'A');
  }
  auto related = products->RelatedProducts(upgrade);
  if (!related) {
    return base::Fail(
        base::Errorf("installed MSI identity inspection failed ({})", StatusCode(related.error())));
  }
  if (related->empty()) {
    return base::Fail("an installed Corvane Agent MSI is required for automatic update");
  }
  // Each related product must pass, not just one: with 1.7.3 running, installed products at 1.7.3
  // and 1.7.2 are refused.
  for (const auto& product : *related) {
    auto version = products->VersionString(product);
    if (!version || *version != running) {
      return base::Fail("installed MSI version does not match the running agent");
    }
    auto newer = IsNewer(info.productVersion, *version);
    if (!newer || !*newer) return base::Fail("MSI is not a newer upgrade of the installed product");
    // Windows Installer treats a package with the installed product's code as the same product,
    // not as a major upgrade.
    if (identityEqual("ProductCode", product, info.productCode)) {
      return base::Fail("major upgrade must use a new MSI product code");
    }
  }
  return base::Ok();
}

base::Result<int64_t> Manager::launchInstaller(std::string_view package_path,
                                               std::string_view log_path) {
  // The installer runs with the service's rights: a program that an ordinary account could have
  // planted or replaced in the system directory must not run.
  auto program = safeio::TrustedProgram(systemDirectory + "/msiexec");
  if (!program) return base::Fail(program.error());
  // Starts the path TrustedProgram returned rather than the one composed above. Arguments go as a
  // list, so a path with spaces needs no quoting here.
  platform::ProcessOptions options{
      .program = *program,
      .args = {"/i", std::string(package_path), "/qn", "/norestart", "REBOOT=ReallySuppress",
               "/l*v", std::string(log_path)},
      .env = platform::OwnEnvironment(),
  };
  // Standard streams on the null device; no shell; the installer replaces this service, so it is
  // never waited for.
  auto process = platform::Process::Start(options);
  if (!process) return base::Fail(process.error());
  // The process id goes back through Install to its caller as out.pid.
  return process->Detach();
}

}  // namespace corvane::updater
