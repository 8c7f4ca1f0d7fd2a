#include "workflow/file_actions.h"

#include <fmt/format.h>

#include <array>
#include <cstring>

#include "base/strings.h"
#include "platform/guarded_path.h"
#include "platform/host_path.h"
#include "platform/local_files.h"
#include "platform/random.h"
#include "workflow/inputs.h"

namespace corvane::workflow {

namespace {

constexpr unsigned kFolderMode = 0700;

bool TrueInput(const Map& inputs, std::string_view name) {
  auto it = inputs.find(name);
  return it != inputs.end() && it->second.kind() == ValueKind::kBool && it->second.bool_value();
}

// The folder of a step's path, walked as a guarded path, and the path's last element.
struct Located {
  platform::GuardedFolder folder;
  std::string name;
};

// With make_folder, missing folders are made to hold the file the caller creates next.
base::Result<Located> Locate(std::string_view path, bool make_folder) {
  const std::string dir = platform::PathDirName(path);
  auto folder = make_folder ? platform::MakeGuardedFolders(dir, kFolderMode)
                            : platform::OpenGuardedFolder(dir);
  if (!folder) return base::Fail(folder.error());
  return Located{std::move(*folder), std::string(platform::PathBaseName(path))};
}

// What is at `path`, not following a final link; nothing when it does not exist.
base::Result<std::optional<platform::FileKind>> KindAt(std::string_view path) {
  if (path == "/") return std::optional<platform::FileKind>(platform::FileKind::kDirectory);
  auto located = Locate(path, false);
  base::Result<platform::FileFacts> facts =
      located ? located->folder.Lookup(located->name) : base::Fail(located.error());
  if (facts) return std::optional<platform::FileKind>(facts->kind);
  if (facts.error().Is(platform::kErrNotExist)) return std::optional<platform::FileKind>();
  return base::Fail(facts.error());
}

// Removes the non-directory entry at `path`.
base::Status RemoveFile(std::string_view path) {
  auto located = Locate(path, false);
  if (!located) return base::Fail(located.error());
  return located->folder.Remove(located->name);
}

// The guarded checks of removing the non-directory entry at `path`, as RemoveFile would.
base::Status CheckRemoveFile(std::string_view path) {
  auto located = Locate(path, false);
  if (!located) return base::Fail(located.error());
  return located->folder.CheckRemove(located->name);
}

base::Result<Map> Check(const Map& inputs, platform::FileKind want) {
  auto path = absolute(inputs, "path");
  if (!path) return base::Fail(path.error());
  auto kind = KindAt(*path);
  // What another account could lead the check to is not there as far as the workflow knows.
  if (!kind && kind.error().Is(platform::kErrUnsafePath))
    kind = std::optional<platform::FileKind>();
  if (!kind) return base::Fail(kind.error());
  return Map{{"path", Value::Text(*path)}, {"exists", Value::Bool(*kind == want)}};
}

// The transfer check of copy and move: outputs source and destination, cleaned.
base::Result<Map> TransferCheck(const Map& inputs) {
  auto source = regular(inputs, "source");
  if (!source) return base::Fail(source.error());
  auto destination = absolute(inputs, "destination");
  if (!destination) return base::Fail(destination.error());
  auto kind = KindAt(*destination);
  if (!kind) return base::Fail(kind.error());
  if (kind->has_value() && !TrueInput(inputs, "overwrite")) {
    return base::Fail("destination exists and overwrite is disabled");
  }
  return Map{{"source", Value::Text(*source)}, {"destination", Value::Text(*destination)}};
}

// The transfer check and, for a move, the guarded check of removing the source, which the run
// makes before it copies: a move that copied and then could not remove its source would have
// replaced what the destination held, or made its folders, and failed all the same.
base::Result<Map> TransferStart(const Map& inputs, bool move) {
  auto outputs = TransferCheck(inputs);
  if (!outputs || !move) return outputs;
  if (auto s = CheckRemoveFile(outputs->at("source").text()); !s) return base::Fail(s.error());
  return outputs;
}

std::string TempName() {
  std::array<uint8_t, 8> bytes{};
  uint64_t n = 0;
  if (platform::RandomBytes(bytes)) std::memcpy(&n, bytes.data(), sizeof n);
  return fmt::format(".corvane-workflow-{}", n);
}

base::Status CopyInto(platform::File& from, platform::File& to) {
  std::array<char, 64 * 1024> buffer{};
  int64_t total = 0;
  while (true) {
    auto n = from.Read(buffer);
    if (!n) return base::Fail(n.error());
    if (*n == 0) return base::Ok();
    total += static_cast<int64_t>(*n);
    if (total > kCopyLimit) return base::Fail("file exceeds workflow copy limit");
    if (auto s = to.Write(std::string_view(buffer.data(), *n)); !s) return s;
  }
}

const char* const kReplacedLeftInPlace =
    "the destination replaced an existing file and was left in place";

// The file a delete step removes; not present when it is missing and missing_ok allows that.
struct Deletion {
  std::string path;
  bool present = false;
};
base::Result<Deletion> DeleteTarget(const Map& inputs) {
  auto path = absolute(inputs, "path");
  if (!path) return base::Fail(path.error());
  auto kind = KindAt(*path);
  if (kind && !kind->has_value() && TrueInput(inputs, "missing_ok")) {
    return Deletion{*path, false};
  }
  if (!kind || !kind->has_value() || **kind != platform::FileKind::kRegular) {
    return base::Fail("delete target is not a regular file");
  }
  return Deletion{*path, true};
}

// The file a backup of `source` into `directory` becomes: the configured filename, else the
// source's name with the UTC time of `clock` before its extension.
base::Result<std::string> BackupPath(const Map& inputs, const std::string& source,
                                     const std::string& directory, base::Clock& clock) {
  std::string element(platform::PathBaseName(source));
  size_t dot = element.rfind('.');
  std::string ext = dot == std::string::npos ? "" : element.substr(dot);
  std::string stem = element.substr(0, element.size() - ext.size());
  base::Time::Civil c = clock.Now().UTC();
  std::string name = fmt::format("{}-{:04d}{:02d}{:02d}-{:02d}{:02d}{:02d}.{:09d}{}", stem, c.year,
                                 c.month, c.day, c.hour, c.minute, c.second, c.nanosecond, ext);
  if (std::string filename = textOrEmpty(inputs, "filename"); !filename.empty()) {
    if (filename == "." || filename == ".." || filename.size() >= 256 ||
        filename.find_first_of(std::string_view("/\\\0\r\n", 5)) != std::string::npos) {
      return base::Fail("backup filename must be one safe filename, not a path");
    }
    name = filename;
  }
  return platform::JoinPath(directory, name);
}

// "copy" (the default) or "move".
base::Result<std::string> BackupMode(const Map& inputs) {
  std::string mode = textOrEmpty(inputs, "mode");
  if (mode.empty()) mode = "copy";
  if (mode != "copy" && mode != "move") return base::Fail("backup mode must be copy or move");
  return mode;
}

// The source and folder of a backup and, for a move, the guarded check of removing the source,
// which the run makes before it makes anything: a move that copied and then could not remove its
// source would have made the backup's folders and failed all the same. A mode that is neither
// copy nor move fails later, where the run has always failed it.
struct BackupPlaces {
  std::string source;
  std::string directory;
};
base::Result<BackupPlaces> BackupStart(const Map& inputs) {
  auto source = regular(inputs, "source");
  if (!source) return base::Fail(source.error());
  auto directory = absolute(inputs, "directory");
  if (!directory) return base::Fail(directory.error());
  if (auto mode = BackupMode(inputs); mode && *mode == "move") {
    if (auto s = CheckRemoveFile(*source); !s) return base::Fail(s.error());
  }
  return BackupPlaces{std::move(*source), std::move(*directory)};
}

// What a copy finds at its destination `name` in `folder`: nothing, or with `overwrite` a regular
// file it may replace.
base::Status DestinationFree(const platform::GuardedFolder& folder, const std::string& name,
                             bool overwrite) {
  auto existing = folder.Lookup(name);
  if (existing) {
    if (!overwrite) return base::Fail("destination exists");
    if (existing->kind != platform::FileKind::kRegular) {
      return base::Fail("destination is not regular");
    }
  } else if (!existing.error().Is(platform::kErrNotExist)) {
    return base::Fail(existing.error());
  }
  return base::Ok();
}

// The checks of copyAtomic(source, destination, overwrite) for a dry run, in its order and with
// its errors, reading no data and making nothing: the source read, the destination's folders
// made, the temporary file created there and placed at the destination.
base::Status CheckCopy(std::string_view source, std::string_view destination, bool overwrite) {
  auto from = Locate(source, false);
  if (!from) return base::Fail(from.error());
  auto read = from->folder.CheckRead(from->name);
  if (!read) return base::Fail(read.error());
  if (read->kind != platform::FileKind::kRegular) return base::Fail("source is not regular");
  auto folder = platform::CheckMakeGuardedFolders(platform::PathDirName(destination));
  if (!folder) return base::Fail(folder.error());
  // Folders the copy would make are the agent's own: nothing in them is refused.
  if (!folder->has_value()) return base::Ok();
  const platform::GuardedFolder& to = **folder;
  const std::string name(platform::PathBaseName(destination));
  if (auto s = DestinationFree(to, name, overwrite); !s) return s;
  if (auto s = to.CheckCreate(name); !s) return s;
  return to.CheckPlace(name);
}

}  // namespace

base::Status copyAtomic(std::string_view source, std::string_view destination, bool overwrite) {
  auto from = Locate(source, false);
  if (!from) return base::Fail(from.error());
  auto opened = from->folder.OpenForReading(from->name);
  if (!opened) return base::Fail(opened.error());
  if (opened->facts.kind != platform::FileKind::kRegular)
    return base::Fail("source is not regular");
  // Where the destination's folder is missing so is the destination, so making the folder first
  // answers every check below as examining the destination first would.
  auto to = Locate(destination, true);
  if (!to) return base::Fail(to.error());
  if (auto s = DestinationFree(to->folder, to->name, overwrite); !s) return s;

  std::string temp;
  base::Result<platform::GuardedFolder::Created> out = base::Fail("no temporary file");
  for (int tries = 0; tries < 8; ++tries) {
    temp = TempName();
    // A refusal names the destination, the file the step creates, not the passing name.
    out = to->folder.CreateExclusive(temp, 0600, to->name);
    if (out || !out.error().Is(platform::kErrExist)) break;
  }
  if (!out) return base::Fail(out.error());
  base::Status s = platform::SetPermissions(out->file, opened->permissions);
  if (s) s = CopyInto(opened->file, out->file);
  if (s) s = out->file.Sync();
  base::Status closed = out->file.Close();
  if (s) s = closed;
  // Placing replaces an existing destination in one step; without overwrite a name that appeared
  // since the check is not replaced.
  if (s) s = to->folder.Place(temp, out->made, to->name, overwrite);
  if (!s) {
    (void)to->folder.Discard(temp, out->made);
    if (!overwrite && s.error().Is(platform::kErrExist)) return base::Fail("destination exists");
  }
  return s;
}

std::shared_ptr<const Action> artifactAction() {
  auto a = std::make_shared<basicAction>();
  a->definition = builtInDefinition(
      "acme.obtain_certificate", "Obtain certificate",
      "Expose the certificate artifact issued by the durable certificate operation (ACME account "
      "or Corvane Private CA) to later workflow steps.",
      {},
      {field("certificate", "artifact", true), field("thumbprint", "string", true),
       field("subject", "string", false), field("issuer", "string", false),
       field("serial", "string", false), field("notBefore", "datetime", false),
       field("notAfter", "datetime", false), field("domains", "string[]", false),
       field("renewalId", "string", false), field("generation", "integer", false)});
  a->execute = [](const base::Context&, const ActionContext& actx,
                  const Map&) -> base::Result<Map> {
    const Artifact* art = actx.artifact;
    if (art == nullptr || art->chain.empty()) {
      return base::Fail("issued certificate artifact is unavailable");
    }
    return Map{{"certificate", Value::Text("artifact://current")},
               {"thumbprint", Value::Text(art->thumbprint)},
               {"subject", Value::Text(art->subject)},
               {"issuer", Value::Text(art->issuer)},
               {"serial", Value::Text(art->serial)},
               {"notBefore", Value::Time(art->not_before)},
               {"notAfter", Value::Time(art->not_after)},
               {"domains", Value::Texts(art->domains)},
               {"renewalId", Value::Text(art->renewal_id)},
               {"generation", Value::Text(art->generation)}};
  };
  return a;
}

std::shared_ptr<const Action> waitAction(base::Clock& clock) {
  auto a = std::make_shared<basicAction>();
  a->definition =
      builtInDefinition("workflow.wait", "Wait", "Pause for a bounded interval.",
                        {field("seconds", "integer", true)}, {field("seconds", "integer", true)});
  a->validate = required({"seconds"});
  a->execute = [&clock](const base::Context& ctx, const ActionContext&,
                        const Map& inputs) -> base::Result<Map> {
    auto seconds = integer(inputs, "seconds", 0);
    if (!seconds || *seconds < 0 || *seconds > 600) {
      return base::Fail("seconds must be between 0 and 600");
    }
    if (auto s = clock.Sleep(ctx, base::kSecond * *seconds); !s) return base::Fail(s.error());
    return Map{{"seconds", Value::Integer(*seconds)}};
  };
  return a;
}

std::shared_ptr<const Action> directoryAction(std::string_view operation) {
  const bool create = operation == "create";
  auto a = std::make_shared<basicAction>();
  a->definition = builtInDefinition(
      "directory." + std::string(operation), capitalised(operation) + " directory",
      create ? "Create a directory and any missing parent folders; an existing directory is left "
               "as-is."
             : "Check whether a directory exists; return true or false for later conditions.",
      {field("path", "path", true)},
      {field("exists", "boolean", true), field("path", "path", true)}, create);
  a->validate = required({"path"});
  if (!create) {
    a->preflight = [](const base::Context&, const ActionContext&, const Map& inputs) {
      return Check(inputs, platform::FileKind::kDirectory);
    };
    a->execute = a->preflight;
    return a;
  }
  a->preflight = [](const base::Context&, const ActionContext&,
                    const Map& inputs) -> base::Result<Map> {
    auto path = absolute(inputs, "path");
    if (!path) return base::Fail(path.error());
    if (auto s = platform::CheckMakeGuardedPath(*path); !s) return base::Fail(s.error());
    return Check(inputs, platform::FileKind::kDirectory);
  };
  a->execute = [](const base::Context&, const ActionContext&,
                  const Map& inputs) -> base::Result<Map> {
    auto path = absolute(inputs, "path");
    if (!path) return base::Fail(path.error());
    if (auto s = platform::MakeGuardedPath(*path, kFolderMode); !s) {
      return base::Fail(s.error());
    }
    auto kind = KindAt(*path);
    if (!kind || *kind != platform::FileKind::kDirectory) {
      return base::Fail("directory does not exist");
    }
    return Map{{"path", Value::Text(*path)}, {"exists", Value::Bool(true)}};
  };
  return a;
}

std::shared_ptr<const Action> fileExistsAction() {
  auto a = std::make_shared<basicAction>();
  a->definition = builtInDefinition(
      "file.exists", "Check file",
      "Check whether a regular file exists; return true or false for later conditions.",
      {field("path", "path", true)},
      {field("exists", "boolean", true), field("path", "path", true)});
  a->validate = required({"path"});
  a->preflight = [](const base::Context&, const ActionContext&, const Map& inputs) {
    return Check(inputs, platform::FileKind::kRegular);
  };
  a->execute = a->preflight;
  return a;
}

std::shared_ptr<const Action> fileTransferAction(std::string_view operation) {
  const bool move = operation == "move";
  auto a = std::make_shared<basicAction>();
  a->definition = builtInDefinition(
      "file." + std::string(operation), capitalised(operation) + " file",
      "Atomically " + std::string(operation) + " a regular local file without following links.",
      {field("source", "path", true), field("destination", "path", true),
       field("overwrite", "boolean", false)},
      {field("source", "path", true), field("destination", "path", true),
       field("replaced", "boolean", false)},
      true, true);
  a->validate = required({"source", "destination"});
  a->preflight = [move](const base::Context&, const ActionContext&,
                        const Map& inputs) -> base::Result<Map> {
    auto outputs = TransferStart(inputs, move);
    if (!outputs) return outputs;
    const std::string source = outputs->at("source").text();
    const std::string destination = outputs->at("destination").text();
    if (auto s = CheckCopy(source, destination, TrueInput(inputs, "overwrite")); !s) {
      return base::Fail(s.error());
    }
    return outputs;
  };
  a->execute = [move](const base::Context&, const ActionContext&,
                      const Map& inputs) -> base::Result<Map> {
    auto outputs = TransferStart(inputs, move);
    if (!outputs) return outputs;
    const std::string source = outputs->at("source").text();
    const std::string destination = outputs->at("destination").text();
    auto before = KindAt(destination);
    if (!before) return base::Fail(before.error());
    const bool replaced = before->has_value();
    if (auto s = copyAtomic(source, destination, TrueInput(inputs, "overwrite")); !s) {
      return base::Fail(s.error());
    }
    if (move) {
      // TransferStart judged only the guarded rule, on the folder as it was then: the system may
      // still refuse the removal.
      if (auto s = RemoveFile(source); !s) {
        // The copy replaced an older file: removing it would lose that file's place entirely.
        if (!replaced) (void)RemoveFile(destination);
        return base::Fail(s.error());
      }
    }
    (*outputs)["replaced"] = Value::Bool(replaced);
    return outputs;
  };
  a->rollback = [move](const base::Context&, const ActionContext&, const Map&,
                       const Map& outputs) -> base::Status {
    const std::string source = textOrEmpty(outputs, "source");
    const std::string destination = textOrEmpty(outputs, "destination");
    if (move) {
      if (auto s = copyAtomic(destination, source, true); !s) return s;
    }
    if (TrueInput(outputs, "replaced")) return base::Fail(kReplacedLeftInPlace);
    return RemoveFile(destination);
  };
  return a;
}

std::shared_ptr<const Action> fileDeleteAction() {
  auto a = std::make_shared<basicAction>();
  a->definition = builtInDefinition(
      "file.delete", "Delete file", "Delete one explicitly configured regular file.",
      {field("path", "path", true), field("missing_ok", "boolean", false)},
      {field("deleted", "boolean", true)}, true);
  a->validate = required({"path"});
  a->preflight = [](const base::Context&, const ActionContext&,
                    const Map& inputs) -> base::Result<Map> {
    auto target = DeleteTarget(inputs);
    if (!target) return base::Fail(target.error());
    if (target->present) {
      if (auto s = CheckRemoveFile(target->path); !s) return base::Fail(s.error());
    }
    return Map{{"path", Value::Text(target->path)}, {"ready", Value::Bool(true)}};
  };
  a->execute = [](const base::Context&, const ActionContext&,
                  const Map& inputs) -> base::Result<Map> {
    auto target = DeleteTarget(inputs);
    if (!target) return base::Fail(target.error());
    if (!target->present) return Map{{"deleted", Value::Bool(false)}};
    if (auto s = RemoveFile(target->path); !s) return base::Fail(s.error());
    return Map{{"deleted", Value::Bool(true)}};
  };
  return a;
}

std::shared_ptr<const Action> fileBackupAction(base::Clock& clock) {
  auto a = std::make_shared<basicAction>();
  a->definition = builtInDefinition(
      "file.backup", "Back up file",
      "Copy or move a regular file into a backup folder. A UTC timestamp is added unless you "
      "supply a filename.",
      {field("source", "path", true), field("directory", "path", true),
       field("filename", "string", false), field("mode", "string", false)},
      {field("backupPath", "path", true), field("source", "path", true),
       field("mode", "string", true)},
      true, true);
  a->validate = required({"source", "directory"});
  a->preflight = [&clock](const base::Context&, const ActionContext&,
                          const Map& inputs) -> base::Result<Map> {
    auto places = BackupStart(inputs);
    if (!places) return base::Fail(places.error());
    if (auto s = platform::CheckMakeGuardedFolders(places->directory); !s) {
      return base::Fail(s.error());
    }
    auto backup = BackupPath(inputs, places->source, places->directory, clock);
    if (!backup) return base::Fail(backup.error());
    if (auto s = CheckCopy(places->source, *backup, false); !s) return base::Fail(s.error());
    auto mode = BackupMode(inputs);
    if (!mode) return base::Fail(mode.error());
    return Map{{"backupPath", Value::Text(*backup)},
               {"source", Value::Text(places->source)},
               {"mode", Value::Text(*mode)}};
  };
  a->execute = [&clock](const base::Context&, const ActionContext&,
                        const Map& inputs) -> base::Result<Map> {
    auto places = BackupStart(inputs);
    if (!places) return base::Fail(places.error());
    if (auto s = platform::MakeGuardedFolders(places->directory, kFolderMode); !s) {
      return base::Fail(s.error());
    }
    auto backup = BackupPath(inputs, places->source, places->directory, clock);
    if (!backup) return base::Fail(backup.error());
    if (auto s = copyAtomic(places->source, *backup, false); !s) return base::Fail(s.error());
    auto mode = BackupMode(inputs);
    if (!mode) {
      (void)RemoveFile(*backup);
      return base::Fail(mode.error());
    }
    if (*mode == "move") {
      // BackupStart judged only the guarded rule, on the folder as it was then: the system may
      // still refuse the removal.
      if (auto s = RemoveFile(places->source); !s) {
        (void)RemoveFile(*backup);
        return base::Fail(s.error());
      }
    }
    return Map{{"backupPath", Value::Text(*backup)},
               {"source", Value::Text(places->source)},
               {"mode", Value::Text(*mode)}};
  };
  a->rollback = [](const base::Context&, const ActionContext&, const Map&,
                   const Map& outputs) -> base::Status {
    const std::string backup = textOrEmpty(outputs, "backupPath");
    if (textOrEmpty(outputs, "mode") == "move") {
      if (auto s = copyAtomic(backup, textOrEmpty(outputs, "source"), true); !s) return s;
    }
    return RemoveFile(backup);
  };
  return a;
}

}  // namespace corvane::workflow
