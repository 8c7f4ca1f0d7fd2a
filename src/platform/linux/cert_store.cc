/*
 * Keeps certificates as files in one owner-only directory per store, below a root and a location
 * directory, named by the certificate's SHA-1 thumbprint, with properties and a private key in
 * sibling files. Open walks down that path and leaves a directory handle in Impl, through which
 * the later file operations go. Each public call checks its arguments, takes a StoreLock and then
 * uses Impl's helpers, which take no lock themselves. The .cer file decides whether a certificate
 * exists, so Add writes it last and Delete removes it first. Writes go through a temporary file
 * that is synced and then renamed, so a reader does not meet a half-written entry.
 */
#include "platform/cert_store.h"

#include <dirent.h>
#include <fcntl.h>
#include <openssl/crypto.h>
#include <openssl/err.h>
#include <openssl/evp.h>
#include <openssl/sha.h>
#include <openssl/x509.h>
#include <stdio.h>
#include <sys/file.h>
#include <sys/stat.h>
#include <unistd.h>

#include <algorithm>
#include <array>
#include <cerrno>
#include <charconv>
#include <mutex>

#include "base/base64.h"
#include "base/format.h"
#include "platform/directory.h"
#include "platform/host_path.h"
#include "platform/linux/host.h"
#include "platform/linux/posix_acl.h"
#include "platform/random.h"

