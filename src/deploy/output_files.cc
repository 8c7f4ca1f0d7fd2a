#include "deploy/output_files.h"

#include <fmt/format.h>

#include <memory>
#include <optional>

#include "certificates/pem.h"
#include "config/identifiers.h"
#include "deploy/bundles.h"
#include "deploy/key_pem.h"
#include "platform/access_list.h"
#include "safeio/directories.h"
#include "safeio/name_classes.h"
#include "safeio/patterns.h"
#include "safeio/store.h"

namespace corvane::deploy {
namespace {

base::SecretBuffer Copy(std::span<const uint8_t> bytes) { return base::SecretBuffer(bytes); }

// The chain text after its first PEM block (the intermediates, byte for byte as issued).
std::string_view AfterFirstBlock(std::string_view chain) {
  auto first = certificates::NextPEMBlock(chain, 0, "");
  if (!first) return {};
  return chain.substr(first->end);
}

// The type of the first PEM block of `content`, if it has one.
std::optional<std::string> FirstBlockType(std::string_view content) {
  auto block = certificates::NextPEMBlock(content, 0, "");
  if (!block) return std::nullopt;
  return block->type;
}

bool PlaintextKey(std::string_view content) {
  const auto type = FirstBlockType(content);
  return type && type->find("PRIVATE KEY") != std::string::npos &&
         type->find("ENCRYPTED") == std::string::npos;
}

std::string Stamp(base::Time now) {
  const base::Time::Civil c = now.UTC();
  return fmt::format("{:04d}{:02d}{:02d}-{:02d}{:02d}{:02d}", c.year, c.month, c.day, c.hour,
                     c.minute, c.second);
}

// The previous contents of one write; absent names had no file. Wiped on destruction.
using Previous = std::map<std::string, base::SecretBuffer, std::less<>>;

// Writes back what the names written so far held before this call, or removes them; errors are
// ignored, as the call's own error is what the caller must see.
void RollBack(safeio::Store& store, const std::vector<std::string>& written,
              const Previous& previous) {
  for (const std::string& name : written) {
    const auto it = previous.find(name);
    if (it != previous.end()) {
      (void)store.Write(name, it->second.view());
    } else {
      (void)store.Remove(name);
    }
  }
}

}  // namespace

OutputWriteFaults& outputWriteFaultsForTesting() {
  static OutputWriteFaults faults;
  return faults;
}

base::Result<base::SecretBuffer> outputPrivateKeyPEM(const config::Output& output,
                                                     EVP_PKEY* privateKey,
                                                     std::span<const uint8_t> password) {
  if (!output.unencrypted_key) return encryptPrivateKeyPEM(privateKey, password);
  auto der = privateKeyInfoDER(privateKey);
  if (!der) return base::Fail(der.error());
  return certificates::SecretPEM("PRIVATE KEY", der->span());
}

base::Result<FileSet> ExportFiles(const config::Output& output,
                                  std::span<const certificates::Certificate> certs,
                                  EVP_PKEY* privateKey, std::string_view chain,
                                  const std::vector<std::string>& domains,
                                  std::span<const uint8_t> password, PendingKey* pending) {
  if (certs.empty()) return base::Fail("invalid certificate chain");
  const certificates::Certificate& leaf = certs.front();
  const std::string& name = output.name;
  const std::string& kind = output.kind;
  FileSet files;
  if (kind == "der") {
    files.emplace(name + ".cer", Copy(leaf.DER()));
    return files;
  }
  if (kind == "pem" || kind == "crtkey") {
    const std::string key_name = name + (kind == "pem" ? "-key.pem" : ".key");
    const bool deferred = pending != nullptr && !output.unencrypted_key;
    if (deferred) {
      // The encryption's own first check, made now so that the set fails as it would have.
      if (password.empty()) return base::Fail("a private-key encryption password is required");
      *pending = PendingKey{key_name, privateKey};
    } else {
      auto key = outputPrivateKeyPEM(output, privateKey, password);
      if (!key) return base::Fail(key.error());
      files.emplace(key_name, std::move(*key));
    }
    base::SecretBuffer leaf_pem(certificates::PEM("CERTIFICATE", leaf.DER()));
    const std::string_view rest = AfterFirstBlock(chain);
    if (kind == "pem") {
      files.emplace(name + "-crt.pem", std::move(leaf_pem));
      files.emplace(name + "-chain.pem", base::SecretBuffer(chain));
      files.emplace(name + "-chain-only.pem", base::SecretBuffer(rest));
    } else {
      files.emplace(name + ".crt", std::move(leaf_pem));
      files.emplace(name + "-chain.crt", base::SecretBuffer(rest));
    }
    return files;
  }
  if (kind == "pfx" || kind == "p12" || kind == "centralssl") {
    if (password.empty()) return base::Fail("a protected PKCS#12 password is required");
    auto p12 = packPKCS12(privateKey, certs, password);
    if (!p12) return base::Fail(p12.error());
    if (kind != "centralssl") {
      files.emplace(name + "." + kind, std::move(*p12));
      return files;
    }
    for (const std::string& domain : domains) {
      auto normal = config::Domain(domain, true);
      if (!normal || *normal != domain) {
        return base::Fail("invalid Central Certificate Store hostname");
      }
      std::string file = domain;
      if (file.starts_with("*.")) file[0] = '_';
      file += ".pfx";
      // A wildcard name keeps the "_." form the web server looks for; the rest of the name
      // must be a valid store file name like any other.
      if (!safeio::ValidOutputName(file)) {
        return base::Fail("Central Certificate Store filename exceeds limits");
      }
      files.insert_or_assign(file, p12->Clone());
    }
    return files;
  }
  if (kind == "p7b") {
    const std::vector<uint8_t> p7 = packPKCS7(certs);
    files.emplace(name + ".p7b", base::SecretBuffer(std::span<const uint8_t>(p7)));
    return files;
  }
  return base::Fail("unsupported file format");
}

base::Status writeOutput(std::string_view directory, std::string_view backupDirectory,
                         FileSet& files, std::span<const std::string> readers,
                         std::span<const uint8_t> password, bool unencryptedKey, base::Clock& clock,
                         const PendingKey& pending) {
  auto store = safeio::OpenWithReaders(directory, readers);
  if (!store) return base::Fail(store.error());

  Previous previous;
  auto readPrevious = [&](const std::string& name) -> base::Status {
    auto data = (*store)->Read(name, kMaxExistingOutputFile);
    if (!data) {
      if (data.error().Is(safeio::kErrNotExist)) return base::Ok();
      return base::Fail(data.error());
    }
    previous.emplace(name, base::SecretBuffer::Take(*data));
    return base::Ok();
  };
  for (const auto& [name, content] : files) {
    if (auto ok = readPrevious(name); !ok) return ok;
  }

  // An encrypted key file keeps its bytes while its key is the same, although each encryption
  // draws a fresh salt and IV; the server reading it then sees no change. The pending key is
  // compared with the old file's key directly, and encrypted only when that differs.
  if (!pending.name.empty()) {
    if (auto ok = readPrevious(pending.name); !ok) return ok;
    const auto it = previous.find(pending.name);
    std::optional<base::SecretBuffer> content;
    if (it != previous.end()) {
      auto old_key = decryptPrivateKeyPEM(it->second.view(), password);
      if (old_key && samePrivateKey(old_key->get(), pending.key)) content = it->second.Clone();
    }
    if (!content) {
      auto encrypted = encryptPrivateKeyPEM(pending.key, password);
      if (!encrypted) return base::Fail(encrypted.error());
      content = std::move(*encrypted);
    }
    files.insert_or_assign(pending.name, std::move(*content));
  }
  if (!password.empty()) {
    for (auto& [name, content] : files) {
      if (name == pending.name) continue;
      const auto it = previous.find(name);
      if (it == previous.end()) continue;
      auto old_key = decryptPrivateKeyPEM(it->second.view(), password);
      if (!old_key) continue;
      auto new_key = decryptPrivateKeyPEM(content.view(), password);
      if (new_key && samePrivateKey(old_key->get(), new_key->get())) {
        content = it->second.Clone();
      }
    }
  }

  if (!backupDirectory.empty()) {
    const std::string stamp = Stamp(clock.Now());
    auto backups = safeio::OpenWithReaders(backupDirectory, readers);
    if (!backups) return base::Fail(backups.error());
    for (const auto& [name, content] : files) {
      const auto it = previous.find(name);
      if (it == previous.end() || it->second == content) continue;
      // A plaintext key is never copied into the backups of an output that protects its keys.
      if (!unencryptedKey && PlaintextKey(it->second.view())) continue;
      // The stamp can take a key file's name out of the key-bearing names ("-key.pem").
      const std::string backup = backupFileName(name, stamp);
      if (auto ok = safeio::KeyBearing(name) ? (*backups)->WriteKeyFile(backup, it->second.view())
                                             : (*backups)->Write(backup, it->second.view());
          !ok) {
        return ok;
      }
    }
  }

  std::vector<std::string> written;
  const OutputWriteFaults& faults = outputWriteFaultsForTesting();
  for (const auto& [name, content] : files) {
    const auto it = previous.find(name);
    const bool exists = it != previous.end();
    const bool same = exists ? it->second == content : content.empty();
    base::Status step = base::Ok();
    if (same) {
      if (!exists) continue;
      if (faults.before_grant) step = faults.before_grant(name);
      if (step) step = safeio::PrepareSharedOutputFile((*store)->FilePath(name), readers);
    } else {
      if (faults.before_write) step = faults.before_write(name);
      if (step) step = (*store)->Write(name, content.view());
      if (step) written.push_back(name);
    }
    if (!step) {
      // A failed grant restores the set just like a failed write: a new certificate must never
      // be left beside an old key.
      RollBack(**store, written, previous);
      return step;
    }
  }
  return base::Ok();
}

std::string backupFileName(std::string_view name, std::string_view stamp) {
  size_t dot = name.rfind('.');
  if (dot != std::string_view::npos && name.find_first_of("/\\", dot) != std::string_view::npos) {
    dot = std::string_view::npos;
  }
  const std::string_view base = dot == std::string_view::npos ? name : name.substr(0, dot);
  const std::string_view ext = dot == std::string_view::npos ? "" : name.substr(dot);
  return fmt::format("{}-{}{}", base, stamp, ext);
}

base::Error exportWriteError(std::string_view outputID, const base::Error& error) {
  if (error.Is(platform::kErrUntrustedOwner)) {
    return base::Error(fmt::format(
        "output {}: destination directory is not owned by SYSTEM, Administrators, or this "
        "service account; delete the directory and let the agent create it, or reassign its "
        "owner (e.g. takeown /f <folder> /a)",
        outputID));
  }
  return base::Error(fmt::format("output {}: private destination write failed", outputID));
}

std::vector<std::string> sortedFileNames(const FileSet& files) {
  std::vector<std::string> names;
  names.reserve(files.size());
  for (const auto& [name, content] : files) names.push_back(name);
  return names;
}

}  // namespace corvane::deploy
