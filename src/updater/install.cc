/*
 * Carries an agent update from the release check to a running installer, and deletes packages that
 * the running version has overtaken. Install goes through check, download, hold, verification,
 * second check, version record and launch; nothing is recorded or started until the checks before
 * it have passed. The package's file name carries the release version, and Cleanup reads that name
 * back to decide what is obsolete.
 */
#include <fmt/format.h>

#include "base/strings.h"
#include "updater/download.h"
#include "updater/manager.h"
#include "updater/version.h"

namespace corvane::updater {

InstallOutcome Manager::Install(const base::Context& ctx) {
  InstallOutcome out;
  auto first = Check(ctx);
  if (!first) {
    out.status = base::Fail(first.error());
    return out;
  }
  out.result = *first;
  if (!first->update_available) return out;
  const ReleaseInfo& info = first->release;
  auto fail = [&out](base::Error e) {
    out.status = base::Fail(std::move(e));
    return out;
  };

  const std::string name = "agent-update-" + info.version + ".msi";
  auto staged = DownloadPackage(ctx, *HTTP, info.windowsMsi, info.size, *Files, name);
  if (!staged) return fail(staged.error());
  // Every failure from here on removes the package; a removal that fails itself is not reported.
  auto remove = [&] { (void)Files->Remove(name); };
  // The byte count catches a body that ended early, and the digest is compared without regard to
  // case because the download reports lower-case hex.
  if (staged->bytes != info.size || !base::EqualFoldASCII(staged->sha256, info.windowsMsiSha256)) {
    remove();
    return fail(base::Error("release package checksum does not match"));
  }
  const std::string path = Files->FilePath(name);
  // Taken before verification so that confirm can later tell whether the path still names the file
  // that was checked.
  auto held = hold ? hold(path) : base::Result<Hold>(base::Fail("no package hold"));
  if (!held) {
    remove();
    return fail(base::Error("release package could not be held for verification"));
  }
  // Released once Install returns, after the installer exists; on failure before removal.
  struct Release {
    Hold& hold;
    bool done = false;
    void operator()() {
      if (!done && hold.release) hold.release();
      done = true;
    }
    ~Release() { (*this)(); }
  } release{*held};
  auto abandon = [&](base::Error e) {
    release();
    remove();
    return fail(std::move(e));
  };

  if (auto s = verify(ctx, path, CurrentVersion, info); !s) return abandon(s.error());
  // The sources may have changed while the package was downloaded, so both must still serve
  // release information equal to the first.
  auto again = Check(ctx);
  if (!again || !(again->release == info) || !again->update_available) {
    return abandon(base::Error("release authorization changed during download"));
  }
  if (auto s = validateManifest(now(), info, identity); !s) return abandon(s.error());
  auto newer = IsNewer(info.version, CurrentVersion);
  if (!newer || !*newer) return abandon(base::Error("release is no longer a newer version"));
  // The file the installer will read must still be the one verified above.
  if (held->confirm) {
    if (auto s = held->confirm(); !s) {
      return abandon(base::Error("release package could not be held for verification"));
    }
  }
  // Recorded before the launch, so a launch that fails leaves the version recorded though the
  // package is removed.
  if (auto s = recordAcceptedVersion(info); !s) {
    return abandon(base::Error("accepted update version could not be persisted"));
  }
  auto pid = launch(path, Files->FilePath(kInstallLogFile));
  if (!pid) return abandon(base::Error("Windows Installer could not be started"));
  out.pid = *pid;
  return out;
}

base::Status Manager::Cleanup() {
  if (Files == nullptr || !StrictVersion(CurrentVersion)) return base::Ok();
  std::lock_guard lock(mu_);
  auto names = Files->Names();
  if (!names) return base::Fail(names.error());
  std::string joined;
  for (const auto& name : *names) {
    constexpr std::string_view kPrefix = "agent-update-";
    constexpr std::string_view kSuffix = ".msi";
    if (!name.starts_with(kPrefix) || !name.ends_with(kSuffix) ||
        name.size() < kPrefix.size() + kSuffix.size()) {
      continue;
    }
    // For agent-update-1.7.2.msi this takes 22 - 13 - 4 = 5 characters from offset 13, giving
    // 1.7.2; the length test above keeps the subtraction from wrapping.
    const std::string_view version = std::string_view(name).substr(
        kPrefix.size(), name.size() - kPrefix.size() - kSuffix.size());
    auto older = IsNewer(CurrentVersion, version);
    // A file whose version does not parse is kept, as are the running version's and newer ones.
    if (!older || !*older) continue;
    if (auto s = Files->Remove(name); !s) {
      if (!joined.empty()) joined += "\n";
      joined += fmt::format("remove obsolete installer {}: {}", name, s.error().message());
    }
  }
  if (!joined.empty()) return base::Fail(std::move(joined));
  return base::Ok();
}

}  // namespace corvane::updater