namespace corvane::platform {

using host::UniqueFd;

namespace {

// The thumbprint plus one of these three suffixes gives the file name of the certificate, its
// properties or its key.
constexpr std::string_view kCertSuffix = ".cer";
constexpr std::string_view kPropertiesSuffix = ".properties";
constexpr std::string_view kKeySuffix = ".key";
// A temporary name ends in hexadecimal digits, so it never ends in .cer and ListCertificates
// passes over a file still being written.
constexpr std::string_view kTempPrefix = ".tmp-";
constexpr size_t kThumbprintLength = 40;
constexpr size_t kMaxStoreNameLength = 64;
constexpr size_t kMaxStoreEntries = 100'000;
// Every property at its largest, in base64, with room for the line framing.
constexpr size_t kMaxPropertiesFileBytes = 4 * 1'048'576;

base::Error Refused(std::string_view path, std::string_view why) {
  return base::Errorf("certificate store {} refused: {}", path, why);
}

// The name becomes a single directory component in Open. Dots and slashes are not in the accepted
// set, so names such as ".." or "a/b" cannot lead out of the location directory.
bool ValidStoreName(std::string_view name) {
  if (name.empty() || name.size() > kMaxStoreNameLength) return false;
  return std::all_of(name.begin(), name.end(), [](char c) {
    return (c >= 'A' && c <= 'Z') || (c >= 'a' && c <= 'z') || (c >= '0' && c <= '9') || c == '_' ||
           c == '-';
  });
}

// The canonical (upper-case) thumbprint, or nothing for anything but 40 hexadecimal digits.
std::optional<std::string> CanonicalThumbprint(std::string_view text) {
  if (text.size() != kThumbprintLength) return std::nullopt;
  std::string out(text);
  for (char& c : out) {
    // Upper-casing comes first, so the check below has only one letter case to accept: "3f"
    // becomes "3F", while 'g' stays as it is and is turned down. File names use the upper-case
    // form, so both spellings reach the same entry.
    if (c >= 'a' && c <= 'f') c = static_cast<char>(c - 'a' + 'A');
    if (!((c >= '0' && c <= '9') || (c >= 'A' && c <= 'F'))) return std::nullopt;
  }
  return out;
}

// Opens (creating owner-only when asked and missing) the directory `name` below `parent_fd` and
// checks that it is the effective user's alone.
base::Result<UniqueFd> OpenOwnedDirectory(int parent_fd, const std::string& name,
                                          const std::string& path, bool create, int flags) {
  // Set only when this call made the directory. One that was already there, or that another
  // process made first, is judged by the checks below with its mode left alone.
  bool created = false;
  UniqueFd fd(::openat(parent_fd, name.c_str(), flags | O_DIRECTORY | O_NOFOLLOW | O_CLOEXEC));
  if (!fd.valid() && errno == ENOENT && create) {
    if (::mkdirat(parent_fd, name.c_str(), 0700) == 0) {
      // EEXIST means somebody else created the directory between the open and the mkdir. That is
      // no error: the second open picks it up and the owner and mode checks still apply.
      created = true;
    } else if (errno != EEXIST) {
      return base::Fail(host::SysError("create directory", path, errno));
    }
    fd = UniqueFd(::openat(parent_fd, name.c_str(), flags | O_DIRECTORY | O_NOFOLLOW | O_CLOEXEC));
  }
  if (!fd.valid()) {
    // Because O_NOFOLLOW is combined with O_DIRECTORY, a link in the last component can be
    // reported with either code, so both lead to the same message.
    if (errno == ENOTDIR || errno == ELOOP) {
      return base::Fail(Refused(path, "must be a real directory, not a link or a file"));
    }
    return base::Fail(host::SysError("open", path, errno));
  }
  // The umask may have taken bits from mkdirat's mode; set them through the handle.
  if (created && ::chmod(host::ProcFdPath(fd.get()).c_str(), 0700) != 0) {
    return base::Fail(host::SysError("chmod", path, errno));
  }
  base::Result<struct stat> st = host::FstatFd(fd.get(), path);
  if (!st) return base::Fail(st.error());
  if (st->st_uid != ::geteuid()) return base::Fail(Refused(path, "owned by another account"));
  // The mask picks the group and other bits: 0700 & 077 is 0 and passes, while 0750 & 077 is 050
  // and is refused.
  if ((st->st_mode & 077) != 0) {
    return base::Fail(Refused(path, "accessible by group or others (must be owner-only)"));
  }
  return fd;
}

// The store root, created owner-only (with its parent, when that is missing too) on request.
base::Result<UniqueFd> OpenRoot(const std::string& root, bool create) {
  // A relative root would name a different store whenever the working directory changed.
  if (!IsAbsolutePath(root)) return base::Fail(Refused(root, "path must be absolute"));
  const std::string clean = CleanPath(root);
  // Splits the path into parent and leaf: "/var/lib/x" has its last slash at 8, giving "/var/lib"
  // and "x". For "/x" the slash is at 0 and the parent has to be spelled "/", since the substring
  // would be empty.
  const size_t slash = clean.rfind('/');
  const std::string parent = slash == 0 ? "/" : clean.substr(0, slash);
  const std::string leaf = clean.substr(slash + 1);
  if (leaf.empty()) return base::Fail(Refused(root, "must not be the file system root"));

  base::Result<PinnedDirectory> pinned = pinDirectories(parent);
  // At most one missing parent is created, and only for a writer. The grandparent must already
  // exist, otherwise its error is returned.
  if (!pinned && pinned.error().Is(kErrNotExist) && create && parent != "/") {
    const size_t up = parent.rfind('/');
    base::Result<PinnedDirectory> grand = pinDirectories(up == 0 ? "/" : parent.substr(0, up));
    if (!grand) return base::Fail(grand.error());
    base::Result<UniqueFd> made =
        OpenOwnedDirectory(host::DirFd(*grand), parent.substr(up + 1), parent, true, O_PATH);
    if (!made) return base::Fail(made.error());
    // Pinned again from the top, so that the code below works the same whether or not the parent
    // had to be created.
    pinned = pinDirectories(parent);
  }
  if (!pinned) return base::Fail(pinned.error());
  return OpenOwnedDirectory(host::DirFd(*pinned), leaf, clean, create, O_PATH);
}

// Syncing a file does not make its directory entry durable. Renames and removals need the
// directory itself synced to survive a crash.
base::Status SyncDirectory(int dir_fd, std::string_view path) {
  if (::fsync(dir_fd) != 0) return base::Fail(host::SysError("sync", path, errno));
  return base::Ok();
}

std::string ToHex(std::span<const uint8_t> bytes) {
  // Lower case, unlike thumbprints; the result is used for temporary names. The byte 0x3f gives
  // "3f".
  static constexpr char kDigits[] = "0123456789abcdef";
  std::string out;
  for (uint8_t b : bytes) {
    out.push_back(kDigits[b >> 4]);
    out.push_back(kDigits[b & 0x0f]);
  }
  return out;
}

// Whether `pkcs8` is a whole DER PKCS#8 key that belongs to the certificate `der`.
bool KeyMatches(std::span<const uint8_t> der, std::span<const uint8_t> pkcs8) {
  if (pkcs8.empty() || pkcs8.size() > kMaxStoredKeyBytes) return false;
  // The d2i functions advance the pointer they are given, so they work on copies, and the start of
  // the buffer stays available for the length check below.
  const unsigned char* cp = der.data();
  X509* cert = d2i_X509(nullptr, &cp, static_cast<long>(der.size()));
  const unsigned char* kp = pkcs8.data();
  EVP_PKEY* key = d2i_AutoPrivateKey(nullptr, &kp, static_cast<long>(pkcs8.size()));
  // `kp` must have reached the very end of the input: a valid key followed by even one extra byte
  // is rejected. X509_check_private_key then compares the key with the public key in the
  // certificate.
  const bool ok = cert != nullptr && key != nullptr && kp == pkcs8.data() + pkcs8.size() &&
                  X509_check_private_key(cert, key) == 1;
  // Both free functions accept null, so a failed parse needs no branch of its own.
  X509_free(cert);
  EVP_PKEY_free(key);
  // A failed parse or a mismatch leaves entries in the thread's OpenSSL error queue, where a
  // later, unrelated call could take them for its own.
  ERR_clear_error();
  return ok;
}

// Holds the store for the length of one operation: the value's mutex against other threads
// using the same CertStore (a flock belongs to the open directory, which they share), then a flock
// against other CertStore values and processes.
class StoreLock {
 public:
  // `hold_` is initialised before the body runs, so the mutex is taken before the flock. Shared
  // mode lets other CertStore values read at the same time, but threads using the same value still
  // take turns on the mutex.
  StoreLock(std::mutex& mu, int fd, bool exclusive) : hold_(mu), fd_(fd) {
    // A signal can interrupt the wait for the lock, in which case the request is made again.
    while (::flock(fd_, exclusive ? LOCK_EX : LOCK_SH) != 0 && errno == EINTR) {
    }
  }
  // The body runs before the members are destroyed, so the flock is dropped while the mutex is
  // still held. In the other order a second thread could lock the shared descriptor and have its
  // flock released by this call.
  ~StoreLock() { ::flock(fd_, LOCK_UN); }
  StoreLock(const StoreLock&) = delete;
  StoreLock& operator=(const StoreLock&) = delete;

