#include "deploy/legacy.h"

#include <openssl/x509.h>

#include <utility>

#include "base/json/bind.h"
#include "certificates/parse.h"
#include "certificates/pem.h"
#include "certificates/validate.h"
#include "config/identifiers.h"
#include "deploy/bundles.h"
#include "deploy/key_pem.h"
#include "deploy/output_files.h"
#include "platform/host_path.h"
#include "safeio/store.h"

namespace corvane::deploy {
namespace {

constexpr std::string_view kPrivateKeyFile = "privkey.pem";
constexpr std::string_view kChanged = "immutable generation content changed";

// Whether an existing "privkey.pem" that differs from the new one is an encrypted form of the same
// key under `password`, and may stay.
bool SameKeyFile(std::string_view existing, EVP_PKEY* key, std::span<const uint8_t> password) {
  auto old = decryptPrivateKeyPEM(existing, password);
  return old && samePrivateKey(old->get(), key);
}

}  // namespace

std::pair<Result, base::Status> Filesystem(const config::Deployment& target,
                                           std::string_view generation, std::string_view chain,
                                           std::string_view key,
                                           const std::vector<std::string>& domains,
                                           std::span<const uint8_t> password, base::Clock& clock) {
  Result result;
  result.TargetID = target.id;
  result.Generation = std::string(generation);
  result.Phase = std::string(kPhaseStaging);
  result.UpdatedAt = clock.Now();
  auto fail = [&result](base::Error e) {
    return std::pair<Result, base::Status>{result, base::Fail(std::move(e))};
  };
  if (!config::ValidID(generation)) return fail(base::Error("invalid artifact generation"));
  // Read once, for the check and for the key file.
  auto certs = certificates::Parse(chain);
  if (!certs) return fail(certs.error());
  auto read_key = parsePrivateKeyPEM(key);
  const PrivateKey private_key = read_key ? std::move(*read_key) : PrivateKey();
  if (auto facts = certificates::Validate(*certs, private_key.get(), domains, clock.Now());
      !facts) {
    return fail(facts.error());
  }
  auto plan_store = safeio::OpenWithReaders(target.directory, {});
  if (!plan_store) return fail(plan_store.error());
  result.Directory = platform::CleanPath(
      platform::JoinPath(target.directory, "generation-" + std::string(generation)));
  auto store = safeio::OpenWithReaders(result.Directory, {});
  if (!store) return fail(store.error());

  auto first = certificates::NextPEMBlock(chain, 0, "CERTIFICATE");
  if (!first) return fail(base::Error("invalid certificate chain"));
  auto encrypted = encryptPrivateKeyPEM(private_key.get(), password);
  if (!encrypted) return fail(encrypted.error());

  FileSet files;
  files.emplace("cert.pem", base::SecretBuffer(certificates::PEM("CERTIFICATE", first->der)));
  files.emplace("chain.pem", base::SecretBuffer(chain.substr(first->end)));
  files.emplace("fullchain.pem", base::SecretBuffer(chain));
  files.emplace(std::string(kPrivateKeyFile), std::move(*encrypted));
  for (const auto& [name, content] : files) result.Files.push_back(name);

  for (const auto& [name, content] : files) {
    auto existing = (*store)->Read(name, kMaxGenerationFile);
    if (!existing) {
      if (!existing.error().Is(safeio::kErrNotExist)) return fail(existing.error());
      // The key's fixed name is not a key-bearing one; the file is protected as one all the same.
      if (auto ok = name == kPrivateKeyFile ? (*store)->WriteKeyFile(name, content.view())
                                            : (*store)->Write(name, content.view());
          !ok) {
        return fail(ok.error());
      }
      continue;
    }
    const base::SecretBuffer old = base::SecretBuffer::Take(*existing);
    if (old.view() == content.view()) continue;
    if (name == kPrivateKeyFile) {
      if (old.view() == key) {
        if (auto ok = (*store)->WriteKeyFile(name, content.view()); !ok) return fail(ok.error());
        continue;
      }
      if (SameKeyFile(old.view(), private_key.get(), password)) continue;
    }
    return fail(base::Error(std::string(kChanged)));
  }

  result.Phase = std::string(kPhaseStaged);
  if (auto ok = (*plan_store)->Write(kDeploymentRecord, base::json::Marshal(result)); !ok) {
    return fail(ok.error());
  }
  result.UpdatedAt = clock.Now();
  return {result, (*plan_store)->Write(kDeploymentRecord, base::json::Marshal(result))};
}

}  // namespace corvane::deploy
