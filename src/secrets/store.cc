#include "secrets/store.h"

#include <fmt/format.h>
#include <openssl/evp.h>

#include <utility>

#include "base/build_settings.h"
#include "base/format.h"

namespace corvane::secrets {
namespace {

base::Error Unreadable(const base::Error& cause) {
  return base::Error::Wrapping(fmt::format("{}: {}", kErrUnreadable.message(), cause.message()),
                               cause)
      .WithIdentity(kErrUnreadable);
}

// The associated data a secret is sealed with: the build's entropy text, a NUL, and the exact
// bytes of the reference. A blob therefore opens only under the reference it was written for;
// copied to another secret's file it reads as unreadable rather than as the other secret.
std::string BoundEntropy(std::string_view reference) {
  std::string entropy(build::kSecretEntropy);
  entropy.push_back('\0');
  entropy.append(reference);
  return entropy;
}

}  // namespace

Store::Store(safeio::Store& files, platform::MachineProtection protection)
    : files_(&files), protection_(std::move(protection)) {}

Store Store::New(safeio::Store& files) { return Store(files, platform::MachineProtection()); }

Store Store::New(safeio::Store& files, platform::MachineProtection protection) {
  return Store(files, std::move(protection));
}

base::Result<base::SecretBuffer> Store::crypt(std::span<const uint8_t> data, bool encode,
                                              std::string_view entropy) const {
  if (data.empty()) return base::Fail("empty protected data");
  // The platform's reasons stay here: to the caller, a secret this host cannot seal or open is
  // one condition.
  const base::Error failed("protected secret cannot be decoded by this host");
  if (encode) {
    auto blob = protection_.Protect(data, entropy);
    if (!blob) return base::Fail(failed);
    base::SecretBuffer out{std::span<const uint8_t>(*blob)};
    base::Cleanse(blob->data(), blob->size());
    return out;
  }
  auto plain = protection_.Unprotect(data, entropy);
  if (!plain) return base::Fail(failed);
  return std::move(*plain);
}

base::Status Store::Put(std::string_view reference, const base::SecretBuffer& value) const {
  if (reference.empty() || value.empty() || value.size() > kMaxSecretSize) {
    return base::Fail("invalid secret input");
  }
  // The blob wipes itself on every exit, whatever Write returned.
  auto blob = crypt(value.span(), true, BoundEntropy(reference));
  if (!blob) return base::Fail(blob.error());
  return files_->Write(filename(reference), blob->view());
}

base::Result<base::SecretBuffer> Store::Get(std::string_view reference) const {
  auto data = files_->Read(filename(reference), kMaxSecretFileSize);
  if (!data) {
    if (data.error().Is(safeio::kErrNotExist)) return base::Fail(data.error());
    return base::Fail(Unreadable(data.error()));
  }
  const base::SecretBuffer blob = base::SecretBuffer::Take(*data);
  auto value = crypt(blob.span(), false, BoundEntropy(reference));
  if (value) return value;
  // Secrets written by earlier builds were sealed with the entropy text alone. Such a blob names
  // no reference, so a moved one cannot be told from one in place; accepting it adds nothing a
  // bound blob could use, as a bound blob never opens without its reference. Every Put writes
  // the bound form.
  if (auto legacy = crypt(blob.span(), false, build::kSecretEntropy); legacy) return legacy;
  return base::Fail(Unreadable(value.error()));
}

base::Result<platform::FileVersion> Store::Version(std::string_view reference) const {
  return files_->Version(filename(reference));
}

base::Status Store::Remove(std::string_view reference) const {
  return files_->Remove(filename(reference));
}

std::string RemoteRef(std::string_view workflow_id, std::string_view name) {
  return fmt::format("remote:{}:{}", workflow_id, name);
}

std::string SealingRef(std::string_view key_id) { return fmt::format("sealing:{}", key_id); }

std::string filename(std::string_view reference) {
  unsigned char digest[EVP_MAX_MD_SIZE];
  unsigned int size = 0;
  // Hashing a buffer in memory fails only in a broken OpenSSL. The empty name is then refused by
  // the data directory as an invalid name, so no secret is ever stored under a wrong one.
  if (EVP_Digest(reference.data(), reference.size(), digest, &size, EVP_sha256(), nullptr) != 1 ||
      size != 32) {
    return "";
  }
  return "secret-" + base::Hex(std::span<const uint8_t>(digest, size)) + ".bin";
}

}  // namespace corvane::secrets