 private:
  std::lock_guard<std::mutex> hold_;
  int fd_;
};

}  // namespace

struct CertStore::Impl {
  std::string name;  // "LocalMachine\Root"
  std::string path;  // the store directory, for messages
  Access access = Access::kRead;
  // Must be a real O_RDONLY handle and not O_PATH, because flock, and the fsync in SyncDirectory,
  // refuse an O_PATH descriptor. It is valid after any successful Open for writing, since that
  // creates what is missing.
  UniqueFd dir;  // O_RDONLY on the store directory; invalid for a store that does not exist yet
  // Taken by StoreLock, before the directory's flock.
  mutable std::mutex mu;

  // Builds the path for error messages and for the ACL target. The opens, renames and removals in
  // Impl use `dir` with a bare entry name instead, so they stay in the directory that was checked
  // in Open.
  std::string EntryPath(std::string_view entry) const { return path + "/" + std::string(entry); }

  base::Status Writable() const {
    if (access != Access::kWrite) {
      return base::Fail(base::Errorf("certificate store {} is open for reading only", name));
    }
    return base::Ok();
  }

  // The names of the certificate files, sorted. The caller holds the lock.
  base::Result<std::vector<std::string>> ListCertificates() const {
    // Opening "." gives a new open file description with its own read position. A dup of `dir`
    // would share the position and could continue where an earlier listing stopped.
    const int listing = ::openat(dir.get(), ".", O_RDONLY | O_DIRECTORY | O_CLOEXEC);
    if (listing < 0) return base::Fail(host::SysError("open", path, errno));
    DIR* d = ::fdopendir(listing);
    // fdopendir takes over `listing` only when it succeeds, so the failure path closes the
    // descriptor itself, after saving errno, which close may change. Later exits use closedir,
    // which closes both.
    if (d == nullptr) {
      const int err = errno;
      ::close(listing);
      return base::Fail(host::SysError("list", path, err));
    }
    std::vector<std::string> names;
    // readdir returns null at the end and on an error alike. Clearing errno first lets the check
    // after the loop tell the two apart.
    errno = 0;
    while (const dirent* e = ::readdir(d)) {
      const std::string_view entry = e->d_name;
      if (entry.ends_with(kCertSuffix)) names.emplace_back(entry);
      // Checked after adding, so exactly kMaxStoreEntries names are still accepted and one more
      // fails the listing.
      if (names.size() > kMaxStoreEntries) {
        ::closedir(d);
        return base::Fail(Refused(path, "holds too many certificates"));
      }
    }
    const int err = errno;
    ::closedir(d);
    if (err != 0) return base::Fail(host::SysError("list", path, err));
    // readdir has no defined order. Sorting here makes the results of Thumbprints and Enumerate
    // come out in ascending thumbprint order.
    std::sort(names.begin(), names.end());
    return names;
  }

  // The whole regular file `entry`, at most `limit` bytes; kErrNotExist when it is missing.
  base::Result<std::vector<uint8_t>> ReadEntry(std::string_view entry, size_t limit) const {
    const std::string file(entry);
    // O_NONBLOCK keeps the open from hanging on a FIFO that has no writer; the regular-file check
    // below then turns it away. O_NOFOLLOW makes a link in place of the entry fail with ELOOP.
    UniqueFd fd(::openat(dir.get(), file.c_str(),
                         O_RDONLY | O_NOFOLLOW | O_CLOEXEC | O_NOCTTY | O_NONBLOCK));
    if (!fd.valid()) {
      if (errno == ELOOP) return base::Fail(Refused(EntryPath(entry), "must not be a link"));
      return base::Fail(host::SysError("open", EntryPath(entry), errno));
    }
    base::Result<struct stat> st = host::FstatFd(fd.get(), EntryPath(entry));
    if (!st) return base::Fail(st.error());
    if (!S_ISREG(st->st_mode)) return base::Fail(Refused(EntryPath(entry), "not a regular file"));
    // A second hard link would let the same content be reached and changed under a name outside
    // this store's control.
    if (st->st_nlink != 1) return base::Fail(Refused(EntryPath(entry), "has other links"));
    if (st->st_size < 0 || static_cast<uint64_t>(st->st_size) > limit) {
      return base::Fail(Refused(EntryPath(entry), "too large"));
    }
    // The spare byte reveals a file that grows during the read. With a size of 10 the buffer holds
    // 11: reading 11 bytes means it grew, 9 means it shrank, and either one differs from the size
    // and is refused below.
    std::vector<uint8_t> out(static_cast<size_t>(st->st_size) + 1);
    size_t got = 0;
    while (got < out.size()) {
      const ssize_t n = ::read(fd.get(), out.data() + got, out.size() - got);
      if (n < 0) {
        if (errno == EINTR) continue;
        return base::Fail(host::SysError("read", EntryPath(entry), errno));
      }
      if (n == 0) break;
      got += static_cast<size_t>(n);
    }
    if (got != static_cast<size_t>(st->st_size)) {
      return base::Fail(Refused(EntryPath(entry), "changed while read"));
    }
    out.resize(got);
    return out;
  }

