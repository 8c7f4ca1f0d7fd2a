// The built-in kinds that expose the issued certificate, pause, and work on local folders and
// single regular files, and copyAtomic, the one copy routine behind copy, move, backup and their
// rollbacks. Each constructor answers one stateless kind that serves every run at once.
//
// The dry run of a kind that changes files (copy, move, backup, delete, directory.create) takes
// the run's guarded checks (platform/guarded_path.h) for each of its acts, in the run's order,
// reading no data and making nothing: where the run would refuse, it fails with the run's error.
// A move (file.move, file.backup in mode move) takes the check of removing its source before it
// copies, so that a source it may not remove fails the step with that refusal having changed
// nothing; the dry run takes it at the same place.
#pragma once

#include <memory>
#include <string_view>

#include "base/clock.h"
#include "base/error.h"
#include "workflow/action.h"

namespace corvane::workflow {

// The most bytes a workflow copies.
inline constexpr int64_t kCopyLimit = int64_t{64} << 20;

std::shared_ptr<const Action> artifactAction();
// Waits on `clock`, which must outlive the kind.
std::shared_ptr<const Action> waitAction(base::Clock& clock = base::SystemClock());
// `operation` is "exists" or "create".
std::shared_ptr<const Action> directoryAction(std::string_view operation);
std::shared_ptr<const Action> fileExistsAction();
// `operation` is "copy" or "move".
std::shared_ptr<const Action> fileTransferAction(std::string_view operation);
std::shared_ptr<const Action> fileDeleteAction();
// Names automatic backups after the UTC time of `clock`, which must outlive the kind.
std::shared_ptr<const Action> fileBackupAction(base::Clock& clock = base::SystemClock());

// Copies the regular file `source` (opened without following a link) to `destination` through a
// temporary ".corvane-workflow-<digits>" file in the destination's folder that takes the source's
// permission bits and is flushed, then renamed into place in one step. Without overwrite an
// existing destination fails ("destination exists"); with it, anything but a regular file there
// fails ("destination is not regular"). At most kCopyLimit bytes ("file exceeds workflow copy
// limit"). No temporary file is left on any failure.
//
// Both paths are walked as guarded paths (platform/guarded_path.h): through a folder or link that
// another account controls, the copy reads only what that account could read and writes only
// where it could write, else it fails with an error of identity kErrUnsafePath and changes
// nothing; a refusal to create the temporary file names the destination, the file the copy
// makes. The copy gets exactly the source's permission bits: no entry of the destination
// folder's default access list and no group of a set-group-id folder.
base::Status copyAtomic(std::string_view source, std::string_view destination, bool overwrite);

}  // namespace corvane::workflow
