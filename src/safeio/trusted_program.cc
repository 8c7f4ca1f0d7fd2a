#include "safeio/trusted_program.h"

#include "platform/access_list.h"
#include "platform/directory.h"
#include "platform/file.h"
#include "platform/host_path.h"
#include "platform/identity.h"
#include "platform/known_folders.h"
#include "platform/link_resolution.h"

namespace corvane::safeio {
namespace {

bool InUserProfiles(std::string_view path) {
  return underDirectory(platform::PathKey(platform::CleanPath(path)),
                        platform::PathKey(userProfilesRoot()));
}

// Pins `dir` and every directory above it. Pinning refuses any component that an account
// outside the trusted output owners owns or may write to (unless it has the sticky bit), and any
// link among them.
base::Result<platform::PinnedDirectory> TrustedDirectoryChain(const std::string& dir) {
  auto pinned = platform::pinDirectories(dir);
  if (!pinned) {
    if (pinned.error().Is(platform::kErrUntrustedOwner)) return base::Fail(ErrUntrustedProgram);
    return base::Fail(pinned.error());
  }
  return pinned;
}

// A folder that another account may write holds no program or link the agent follows, whoever
// owns it: the sticky bit keeps that account from renaming or removing what it does not own, but
// not from hard-linking any program there under the name the configuration gives, nor, where the
// host allows it, a link of its own that it then hands to root. Only sub-folders of such a folder
// count by their owner (pinning checks them).
base::Status NoOtherWriters(const platform::PinnedDirectory& dir, std::string_view current) {
  auto list = platform::ReadAccessList(dir);
  if (!list) return base::Fail(list.error());
  if (platform::UntrustedWriter(*list, current, true)) return base::Fail(ErrUntrustedProgram);
  return base::Ok();
}

// The user-profiles test, then the directories above the program and the folder holding it, then
// the owner of the program file and who may write to it.
base::Status trustedProgramChain(const std::string& program, std::string_view current) {
  if (InUserProfiles(program)) return base::Fail(ErrUntrustedProgram);
  auto dir = TrustedDirectoryChain(platform::PathDirName(program));
  if (!dir) return base::Fail(dir.error());
  if (auto ok = NoOtherWriters(*dir, current); !ok) return ok;
  const std::string_view name = platform::PathBaseName(program);
  auto facts = platform::LookupAt(*dir, name);
  if (!facts) return base::Fail(facts.error());
  if (facts->kind != platform::FileKind::kRegular) {
    return base::Fail("program path is not a regular file");
  }
  if (!platform::trustedOutputOwner(facts->owner, current)) return base::Fail(ErrUntrustedProgram);
  // An owner check alone would pass a root-owned program that every account may rewrite.
  auto list = platform::ReadAccessList(*dir, name);
  if (!list) return base::Fail(list.error());
  if (platform::UntrustedWriter(*list, current, true)) return base::Fail(ErrUntrustedProgram);
  return base::Ok();
}

}  // namespace

std::string UnavailableProgram(std::string_view name, std::string_view path,
                               const base::Error& cause, std::string_view package) {
  std::string text = std::string(name) + " is unavailable";
  if (!package.empty() && cause.Is(platform::kErrNotExist)) {
    text.append(": ").append(path).append(" does not exist; install the package ").append(package);
  }
  return text;
}

std::string userProfilesRoot() {
  const std::string root = platform::UserProfilesRoot();
  return root.empty() ? "/home" : platform::CleanPath(root);
}

bool underDirectory(std::string_view path, std::string_view root) {
  const std::string p = platform::CleanPath(path);
  const std::string r = platform::CleanPath(root);
  if (platform::IsAbsolutePath(p) != platform::IsAbsolutePath(r)) return false;
  if (p == r) return true;
  if (r == "/") return true;
  if (r == ".") return p != ".." && !p.starts_with("../");
  if (p.size() <= r.size() || !p.starts_with(r) || p[r.size()] != '/') return false;
  // Cleaned relative paths keep ".." only in front: "../../x" is not inside "..".
  const std::string_view rest = std::string_view(p).substr(r.size() + 1);
  return rest != ".." && !rest.starts_with("../");
}

base::Result<std::string> TrustedProgram(std::string_view path) {
  if (!platform::IsAbsolutePath(path)) return base::Fail("program path must be absolute");
  // Resolved as the host resolves it when it runs the program: a ".." after a link leaves the
  // link's target, not the directory that holds the link, so the path is never cleaned as text.
  auto resolved = platform::ResolveLinks(path);
  if (!resolved) return base::Fail(resolved.error());
  auto facts = platform::LookupPath(resolved->path);
  if (!facts) return base::Fail(facts.error());
  if (facts->kind != platform::FileKind::kRegular) {
    return base::Fail("program path is not a regular file");
  }
  auto current = platform::currentSID();
  if (!current) return base::Fail(current.error());
  if (auto ok = trustedProgramChain(resolved->path, *current); !ok) return base::Fail(ok.error());
  if (resolved->links.empty()) return std::move(resolved->path);

  // Links were followed: whoever can change a link, or a directory a name was looked up in,
  // chooses which program runs, so the way there must be as trustworthy as the program itself.
  for (const std::string& dir : resolved->directories) {
    if (InUserProfiles(dir)) return base::Fail(ErrUntrustedProgram);
    if (auto pinned = TrustedDirectoryChain(dir); !pinned) return base::Fail(pinned.error());
  }
  for (const std::string& link : resolved->links) {
    auto holder = TrustedDirectoryChain(platform::PathDirName(link));
    if (!holder) return base::Fail(holder.error());
    if (auto ok = NoOtherWriters(*holder, *current); !ok) return base::Fail(ok.error());
    auto link_facts = platform::LookupAt(*holder, platform::PathBaseName(link));
    if (!link_facts) return base::Fail(link_facts.error());
    if (!platform::trustedOutputOwner(link_facts->owner, *current)) {
      return base::Fail(ErrUntrustedProgram);
    }
  }
  return std::move(resolved->path);
}

}  // namespace corvane::safeio