  // Writes `data` under a temporary name and moves it to `entry`, replacing or not. Each of
  // `readers` gets read access before any data is written (kErrKeyReaderGrant when that fails).
  base::Status WriteEntry(std::string_view entry, std::span<const uint8_t> data, bool replace,
                          std::span<const std::string> readers = {}) const {
    std::array<uint8_t, 8> suffix{};
    if (base::Status ok = RandomBytes(suffix); !ok) return ok;
    // Eight random bytes become 16 digits after the prefix. O_EXCL turns a clash with an existing
    // name into an error instead of reusing that file.
    const std::string temp = std::string(kTempPrefix) + ToHex(suffix);
    UniqueFd fd(::openat(dir.get(), temp.c_str(),
                         O_WRONLY | O_CREAT | O_EXCL | O_NOFOLLOW | O_CLOEXEC, 0600));
    if (!fd.valid()) return base::Fail(host::SysError("create", EntryPath(temp), errno));
    // Removes the temporary file on every return from here on. After a successful rename the
    // temporary name is gone and the unlink simply finds nothing.
    struct Unlinker {
      int dir_fd;
      const std::string& name;
      ~Unlinker() { ::unlinkat(dir_fd, name.c_str(), 0); }
    } unlink_temp{dir.get(), temp};
    // At this point the file is empty and has at most mode 0600, so a failed grant leaves no key
    // data behind. The error wraps kErrKeyReaderGrant and keeps the underlying message in its
    // text.
    if (!readers.empty()) {
      if (base::Status granted = GrantRead(fd.get(), EntryPath(temp), readers); !granted) {
        return base::Fail(base::Error::Wrapping(
            kErrKeyReaderGrant.message() + ": " + granted.error().message(), kErrKeyReaderGrant));
      }
    }
    // write may accept fewer bytes than asked, so `done` tracks the progress and the rest is sent
    // again. Empty data skips the loop and yields an empty file.
    for (size_t done = 0; done < data.size();) {
      const ssize_t n = ::write(fd.get(), data.data() + done, data.size() - done);
      if (n < 0) {
        if (errno == EINTR) continue;
        return base::Fail(host::SysError("write", EntryPath(temp), errno));
      }
      done += static_cast<size_t>(n);
    }
    // The content has to reach the disk before the rename. Otherwise a crash could leave the final
    // name pointing at a file with missing data.
    if (::fsync(fd.get()) != 0) return base::Fail(host::SysError("sync", EntryPath(temp), errno));
    // Closed explicitly, because close can report a late write error that a destructor could not
    // return.
    if (const int err = fd.Reset(); err != 0) {
      return base::Fail(host::SysError("close", EntryPath(temp), err));
    }
    const std::string target(entry);
    // Both names are in the same directory, so the move is atomic: others see the old entry or the
    // whole new one. With RENAME_NOREPLACE an existing target gives EEXIST, which Add turns into
    // kErrCertificateExists.
    if (::renameat2(dir.get(), temp.c_str(), dir.get(), target.c_str(),
                    replace ? 0 : RENAME_NOREPLACE) != 0) {
      return base::Fail(host::SysError("rename", EntryPath(entry), errno));
    }
    // The new name is already in place here, so an error from this sync does not mean that the
    // entry was left unchanged.
    return SyncDirectory(dir.get(), path);
  }

  static base::Status GrantRead(int fd, const std::string& file_path,
                                std::span<const std::string> readers) {
    base::Result<struct stat> st = host::FstatFd(fd, file_path);
    if (!st) return base::Fail(st.error());
    const host::AclTarget target{.fd = fd, .path = file_path};
    base::Result<AccessList> list = host::ReadList(target, *st);
    if (!list) return base::Fail(list.error());
    for (const std::string& reader : readers) {
      // Entries are added to the list read from the file, so what it already granted is kept in
      // the list that is written back.
      list->entries.push_back(
          AccessEntry{.principal = reader, .type = AceType::kAllow, .mask = kFileGenericRead});
    }
    return host::WriteList(target, *st, *list);
  }

