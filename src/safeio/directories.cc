#include "safeio/directories.h"

#include <string>

#include "platform/host_path.h"
#include "platform/identity.h"
#include "platform/output_access.h"
#include "platform/state_directory.h"

namespace corvane::safeio {
namespace {

// The parent of a cleaned path; the root, and "." for a relative path, are their own parents.
std::string ParentOf(const std::string& path) {
  const size_t slash = path.rfind('/');
  if (slash == std::string::npos) return ".";
  if (slash == 0) return "/";
  return path.substr(0, slash);
}

}  // namespace

base::Status rejectLinks(std::string_view path) {
  std::string current = platform::CleanPath(path);
  for (;;) {
    auto facts = platform::LookupPath(current);
    if (facts && facts->kind == platform::FileKind::kSymlink) {
      return base::Fail("linked state paths are not permitted");
    }
    if (!facts && !facts.error().Is(platform::kErrNotExist)) {
      return base::Fail(base::Wrapf(facts.error(), "state parent"));
    }
    std::string parent = ParentOf(current);
    if (parent == current) return base::Ok();
    current = std::move(parent);
  }
}

base::Status EnsurePrivateDirectory(std::string_view path) {
  if (!platform::IsAbsolutePath(path)) return base::Fail("private directory must be absolute");
  if (auto ok = rejectLinks(path); !ok) return ok;
  auto dir = platform::privateDirectory(path, {});
  if (!dir) return base::Fail(dir.error());
  return base::Ok();
}

base::Result<platform::PinnedDirectory> PinExistingDirectory(std::string_view path) {
  if (!platform::IsAbsolutePath(path)) return base::Fail("output directory must be absolute");
  const std::string clean = platform::CleanPath(path);
  if (auto ok = rejectLinks(clean); !ok) return base::Fail(ok.error());
  auto pinned = platform::pinDirectories(clean);
  if (!pinned) {
    // Pinning refuses a file where the directory should be; say what the caller got wrong.
    auto facts = platform::LookupPath(clean);
    if (facts && facts->kind != platform::FileKind::kDirectory &&
        facts->kind != platform::FileKind::kSymlink) {
      return base::Fail("output directory must be an existing real directory");
    }
    return base::Fail(pinned.error());
  }
  // Again under the pins: a link put in place while they were being taken is refused now.
  if (auto ok = rejectLinks(clean); !ok) return base::Fail(ok.error());
  auto facts = platform::LookupPath(clean);
  if (!facts) return base::Fail(facts.error());
  if (facts->kind != platform::FileKind::kDirectory) {
    return base::Fail("output directory must be an existing real directory");
  }
  return pinned;
}

base::Status PrepareSharedOutputFile(std::string_view path,
                                     std::span<const std::string> principals) {
  auto readers = platform::resolveReaders(principals);
  if (!readers) return base::Fail(readers.error());
  const std::string clean = platform::CleanPath(path);
  const size_t slash = clean.rfind('/');
  if (!platform::IsAbsolutePath(clean) || clean == "/" || slash == std::string::npos) {
    return base::Fail(base::Errorf("output file {} must be an absolute file path", path));
  }
  auto dir = platform::pinDirectories(slash == 0 ? "/" : clean.substr(0, slash));
  if (!dir) return base::Fail(dir.error());
  return platform::prepareSharedOutputFile(*dir, std::string_view(clean).substr(slash + 1),
                                           *readers);
}

}  // namespace corvane::safeio
