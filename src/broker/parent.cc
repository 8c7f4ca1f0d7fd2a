#include "broker/parent.h"

#include "base/strings.h"
#include "platform/host_path.h"

namespace corvane::broker {
namespace {

base::Error failure(std::string_view message) { return base::Error(std::string(message)); }

}  // namespace

base::Result<std::string> processImagePath(const platform::ProcessHandle& process) {
  return process.ImagePath();
}

base::Result<Parent> verifyParent(uint32_t pid, const platform::ProcessTable& table) {
  // 1. The process, held from here on: every later check reads this very process.
  auto handle = platform::ProcessHandle::Open(pid, table);
  if (!handle) return base::Fail(failure("launching app is not available"));

  // 2, 3. The app's image must be the one installed beside the broker.
  auto own = platform::OwnImagePath(table);
  if (!own) return base::Fail(failure("broker location unavailable"));
  const std::string expected = platform::JoinPath(
      platform::PathDirName(platform::CleanPath(*own)),
      platform::ExecutableFileName(kAppImageName));
  auto image = processImagePath(*handle);
  if (!image || base::ToLowerUnicode(platform::CleanPath(*image)) !=
                    base::ToLowerUnicode(expected)) {
    return base::Fail(failure("the broker may only be started by the installed Corvane Agent app"));
  }

  // 4. The app's token.
  auto app = handle->Token();
  if (!app) return base::Fail(failure("launching app identity unavailable"));

  // 5. The same account: on Linux uid 0 acting through sudo is the account that ran sudo.
  auto self = platform::OwnProcessToken(table);
  if (!self || self->user_sid != app->user_sid) {
    return base::Fail(failure("the launching app belongs to another account"));
  }

  // 6. An elevation of an interactive logon (on Linux: an audit login uid is set).
  if (!self->linked_logon_session) {
    return base::Fail(failure("this elevation is not linked to an interactive logon"));
  }

  // 7. The same logon session as the linked token's.
  if (*self->linked_logon_session != app->logon_session) {
    return base::Fail(failure("the launching app belongs to another logon session"));
  }

  // 8. The same desktop session. Linux has no desktop session apart from the audit session, so
  // this compares the values of step 7 again and cannot fail on its own.
  if (self->desktop_session != app->desktop_session) {
    return base::Fail(failure("the launching app belongs to another desktop session"));
  }

  return Parent{
      .pid = pid, .handle = std::move(*handle), .userSID = app->user_sid, .logon = app->logon_session};
}

}  // namespace corvane::broker