  base::Status WriteKey(const std::string& thumbprint, const CertKey& key) const {
    // Replaces an existing key file. The new file gets its grants from `key.readers` alone; those
    // on the old file are not carried over.
    return WriteEntry(thumbprint + std::string(kKeySuffix), key.pkcs8, true, key.readers);
  }

  base::Status RemoveEntry(std::string_view entry, bool missing_ok) const {
    const std::string file(entry);
    if (::unlinkat(dir.get(), file.c_str(), 0) != 0) {
      // `missing_ok` is for files that an entry may lack, such as properties. For the certificate
      // itself Delete passes false and reports the absence.
      if (errno == ENOENT && missing_ok) return base::Ok();
      return base::Fail(host::SysError("remove", EntryPath(entry), errno));
    }
    return SyncDirectory(dir.get(), path);
  }

  base::Status RequireCertificate(const std::string& thumbprint) const {
    if (!dir.valid()) return base::Fail(kErrCertificateNotFound);
    struct stat st {};
    const std::string file = thumbprint + std::string(kCertSuffix);
    // Tests only that the name is there, without following a link. Type, size and content are
    // checked when ReadEntry opens the file.
    if (::fstatat(dir.get(), file.c_str(), &st, AT_SYMLINK_NOFOLLOW) != 0) {
      if (errno == ENOENT) return base::Fail(kErrCertificateNotFound);
      return base::Fail(host::SysError("stat", EntryPath(file), errno));
    }
    return base::Ok();
  }

  base::Result<CertProperties> ReadProperties(const std::string& thumbprint) const {
    const std::string file = thumbprint + std::string(kPropertiesSuffix);
    base::Result<std::vector<uint8_t>> raw = ReadEntry(file, kMaxPropertiesFileBytes);
    if (!raw) {
      // No file means no properties, which matches WriteProperties removing the file for an empty
      // set. Callers that must tell this from a missing certificate call RequireCertificate first.
      if (raw.error().Is(kErrNotExist)) return CertProperties{};
      return base::Fail(raw.error());
    }
    CertProperties out;
    std::string_view text(reinterpret_cast<const char*>(raw->data()), raw->size());
    while (!text.empty()) {
      const size_t eol = text.find('\n');
      // Every line is written with its newline, so a last line without one shows that the file has
      // lost its end.
      if (eol == std::string_view::npos) return base::Fail(Refused(EntryPath(file), "cut short"));
      const std::string_view line = text.substr(0, eol);
      text.remove_prefix(eol + 1);
      // A line is a decimal id, one space and padded base64. For "11 SGk=" the space is at 2, the
      // id is 11 and the value is the two bytes 0x48 0x69.
      const size_t space = line.find(' ');
      uint32_t id = 0;
      std::optional<base::SecretBuffer> value;
      if (space != std::string_view::npos && space > 0) {
        const auto [end, ec] = std::from_chars(line.data(), line.data() + space, id);
        // The number must fill everything before the space, so "1x" fails, and an id above 32 bits
        // fails through `ec`. `value` then stays unset and the line is refused below.
        if (ec == std::errc() && end == line.data() + space) {
          value = base::DecodeBase64(line.substr(space + 1), base::Base64Alphabet::kStandard,
                                     base::Base64Padding::kPadded);
        }
      }
      // An empty value is refused because Add and SetProperty never store one. A repeated id is
      // refused too, since nothing says which of the two values counts.
      if (!value || value->empty() || value->size() > kMaxPropertyBytes || out.contains(id)) {
        return base::Fail(Refused(EntryPath(file), "malformed property line"));
      }
      out[id] = std::vector<uint8_t>(value->span().begin(), value->span().end());
    }
    return out;
  }

