/*
 * Answers which products are installed by reading a directory of JSON records, and reports
 * failures with Windows Installer result codes. Both queries go through Load, which opens and
 * checks the directory, collects the record names and hands each one to Read for checking and
 * parsing. Nothing is cached, so each query sees the directory as it stands at that moment. One
 * unusable record fails the whole query instead of being skipped, so a caller does not mistake a
 * partial list for a complete one.
 */
#include "platform/installed_products.h"

#include <dirent.h>
#include <fcntl.h>
#include <sys/stat.h>
#include <unistd.h>

#include <cerrno>

#include <fmt/format.h>

#include "base/build_settings.h"
#include "base/json/reader.h"
#include "base/strings.h"
#include "platform/linux/host.h"
#include "platform/msi_database.h"

namespace corvane::platform {
namespace {

// Windows Installer result codes the registry reports.
constexpr int kUnknownProduct = 1605;     // ERROR_UNKNOWN_PRODUCT
constexpr int kBadConfiguration = 1610;   // ERROR_BAD_CONFIGURATION
constexpr size_t kMaxRecordBytes = 4096;  // one product record
// Load refuses a directory with more records than this outright; it does not return just the first
// 1000.
constexpr size_t kMaxProducts = 1000;

// The code travels as an MsiStatus payload, so callers can tell 1605 from 1610 without parsing the
// message.
base::Error Failure(int code, std::string message) {
  return base::Error::WithPayload(std::move(message), MsiStatus{code});
}

// Only root may have written what vouches for an installed product.
bool RootOnly(const struct stat& st) { return st.st_uid == 0 && (st.st_mode & 022) == 0; }

struct Product {
  std::string product_code;
  std::string upgrade_code;
  std::string version;
};

// The registry directory: one file "<product code>.json" per product, each holding
// {"product_code": ..., "upgrade_code": ..., "version": ...}, written by the installer.
class FileInstalledProducts final : public InstalledProducts {
 public:
  explicit FileInstalledProducts(std::string root) : root_(std::move(root)) {}

  // Braces and ASCII case are ignored in the comparison, so "{AB-1}" matches "ab-1". The codes
  // returned keep the spelling of their records. No match gives an empty list, whereas
  // VersionString treats it as an error.
  base::Result<std::vector<std::string>> RelatedProducts(std::string_view upgrade_code) override {
    auto products = Load();
    if (!products) return base::Fail(products.error());
    std::vector<std::string> out;
    for (const auto& p : *products) {
      if (base::EqualFoldASCII(Bare(p.upgrade_code), Bare(upgrade_code))) {
        out.push_back(p.product_code);
      }
    }
    return out;
  }

  base::Result<std::string> VersionString(std::string_view product_code) override {
    auto products = Load();
    if (!products) return base::Fail(products.error());
    for (const auto& p : *products) {
      // If two records carry the same product code, the one listed first by readdir wins.
      if (base::EqualFoldASCII(Bare(p.product_code), Bare(product_code))) return p.version;
    }
    return base::Fail(Failure(kUnknownProduct, fmt::format("unknown product {}", product_code)));
  }

 private:
  static std::string_view Bare(std::string_view code) {
    while (!code.empty() && (code.front() == '{' || code.front() == '}')) code.remove_prefix(1);
    while (!code.empty() && (code.back() == '{' || code.back() == '}')) code.remove_suffix(1);
    return code;
  }

  base::Result<std::vector<Product>> Load() const {
    // Listing and reading both start from this one descriptor, so the directory whose owner and
    // mode are checked below is the one used, even if the path is renamed meanwhile.
    host::UniqueFd dir(::open(root_.c_str(), O_RDONLY | O_DIRECTORY | O_NOFOLLOW | O_CLOEXEC));
    if (!dir.valid()) {
      if (errno == ENOENT) return std::vector<Product>();  // nothing installed
      return base::Fail(Failure(kBadConfiguration, host::SysError("open", root_, errno).message()));
    }
    struct stat st {};
    if (::fstat(dir.get(), &st) != 0 || !RootOnly(st)) {
      return base::Fail(Failure(kBadConfiguration,
                                fmt::format("installed products directory {} is not root-only", root_)));
    }
    // closedir also closes the descriptor given to fdopendir, so the listing gets a duplicate and
    // dir stays open for the openat calls in Read.
    const int listing = ::dup(dir.get());
    DIR* d = listing >= 0 ? ::fdopendir(listing) : nullptr;
    if (d == nullptr) {
      if (listing >= 0) ::close(listing);
      return base::Fail(Failure(kBadConfiguration, host::SysError("list", root_, errno).message()));
    }
    std::vector<std::string> names;
    while (dirent* e = ::readdir(d)) {
      std::string_view name(e->d_name);
      // The length test drops a file named just ".json", which is 5 characters long.
      if (name.size() > 5 && name.ends_with(".json")) names.emplace_back(name);
    }
    ::closedir(d);
    if (names.size() > kMaxProducts) {
      return base::Fail(Failure(kBadConfiguration, "too many installed product records"));
    }
    std::vector<Product> out;
    for (const auto& name : names) {
      auto product = Read(dir.get(), name);
      if (!product) return base::Fail(product.error());
      out.push_back(std::move(*product));
    }
    return out;
  }

  base::Result<Product> Read(int dir, const std::string& name) const {
    const std::string path = root_ + "/" + name;
    host::UniqueFd fd(::openat(dir, name.c_str(), O_RDONLY | O_NOFOLLOW | O_CLOEXEC | O_NOCTTY));
    struct stat st {};
    // The facts come from the open descriptor, so they describe the file that is read below and
    // not whatever the name refers to later.
    if (!fd.valid() || ::fstat(fd.get(), &st) != 0 || !S_ISREG(st.st_mode) || !RootOnly(st) ||
        st.st_size > static_cast<off_t>(kMaxRecordBytes)) {
      return base::Fail(Failure(kBadConfiguration,
                                fmt::format("installed product record {} is not usable", path)));
    }
    // One byte more than the limit: a file that grew after fstat can fill all 4097 bytes and is
    // then refused, instead of being cut to 4096 and parsed.
    std::string data(kMaxRecordBytes + 1, '\0');
    const ssize_t n = ::read(fd.get(), data.data(), data.size());
    if (n < 0 || static_cast<size_t>(n) > kMaxRecordBytes) {
      return base::Fail(Failure(kBadConfiguration, fmt::format("cannot read {}", path)));
    }
    data.resize(static_cast<size_t>(n));
    auto v = base::json::Parse(data);
    Product p;
    if (v && v->is_object()) {
      // A missing key or a value that is not a string leaves its field empty, as does text that
      // fails to parse, so the one emptiness test below covers all these cases. Other keys are
      // ignored.
      for (auto [key, field] : {std::pair{"product_code", &p.product_code},
                                std::pair{"upgrade_code", &p.upgrade_code},
                                std::pair{"version", &p.version}}) {
        if (const auto* f = v->Find(key); f != nullptr && f->is_string()) *field = f->text();
      }
    }
    if (p.product_code.empty() || p.upgrade_code.empty() || p.version.empty()) {
      return base::Fail(Failure(kBadConfiguration, fmt::format("{} is not a product record", path)));
    }
    return p;
  }

  const std::string root_;
};

}  // namespace

// An empty root selects the directory set at build time. The directory is not opened until the
// first query, so a problem with it is reported there and not here.
std::unique_ptr<InstalledProducts> HostInstalledProducts(std::string root) {
  if (root.empty()) root = build::kInstalledProductsDirectory;
  return std::make_unique<FileInstalledProducts>(std::move(root));
}

}  // namespace corvane::platform
