#include "configlock/writer.h"

#include <array>
#include <cstdint>
#include <string>
#include <utility>

#include "base/format.h"
#include "base/json/bind.h"
#include "base/strings.h"
#include "platform/directory.h"
#include "platform/file.h"
#include "platform/host_path.h"
#include "platform/identity.h"
#include "platform/process_token.h"
#include "platform/random.h"

namespace corvane::configlock::writer {
namespace {

// The account name the lock records; the host's name for the running account.
std::string RunningAccount() {
  auto sid = platform::currentSID();
  std::string name = sid ? platform::AccountName(*sid) : "";
  return name.empty() ? "an administrator" : name;
}

// Removes the temporary file on every exit unless it became the target.
class TemporaryFile {
 public:
  TemporaryFile(const platform::PinnedDirectory& dir, std::string name, platform::File file)
      : dir_(dir), name_(std::move(name)), file_(std::move(file)) {}
  ~TemporaryFile() {
    if (renamed_) return;
    (void)file_.Close();
    (void)platform::RemoveAt(dir_, name_);
  }
  TemporaryFile(const TemporaryFile&) = delete;
  TemporaryFile& operator=(const TemporaryFile&) = delete;

  platform::File& file() { return file_; }
  const std::string& name() const { return name_; }
  void MarkRenamed() { renamed_ = true; }

 private:
  const platform::PinnedDirectory& dir_;
  std::string name_;
  platform::File file_;
  bool renamed_ = false;
};

// The protected list of the lock file: full control for LocalSystem and Administrators only.
platform::AccessList LockFileList() {
  // Without the caller the template does not depend on who runs.
  return platform::RepairTemplate("", false);
}

}  // namespace

bool Elevated() { return platform::Elevated(); }

base::Status writeProtected(std::string_view path, std::string_view data,
                            const platform::AccessList& list) {
  const std::string clean = platform::CleanPath(path);
  const std::string dir_path = platform::PathDirName(clean);
  const std::string name(platform::PathBaseName(clean));
  if (!platform::BareName(name)) return base::Fail(base::Errorf("{}: not a file path", path));

  // A link is judged by the pin below, which refuses it; only a missing folder or something that
  // is no folder at all means the agent was never installed here.
  auto facts = platform::LookupPath(dir_path);
  const bool missing = !facts ? facts.error().Is(platform::kErrNotExist)
                              : facts->kind != platform::FileKind::kDirectory &&
                                    facts->kind != platform::FileKind::kSymlink;
  if (missing) {
    return base::Fail(base::Errorf(
        "the agent's state folder {} does not exist; install the agent first", dir_path));
  }
  if (!facts) return base::Fail(facts.error());
  auto dir = platform::pinDirectories(dir_path);
  if (!dir) return base::Fail(dir.error());

  std::array<uint8_t, 8> random{};
  if (auto ok = platform::RandomBytes(random); !ok) return ok;
  std::string temp_name = "." + name + "-" + base::Hex(random) + ".tmp";

  auto created = platform::OpenFileAt(
      *dir, temp_name,
      platform::OpenOptions{.read = false, .write = true, .create = true, .exclusive = true});
  if (!created) return base::Fail(created.error());
  TemporaryFile temp(*dir, std::move(temp_name), std::move(*created));

  // The file is created readable by its owner only and gets its list before the first byte.
  if (auto ok = platform::SetAccessList(temp.file(), list); !ok) return ok;
  if (auto ok = temp.file().Write(data); !ok) return ok;
  if (auto ok = temp.file().Sync(); !ok) return ok;
  if (auto ok = temp.file().Close(); !ok) return ok;
  if (auto ok = platform::RenameAt(*dir, temp.name(), *dir, name); !ok) return ok;
  temp.MarkRenamed();
  return base::Ok();
}

base::Result<File> Lock(std::string_view path, std::string_view reason, base::Time now) {
  if (!Elevated()) return base::Fail(ErrNotElevated);
  File file{.schema = kSchema,
            .locked_at = now.Truncate(base::kSecond),
            .locked_by = RunningAccount(),
            .reason = std::string(base::TrimSpace(reason))};
  if (auto ok = file.Validate(); !ok) return base::Fail(ok.error());
  const std::string data = base::json::MarshalIndent(file) + "\n";
  if (auto ok = writeProtected(path, data, LockFileList()); !ok) {
    return base::Fail(ok.error().Wrap("the configuration lock could not be written"));
  }
  return file;
}

base::Result<bool> Unlock(std::string_view path) {
  if (!Elevated()) return base::Fail(ErrNotElevated);
  const std::string clean = platform::CleanPath(path);
  const auto removed = [&]() -> base::Status {
    auto dir = platform::pinDirectories(platform::PathDirName(clean));
    if (!dir) return base::Fail(dir.error());
    return platform::RemoveAt(*dir, platform::PathBaseName(clean));
  }();
  if (removed) return true;
  if (removed.error().Is(platform::kErrNotExist)) return false;
  return base::Fail(removed.error().Wrap("the configuration lock could not be removed"));
}

}  // namespace corvane::configlock::writer
