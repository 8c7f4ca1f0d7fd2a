#include "platform/machine_protect.h"

#include <fcntl.h>
#include <openssl/evp.h>
#include <sys/stat.h>
#include <unistd.h>

#include <algorithm>
#include <array>
#include <cerrno>
#include <climits>
#include <cstdio>
#include <memory>

#include "base/openssl.h"
#include "platform/directory.h"
#include "platform/host_path.h"
#include "platform/linux/host.h"
#include "platform/random.h"

namespace corvane::platform {
namespace {

using host::UniqueFd;

constexpr uint8_t kBlobVersion = 0x01;

// Freeing the context also wipes the expanded key it holds.
using CipherCtx = std::unique_ptr<EVP_CIPHER_CTX, base::OpenSSLDeleter<EVP_CIPHER_CTX_free>>;

base::Error Refused(std::string_view path, std::string_view why, bool directory = false) {
  return base::Errorf("machine key {}{}: {}", directory ? "directory " : "", path, why)
      .WithIdentity(kErrMachineKeyRefused);
}

base::Error Unreadable(std::string_view why) {
  return base::Errorf("{}: {}", kErrProtectedDataUnreadable.message(), why)
      .WithIdentity(kErrProtectedDataUnreadable);
}

base::Error CryptoFailure(std::string_view step) {
  return base::Errorf("machine protection: {} failed", step);
}

// Where the key lives: <parent>/<dir_name>/<file>. The parent chain is pinned and checked like
// every directory the agent builds on; the key directory itself must be root's alone.
struct KeyLocation {
  std::string path;
  std::string parent;
  std::string dir_name;
  std::string dir;
  std::string file;
};

base::Result<KeyLocation> Locate(std::string_view key_path) {
  if (!IsAbsolutePath(key_path)) return base::Fail(Refused(key_path, "path must be absolute"));
  KeyLocation loc;
  loc.path = CleanPath(key_path);
  const size_t slash = loc.path.rfind('/');
  loc.file = loc.path.substr(slash + 1);
  loc.dir = loc.path.substr(0, slash);
  if (loc.file.empty() || loc.dir.empty()) {
    return base::Fail(Refused(key_path, "must be a file in a directory of its own"));
  }
  const size_t dir_slash = loc.dir.rfind('/');
  loc.dir_name = loc.dir.substr(dir_slash + 1);
  loc.parent = dir_slash == 0 ? "/" : loc.dir.substr(0, dir_slash);
  return loc;
}

// Only root may own the key and its directory, and nobody else may reach them: the mode's group
// and other bits must be clear. (A POSIX access list cannot widen that: its mask is the group
// bits, so named entries get nothing when they are clear.)
base::Status CheckRootOnly(const struct stat& st, std::string_view path, bool directory) {
  if (st.st_uid != 0) return base::Fail(Refused(path, "not owned by root", directory));
  if ((st.st_mode & 077) != 0) {
    return base::Fail(
        Refused(path, "accessible by group or others (mode must be root-only)", directory));
  }
  return base::Ok();
}

// Opens the key directory as a handle on the directory itself, creating it root-only (0700) when
// asked and missing. A link in its place, another owner or wider permissions are refused.
base::Result<UniqueFd> OpenKeyDirectory(int parent_fd, const KeyLocation& loc, bool create) {
  constexpr int kFlags = O_PATH | O_DIRECTORY | O_NOFOLLOW | O_CLOEXEC;
  const char* name = loc.dir_name.c_str();
  bool created = false;
  UniqueFd fd(::openat(parent_fd, name, kFlags));
  if (!fd.valid() && errno == ENOENT && create) {
    if (::mkdirat(parent_fd, name, 0700) == 0) {
      created = true;
    } else if (errno != EEXIST) {
      return base::Fail(host::SysError("create directory", loc.dir, errno));
    }
    fd = UniqueFd(::openat(parent_fd, name, kFlags));
  }
  if (!fd.valid()) {
    if (errno == ENOTDIR || errno == ELOOP) {
      return base::Fail(Refused(loc.dir, "must be a real directory, not a link or a file", true));
    }
    return base::Fail(host::SysError("open", loc.dir, errno));
  }
  // The process umask may have taken bits from mkdirat's mode; the directory is made exactly
  // root-only through its own handle, never by its name.
  if (created && ::chmod(host::ProcFdPath(fd.get()).c_str(), 0700) != 0) {
    return base::Fail(host::SysError("chmod", loc.dir, errno));
  }
  auto st = host::FstatFd(fd.get(), loc.dir);
  if (!st) return base::Fail(st.error());
  if (auto ok = CheckRootOnly(*st, loc.dir, true); !ok) return base::Fail(ok.error());
  return fd;
}

// Reads and checks the key file. kErrNotExist when there is none.
base::Result<base::SecretBuffer> ReadKey(int dir_fd, const KeyLocation& loc) {
  // O_NONBLOCK: a FIFO planted in the key's place must not hang the open.
  UniqueFd fd(::openat(dir_fd, loc.file.c_str(),
                       O_RDONLY | O_NOFOLLOW | O_CLOEXEC | O_NOCTTY | O_NONBLOCK));
  if (!fd.valid()) {
    if (errno == ELOOP) return base::Fail(Refused(loc.path, "must not be a symbolic link"));
    return base::Fail(host::SysError("open", loc.path, errno));
  }
  auto st = host::FstatFd(fd.get(), loc.path);
  if (!st) return base::Fail(st.error());
  if (!S_ISREG(st->st_mode)) return base::Fail(Refused(loc.path, "not a regular file"));
  if (st->st_nlink != 1) return base::Fail(Refused(loc.path, "must not have hard links"));
  if (auto ok = CheckRootOnly(*st, loc.path, false); !ok) return base::Fail(ok.error());
  if (st->st_size != static_cast<off_t>(kMachineKeySize)) {
    return base::Fail(Refused(loc.path, "must hold exactly 32 bytes"));
  }
  // One byte more than a key, so that a file that grew after fstat is refused too.
  base::SecretBuffer key(kMachineKeySize + 1);
  size_t got = 0;
  while (got < key.size()) {
    const ssize_t n = ::read(fd.get(), key.data() + got, key.size() - got);
    if (n < 0) {
      if (errno == EINTR) continue;
      return base::Fail(host::SysError("read", loc.path, errno));
    }
    if (n == 0) break;
    got += static_cast<size_t>(n);
  }
  if (got != kMachineKeySize) return base::Fail(Refused(loc.path, "must hold exactly 32 bytes"));
  key.Resize(kMachineKeySize);  // shrinking keeps the allocation, so nothing is left behind
  return key;
}

std::string Hex(std::span<const uint8_t> bytes) {
  static constexpr char kDigits[] = "0123456789abcdef";
  std::string out;
  out.reserve(bytes.size() * 2);
  for (uint8_t b : bytes) {
    out.push_back(kDigits[b >> 4]);
    out.push_back(kDigits[b & 0x0f]);
  }
  return out;
}

base::Status WriteAll(int fd, std::span<const uint8_t> data, std::string_view path) {
  size_t done = 0;
  while (done < data.size()) {
    const ssize_t n = ::write(fd, data.data() + done, data.size() - done);
    if (n < 0) {
      if (errno == EINTR) continue;
      return base::Fail(host::SysError("write", path, errno));
    }
    done += static_cast<size_t>(n);
  }
  return base::Ok();
}

// Creates the key once: a fresh key is written in full to an exclusive temporary file and then
// moved to the key's name without replacing anything. A reader never sees a partial key, and when
// several processes race, the first move wins and the others keep the key that won.
base::Status CreateKey(int dir_fd, const KeyLocation& loc) {
  std::array<uint8_t, 8> suffix{};
  if (auto ok = RandomBytes(suffix); !ok) return base::Fail(ok.error());
  const std::string temp = "." + loc.file + ".new-" + Hex(suffix);
  const std::string temp_path = loc.dir + "/" + temp;

  UniqueFd fd(
      ::openat(dir_fd, temp.c_str(), O_WRONLY | O_CREAT | O_EXCL | O_NOFOLLOW | O_CLOEXEC, 0600));
  if (!fd.valid()) return base::Fail(host::SysError("create", temp_path, errno));
  struct Unlinker {
    int dir_fd;
    const std::string& name;
    // After a successful move the name is gone and this finds nothing.
    ~Unlinker() { ::unlinkat(dir_fd, name.c_str(), 0); }
  } unlink_temp{dir_fd, temp};

  if (::fchmod(fd.get(), 0600) != 0) return base::Fail(host::SysError("chmod", temp_path, errno));
  {
    base::SecretBuffer key(kMachineKeySize);
    if (auto ok = RandomBytes(key.span()); !ok) return base::Fail(ok.error());
    if (auto ok = WriteAll(fd.get(), key.span(), temp_path); !ok) return base::Fail(ok.error());
  }
  if (::fsync(fd.get()) != 0) return base::Fail(host::SysError("sync", temp_path, errno));
  if (const int err = fd.Reset(); err != 0) {
    return base::Fail(host::SysError("close", temp_path, err));
  }
  if (::renameat2(dir_fd, temp.c_str(), dir_fd, loc.file.c_str(), RENAME_NOREPLACE) != 0 &&
      errno != EEXIST) {
    return base::Fail(host::SysError("rename", temp_path, errno));
  }
  UniqueFd dir(::openat(dir_fd, ".", O_RDONLY | O_DIRECTORY | O_CLOEXEC));
  if (!dir.valid() || ::fsync(dir.get()) != 0) {
    return base::Fail(host::SysError("sync", loc.dir, errno));
  }
  return base::Ok();
}

base::Result<base::SecretBuffer> LoadKey(std::string_view key_path, bool create) {
  auto loc = Locate(key_path);
  if (!loc) return base::Fail(loc.error());
  // Pinning checks that every directory above the key belongs to a trusted account and cannot
  // be changed by anyone else, so the key directory cannot be swapped under us.
  auto parent = pinDirectories(loc->parent);
  if (!parent) {
    base::Error err = parent.error().Wrap("machine key directory");
    // A missing parent is only missing; anything else means the key's place is unsafe.
    if (!err.Is(kErrNotExist)) err = err.WithIdentity(kErrMachineKeyRefused);
    return base::Fail(err);
  }
  auto dir = OpenKeyDirectory(host::DirFd(*parent), *loc, create);
  if (!dir) return base::Fail(dir.error());
  auto key = ReadKey(dir->get(), *loc);
  if (!key && create && key.error().Is(kErrNotExist)) {
    if (auto ok = CreateKey(dir->get(), *loc); !ok) return base::Fail(ok.error());
    key = ReadKey(dir->get(), *loc);
  }
  return key;
}

base::Status AddAad(EVP_CIPHER_CTX* ctx, bool encrypt, std::span<const uint8_t> aad) {
  if (aad.empty()) return base::Ok();
  int len = 0;
  const int ok =
      encrypt ? EVP_EncryptUpdate(ctx, nullptr, &len, aad.data(), static_cast<int>(aad.size()))
              : EVP_DecryptUpdate(ctx, nullptr, &len, aad.data(), static_cast<int>(aad.size()));
  if (ok != 1) return base::Fail(CryptoFailure("associated data"));
  return base::Ok();
}

// The associated data: the version byte, then the caller's entropy. The version has a fixed
// length, so no two (version, entropy) pairs give the same bytes.
base::Result<CipherCtx> StartCipher(bool encrypt, const base::SecretBuffer& key,
                                    std::span<const uint8_t> nonce, std::string_view entropy) {
  CipherCtx ctx(EVP_CIPHER_CTX_new());
  if (!ctx) return base::Fail(CryptoFailure("cipher context"));
  const auto init = encrypt ? EVP_EncryptInit_ex : EVP_DecryptInit_ex;
  if (init(ctx.get(), EVP_aes_256_gcm(), nullptr, nullptr, nullptr) != 1 ||
      EVP_CIPHER_CTX_ctrl(ctx.get(), EVP_CTRL_GCM_SET_IVLEN, kProtectedNonceSize, nullptr) != 1 ||
      init(ctx.get(), nullptr, nullptr, key.data(), nonce.data()) != 1) {
    return base::Fail(CryptoFailure("cipher set-up"));
  }
  const uint8_t version = kBlobVersion;
  if (auto ok = AddAad(ctx.get(), encrypt, {&version, 1}); !ok) return base::Fail(ok.error());
  const std::span<const uint8_t> extra(reinterpret_cast<const uint8_t*>(entropy.data()),
                                       entropy.size());
  if (auto ok = AddAad(ctx.get(), encrypt, extra); !ok) return base::Fail(ok.error());
  return ctx;
}

}  // namespace

MachineProtection::MachineProtection() : key_path_(kDefaultMachineKeyPath) {}

MachineProtection::MachineProtection(std::string key_path) : key_path_(std::move(key_path)) {}

base::Result<std::vector<uint8_t>> MachineProtection::Protect(std::span<const uint8_t> data,
                                                              std::string_view entropy) const {
  if (data.size() > kMaxProtectedPlaintext) {
    return base::Fail("data to protect exceeds size limit");
  }
  if (entropy.size() > INT_MAX) return base::Fail("protection entropy exceeds size limit");
  auto key = LoadKey(key_path_, /*create=*/true);
  if (!key) return base::Fail(key.error());

  std::vector<uint8_t> blob(kProtectedOverhead + data.size());
  blob[0] = kBlobVersion;
  const std::span<uint8_t> nonce(blob.data() + 1, kProtectedNonceSize);
  uint8_t* const out = blob.data() + 1 + kProtectedNonceSize;
  uint8_t* const tag = out + data.size();
  if (auto ok = RandomBytes(nonce); !ok) return base::Fail(ok.error());

  auto ctx = StartCipher(true, *key, nonce, entropy);
  key->Clear();
  if (!ctx) return base::Fail(ctx.error());
  int len = 0;
  if (!data.empty() &&
      (EVP_EncryptUpdate(ctx->get(), out, &len, data.data(), static_cast<int>(data.size())) != 1 ||
       static_cast<size_t>(len) != data.size())) {
    return base::Fail(CryptoFailure("encryption"));
  }
  int tail = 0;
  if (EVP_EncryptFinal_ex(ctx->get(), out + len, &tail) != 1 || tail != 0 ||
      EVP_CIPHER_CTX_ctrl(ctx->get(), EVP_CTRL_GCM_GET_TAG, kProtectedTagSize, tag) != 1) {
    return base::Fail(CryptoFailure("encryption"));
  }
  return blob;
}

base::Result<base::SecretBuffer> MachineProtection::Unprotect(std::span<const uint8_t> blob,
                                                              std::string_view entropy) const {
  if (blob.size() < kProtectedOverhead) return base::Fail(Unreadable("blob too short"));
  if (blob.size() > kMaxProtectedPlaintext + kProtectedOverhead) {
    return base::Fail(Unreadable("blob exceeds size limit"));
  }
  if (blob[0] != kBlobVersion) return base::Fail(Unreadable("unknown blob format"));
  if (entropy.size() > INT_MAX) return base::Fail("protection entropy exceeds size limit");

  auto key = LoadKey(key_path_, /*create=*/false);
  if (!key) {
    // Not chained to the not-found error: callers must not mistake a machine without a key for
    // a missing blob.
    if (key.error().Is(kErrNotExist)) return base::Fail(Unreadable("this machine has no key"));
    return base::Fail(key.error());
  }

  const std::span<const uint8_t> nonce = blob.subspan(1, kProtectedNonceSize);
  const size_t size = blob.size() - kProtectedOverhead;
  const std::span<const uint8_t> ciphertext = blob.subspan(1 + kProtectedNonceSize, size);
  std::array<uint8_t, kProtectedTagSize> tag{};
  std::copy_n(blob.end() - kProtectedTagSize, kProtectedTagSize, tag.begin());

  auto ctx = StartCipher(false, *key, nonce, entropy);
  key->Clear();
  if (!ctx) return base::Fail(ctx.error());
  base::SecretBuffer plain(size);
  int len = 0;
  if (size > 0 && (EVP_DecryptUpdate(ctx->get(), plain.data(), &len, ciphertext.data(),
                                     static_cast<int>(size)) != 1 ||
                   static_cast<size_t>(len) != size)) {
    return base::Fail(CryptoFailure("decryption"));
  }
  if (EVP_CIPHER_CTX_ctrl(ctx->get(), EVP_CTRL_GCM_SET_TAG, kProtectedTagSize, tag.data()) != 1) {
    return base::Fail(CryptoFailure("decryption"));
  }
  // GCM's final step writes nothing; the scratch block only gives it a valid address.
  std::array<uint8_t, 16> scratch{};
  int tail = 0;
  if (EVP_DecryptFinal_ex(ctx->get(), scratch.data(), &tail) != 1) {
    // The bytes decrypted so far are unauthenticated; the buffer wipes them as it goes.
    return base::Fail(Unreadable("authentication failed"));
  }
  return plain;
}

}  // namespace corvane::platform