  base::Status WriteProperties(const std::string& thumbprint, const CertProperties& props) const {
    const std::string file = thumbprint + std::string(kPropertiesSuffix);
    // An empty set is stored as no file at all, and it is fine if there was none to remove.
    if (props.empty()) return RemoveEntry(file, true);
    std::string text;
    for (const auto& [id, value] : props) {
      text +=
          std::to_string(id) + " " +
          base::EncodeBase64(value, base::Base64Alphabet::kStandard, base::Base64Padding::kPadded) +
          "\n";
    }
    return WriteEntry(file, std::span(reinterpret_cast<const uint8_t*>(text.data()), text.size()),
                      true);
  }
};

CertStore::CertStore(std::unique_ptr<Impl> impl) : impl_(std::move(impl)) {}
// Impl lives on the heap, so its mutex stays put while the CertStore moves. A moved-from value
// holds a null `impl_`, which the other members use without checking; it may only be assigned to
// or destroyed.
CertStore::CertStore(CertStore&&) noexcept = default;
CertStore& CertStore::operator=(CertStore&&) noexcept = default;
CertStore::~CertStore() = default;

const std::string& CertStore::name() const { return impl_->name; }

// Hashes the DER bytes exactly as given. The 20-byte SHA-1 digest becomes 40 upper-case digits,
// the form CanonicalThumbprint produces and the file names use.
std::string CertificateThumbprint(std::span<const uint8_t> der) {
  std::array<uint8_t, SHA_DIGEST_LENGTH> digest{};
  SHA1(der.data(), der.size(), digest.data());
  return base::HexUpper(digest);
}

base::Result<CertStore> CertStore::Open(CertStoreLocation location, std::string_view name,
                                        Access access, const CertStoreOptions& options) {
  if (!ValidStoreName(name)) {
    return base::Fail(base::Errorf("invalid certificate store name {}", base::Quote(name)));
  }
  const std::string location_name =
      location == CertStoreLocation::kLocalMachine ? "LocalMachine" : "CurrentUser";
  auto impl = std::make_unique<Impl>();
  impl->name = location_name + "\\" + std::string(name);
  impl->access = access;
  // Only a writer creates missing directories. A reader that finds any of the three levels missing
  // gets a CertStore with an invalid `dir`, which acts as an empty store; other errors still fail
  // the open.
  const bool create = access == Access::kWrite;
  const std::string root = CleanPath(options.root);

  base::Result<UniqueFd> root_fd = OpenRoot(root, create);
  if (!root_fd && !create && root_fd.error().Is(kErrNotExist)) return CertStore(std::move(impl));
  if (!root_fd) return base::Fail(root_fd.error());
  const std::string location_path = root + "/" + location_name;
  base::Result<UniqueFd> location_fd =
      OpenOwnedDirectory(root_fd->get(), location_name, location_path, create, O_PATH);
  if (!location_fd && !create && location_fd.error().Is(kErrNotExist)) {
    return CertStore(std::move(impl));
  }
  if (!location_fd) return base::Fail(location_fd.error());
  impl->path = location_path + "/" + std::string(name);
  // Opened O_RDONLY, where the levels above use O_PATH, because this handle is also locked and
  // synced.
  base::Result<UniqueFd> store_fd =
      OpenOwnedDirectory(location_fd->get(), std::string(name), impl->path, create, O_RDONLY);
  if (!store_fd && !create && store_fd.error().Is(kErrNotExist)) return CertStore(std::move(impl));
  if (!store_fd) return base::Fail(store_fd.error());
  impl->dir = std::move(*store_fd);
  return CertStore(std::move(impl));
}

base::Result<std::string> CertStore::Add(std::span<const uint8_t> der,
                                         const CertProperties& properties,
                                         const std::optional<CertKey>& key) {
  if (base::Status ok = impl_->Writable(); !ok) return base::Fail(ok.error());
  if (der.empty() || der.size() > kMaxStoredCertificateBytes) {
    return base::Fail("the certificate is empty or larger than the store accepts");
  }
  const unsigned char* p = der.data();
  X509* parsed = d2i_X509(nullptr, &p, static_cast<long>(der.size()));
  // Trailing bytes must be refused: they would change the hash, and the same certificate could
  // then be stored under several thumbprints.
  const bool whole = parsed != nullptr && p == der.data() + der.size();
  X509_free(parsed);
  if (!whole) return base::Fail("the certificate is not a DER X.509 certificate");
  for (const auto& [id, value] : properties) {
    if (value.empty() || value.size() > kMaxPropertyBytes) {
      return base::Fail(
          base::Errorf("certificate property {} must be 1 to {} bytes", id, kMaxPropertyBytes));
    }
  }

  // All the input is checked before the lock is taken, so a bad argument neither waits for other
  // users nor leaves files behind.
  if (key && !KeyMatches(der, key->pkcs8)) {
    return base::Fail("the private key is not a PKCS#8 key of the certificate");
  }

  const std::string thumbprint = CertificateThumbprint(der);
  StoreLock lock(impl_->mu, impl_->dir.get(), true);
  // Success here means that the certificate is already stored. Only the not-found error lets the
  // addition go on; a failed stat is passed back.
  if (base::Status there = impl_->RequireCertificate(thumbprint); there) {
    return base::Fail(kErrCertificateExists);
  } else if (!there.error().Is(kErrCertificateNotFound)) {
    return base::Fail(there.error());
  }
  // Key and properties go first, because the certificate counts as present only once its .cer file
  // exists. Stopping before that leaves nothing that a listing would show.
  if (key) {
    if (base::Status ok = impl_->WriteKey(thumbprint, *key); !ok) return base::Fail(ok.error());
  }
  // Properties left behind by a removal that stopped half way belong to no one; the new entry
  // starts with exactly the properties given.
  if (base::Status ok = impl_->WriteProperties(thumbprint, properties); !ok) {
    return base::Fail(ok.error());
  }
  base::Status added = impl_->WriteEntry(thumbprint + std::string(kCertSuffix), der, false);
  if (!added) {
    if (added.error().Is(kErrExist)) return base::Fail(kErrCertificateExists);
    return base::Fail(added.error());
  }
  return thumbprint;
}

bool CertStore::Exists() const { return impl_->dir.valid(); }

base::Result<std::vector<std::string>> CertStore::Thumbprints() const {
  std::vector<std::string> out;
  // A store that does not exist lists as empty. This has to come before StoreLock, which needs a
  // valid descriptor to lock.
  if (!impl_->dir.valid()) return out;
  StoreLock lock(impl_->mu, impl_->dir.get(), false);
  base::Result<std::vector<std::string>> names = impl_->ListCertificates();
  if (!names) return base::Fail(names.error());
  for (const std::string& entry : *names) {
    const std::string_view stem =
        std::string_view(entry).substr(0, entry.size() - kCertSuffix.size());
    std::optional<std::string> thumbprint = CanonicalThumbprint(stem);
    // Files with other names are skipped, including a thumbprint in lower case, because its
    // canonical form differs from the stem. File contents are not read here.
    if (thumbprint && *thumbprint == stem) out.push_back(std::move(*thumbprint));
  }
  return out;
}

base::Result<std::vector<StoredCertificate>> CertStore::Enumerate() const {
  std::vector<StoredCertificate> out;
  if (!impl_->dir.valid()) return out;
  StoreLock lock(impl_->mu, impl_->dir.get(), false);
  base::Result<std::vector<std::string>> listed = impl_->ListCertificates();
  if (!listed) return base::Fail(listed.error());
  const std::vector<std::string>& names = *listed;

  for (const std::string& entry : names) {
    const std::string_view stem =
        std::string_view(entry).substr(0, entry.size() - kCertSuffix.size());
    std::optional<std::string> thumbprint = CanonicalThumbprint(stem);
    // Stricter than Thumbprints: a single misnamed .cer file fails the whole enumeration.
    if (!thumbprint || *thumbprint != stem) {
      return base::Fail(Refused(impl_->EntryPath(entry), "not named by its thumbprint"));
    }
    base::Result<std::vector<uint8_t>> der = impl_->ReadEntry(entry, kMaxStoredCertificateBytes);
    if (!der) return base::Fail(der.error());
    // The name is the hash of the content, so hashing again finds a file that was altered or
    // stored under another certificate's name.
    if (CertificateThumbprint(*der) != *thumbprint) {
      return base::Fail(Refused(impl_->EntryPath(entry), "content does not match its name"));
    }
    out.push_back({.thumbprint = std::move(*thumbprint), .der = std::move(*der)});
  }
  return out;
}

base::Result<std::optional<StoredCertificate>> CertStore::Find(std::string_view thumbprint) const {
  std::optional<std::string> wanted = CanonicalThumbprint(thumbprint);
  if (!wanted) return base::Fail("a certificate thumbprint is 40 hexadecimal digits");
  // A missing store and a missing certificate both give an empty optional; errors are kept for bad
  // input and for files that cannot be accepted.
  if (!impl_->dir.valid()) return std::optional<StoredCertificate>();
  StoreLock lock(impl_->mu, impl_->dir.get(), false);
  const std::string entry = *wanted + std::string(kCertSuffix);
  base::Result<std::vector<uint8_t>> der = impl_->ReadEntry(entry, kMaxStoredCertificateBytes);
  if (!der) {
    if (der.error().Is(kErrNotExist)) return std::optional<StoredCertificate>();
    return base::Fail(der.error());
  }
  if (CertificateThumbprint(*der) != *wanted) {
    return base::Fail(Refused(impl_->EntryPath(entry), "content does not match its name"));
  }
  return std::optional<StoredCertificate>(
      StoredCertificate{.thumbprint = std::move(*wanted), .der = std::move(*der)});
}

base::Status CertStore::Delete(std::string_view thumbprint) {
  if (base::Status ok = impl_->Writable(); !ok) return ok;
  std::optional<std::string> wanted = CanonicalThumbprint(thumbprint);
  if (!wanted) return base::Fail("a certificate thumbprint is 40 hexadecimal digits");
  StoreLock lock(impl_->mu, impl_->dir.get(), true);
  // The certificate goes first, so a removal that stops in between already counts as done for
  // lookups, and leftover properties are replaced by the next Add.
  base::Status removed = impl_->RemoveEntry(*wanted + std::string(kCertSuffix), false);
  if (!removed) {
    if (removed.error().Is(kErrNotExist)) return base::Fail(kErrCertificateNotFound);
    return removed;
  }
  return impl_->RemoveEntry(*wanted + std::string(kPropertiesSuffix), true);
}

base::Result<std::optional<std::vector<uint8_t>>> CertStore::GetProperty(
    std::string_view thumbprint, uint32_t id) const {
  std::optional<std::string> wanted = CanonicalThumbprint(thumbprint);
  if (!wanted) return base::Fail("a certificate thumbprint is 40 hexadecimal digits");
  if (!impl_->dir.valid()) return base::Fail(kErrCertificateNotFound);
  StoreLock lock(impl_->mu, impl_->dir.get(), false);
  // ReadProperties returns an empty set for a missing file, so an unknown certificate has to be
  // caught here. An empty optional then means that the certificate exists but lacks this property.
  if (base::Status there = impl_->RequireCertificate(*wanted); !there) {
    return base::Fail(there.error());
  }
  base::Result<CertProperties> props = impl_->ReadProperties(*wanted);
  if (!props) return base::Fail(props.error());
  auto it = props->find(id);
  if (it == props->end()) return std::optional<std::vector<uint8_t>>();
  return std::optional<std::vector<uint8_t>>(std::move(it->second));
}

base::Status CertStore::SetProperty(std::string_view thumbprint, uint32_t id,
                                    std::span<const uint8_t> value) {
  if (base::Status ok = impl_->Writable(); !ok) return ok;
  std::optional<std::string> wanted = CanonicalThumbprint(thumbprint);
  if (!wanted) return base::Fail("a certificate thumbprint is 40 hexadecimal digits");
  if (value.empty() || value.size() > kMaxPropertyBytes) {
    return base::Fail(
        base::Errorf("certificate property {} must be 1 to {} bytes", id, kMaxPropertyBytes));
  }
  // The exclusive lock covers the read, the change and the write. With the lock taken only for the
  // write, two callers setting different ids could each overwrite the other's change.
  StoreLock lock(impl_->mu, impl_->dir.get(), true);
  if (base::Status there = impl_->RequireCertificate(*wanted); !there) return there;
  base::Result<CertProperties> props = impl_->ReadProperties(*wanted);
  if (!props) return base::Fail(props.error());
  (*props)[id] = std::vector<uint8_t>(value.begin(), value.end());
  return impl_->WriteProperties(*wanted, *props);
}

base::Status CertStore::RemoveProperty(std::string_view thumbprint, uint32_t id) {
  if (base::Status ok = impl_->Writable(); !ok) return ok;
  std::optional<std::string> wanted = CanonicalThumbprint(thumbprint);
  if (!wanted) return base::Fail("a certificate thumbprint is 40 hexadecimal digits");
  StoreLock lock(impl_->mu, impl_->dir.get(), true);
  if (base::Status there = impl_->RequireCertificate(*wanted); !there) return there;
  base::Result<CertProperties> props = impl_->ReadProperties(*wanted);
  if (!props) return base::Fail(props.error());
  // Removing an absent property succeeds without rewriting the file. Removing the last one makes
  // WriteProperties delete the file.
  if (props->erase(id) == 0) return base::Ok();
  return impl_->WriteProperties(*wanted, *props);
}

base::Status CertStore::SetKey(std::string_view thumbprint, const CertKey& key) {
  if (base::Status ok = impl_->Writable(); !ok) return ok;
  std::optional<std::string> wanted = CanonicalThumbprint(thumbprint);
  if (!wanted) return base::Fail("a certificate thumbprint is 40 hexadecimal digits");
  // Held from reading the certificate to writing the key, so the certificate that the key was
  // matched against cannot be deleted in between.
  StoreLock lock(impl_->mu, impl_->dir.get(), true);
  base::Result<std::vector<uint8_t>> der =
      impl_->ReadEntry(*wanted + std::string(kCertSuffix), kMaxStoredCertificateBytes);
  if (!der) {
    if (der.error().Is(kErrNotExist)) return base::Fail(kErrCertificateNotFound);
    return base::Fail(der.error());
  }
  if (!KeyMatches(*der, key.pkcs8)) {
    return base::Fail("the private key is not a PKCS#8 key of the certificate");
  }
  return impl_->WriteKey(*wanted, key);
}

base::Result<std::optional<base::SecretBuffer>> CertStore::GetKey(
    std::string_view thumbprint) const {
  std::optional<std::string> wanted = CanonicalThumbprint(thumbprint);
  if (!wanted) return base::Fail("a certificate thumbprint is 40 hexadecimal digits");
  // An absent store and an absent key file both give an empty optional.
  if (!impl_->dir.valid()) return std::optional<base::SecretBuffer>();
  StoreLock lock(impl_->mu, impl_->dir.get(), false);
  base::Result<std::vector<uint8_t>> raw =
      impl_->ReadEntry(*wanted + std::string(kKeySuffix), kMaxStoredKeyBytes);
  if (!raw) {
    if (raw.error().Is(kErrNotExist)) return std::optional<base::SecretBuffer>();
    return base::Fail(raw.error());
  }
  base::SecretBuffer key(*raw);
  // The plain vector is wiped once `key` has been built, so the key does not linger in freed
  // memory. The capacity is used because ReadEntry makes its buffer one byte longer than the file.
  OPENSSL_cleanse(raw->data(), raw->capacity());
  return std::optional<base::SecretBuffer>(std::move(key));
}

}  // namespace corvane::platform
