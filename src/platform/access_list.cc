/*
 * Builds the access lists the agent puts on its directories and files, and judges existing lists
 * by who may write through them. The mask tests are plain bit checks; Writers uses one of them to
 * reduce a list to the principals that can change the object. The refusals then hold those
 * principals against the trust rules of identity.h and give kErrUntrustedOwner, with a longer text
 * when the Administrators group is the cause.
 */
#include "platform/access_list.h"

#include <fmt/format.h>

#include <algorithm>

#include "platform/identity.h"

namespace corvane::platform {
namespace {

AccessEntry Allow(std::string_view principal, uint32_t mask, bool inheritable = false) {
  return AccessEntry{.principal = std::string(principal),
                     .type = AceType::kAllow,
                     .mask = mask,
                     .inherited = false,
                     .inheritable = inheritable};
}

}  // namespace

// Full control allowed to S-1-5-18 gives "S-1-5-18|1f01ff|0". The inherited and inheritable flags
// are not part of the key, so entries that differ only in them share one.
std::string aceKey(const AccessEntry& entry) {
  return fmt::format("{}|{:x}|{}", entry.principal, entry.mask, static_cast<int>(entry.type));
}

// kNotReaderRights is the complement of read-and-execute (0x1200a9) with the generic read and
// generic execute bits also let through. An empty mask passes.
bool ReaderRights(uint32_t mask) { return (mask & kNotReaderRights) == 0; }

// Every bit of kFileAllAccess must be present, or the generic all bit alone; generic read and
// write together are not enough.
bool FullControl(uint32_t mask) {
  return (mask & kFileAllAccess) == kFileAllAccess || (mask & kGenericAll) != 0;
}

bool GrantsWrite(uint32_t mask) {
  // FILE_WRITE_DATA / ADD_FILE, FILE_APPEND_DATA / ADD_SUBDIRECTORY, FILE_DELETE_CHILD, DELETE,
  // WRITE_DAC, WRITE_OWNER, and the generic rights that include them.
  constexpr uint32_t kWriteBits =
      0x2 | 0x4 | 0x40 | 0x10000 | 0x40000 | 0x80000 | kGenericWrite | kGenericAll;
  return (mask & kWriteBits) != 0;
}

// Unlike the two file templates below, these entries are marked inheritable.
AccessList DirectoryTemplate(std::string_view current, std::span<const std::string> readers) {
  AccessList list;
  list.entries.push_back(Allow(kSystemSID, kFileAllAccess, true));
  list.entries.push_back(Allow(FileAdministratorsSID(), kFileAllAccess, true));
  list.entries.push_back(Allow(current, kFileAllAccess, true));
  for (const std::string& reader : readers) {
    list.entries.push_back(Allow(reader, kFileReadAndExecute, true));
  }
  return list;
}

AccessList RepairTemplate(std::string_view current, bool include_caller) {
  AccessList list;
  list.entries.push_back(Allow(kSystemSID, kFileAllAccess));
  list.entries.push_back(Allow(FileAdministratorsSID(), kFileAllAccess));
  if (include_caller) list.entries.push_back(Allow(current, kFileAllAccess));
  return list;
}

AccessList ProtectedFileTemplate(std::string_view current, std::span<const std::string> readers) {
  // Builds on the repair template, so the entries for the system, the administrators and the
  // running account stay the same in both.
  AccessList list = RepairTemplate(current, true);
  for (const std::string& reader : readers) {
    list.entries.push_back(Allow(reader, kFileReadAndExecute));
  }
  return list;
}

base::Status trustedOwner(const FileFacts& facts, std::string_view current) {
  if (!trustedPrincipal(facts.owner, current)) return base::Fail(kErrUntrustedOwner);
  return base::Ok();
}

base::Status trustedOutputDirectoryOwner(const FileFacts& facts, std::string_view current) {
  if (!trustedOutputOwner(facts.owner, current)) return base::Fail(kErrUntrustedOwner);
  return base::Ok();
}

std::vector<std::string> Writers(const AccessList& list) {
  std::vector<std::string> writers;
  for (const AccessEntry& entry : list.entries) {
    // Deny entries are skipped rather than subtracted: a principal that is both allowed and denied
    // writing still counts as a writer.
    if (entry.type != AceType::kAllow || !GrantsWrite(entry.mask)) continue;
    if (std::find(writers.begin(), writers.end(), entry.principal) == writers.end()) {
      writers.push_back(entry.principal);
    }
  }
  return writers;
}

// The path only serves the error text, which is dropped here, so an empty one will do.
bool UntrustedWriter(const AccessList& list, std::string_view current, bool output_rule) {
  return !NoUntrustedWriter(list, "", current, output_rule);
}

base::Status NoUntrustedWriter(const AccessList& list, std::string_view path,
                               std::string_view current, bool output_rule) {
  bool administrators = false;
  for (const std::string& writer : Writers(list)) {
    if (output_rule ? trustedOutputOwner(writer, current) : trustedPrincipal(writer, current)) {
      continue;
    }
    if (!output_rule || writer != kAdministratorsSID) return base::Fail(kErrUntrustedOwner);
    // Only noted, not returned yet: a later writer that is refused for another reason must win
    // with the plain error, since the group's advice would not cure that case.
    administrators = true;
  }
  if (administrators) return base::Fail(AdministratorsGroupWriter(path, current));
  return base::Ok();
}

base::Status NoAdministratorsGroupWriter(const AccessList& list, std::string_view path,
                                         std::string_view current) {
  // Looks at this one group and ignores other writers, which are left to NoUntrustedWriter. The
  // group's trust is asked about only when the list really lets it write.
  const std::vector<std::string> writers = Writers(list);
  if (std::find(writers.begin(), writers.end(), kAdministratorsSID) == writers.end() ||
      AdministratorsGroupTrusted(current)) {
    return base::Ok();
  }
  return base::Fail(AdministratorsGroupWriter(path, current));
}

base::Error AdministratorsGroupWriter(std::string_view path, std::string_view current) {
  const std::string group = AccountDisplayName(kAdministratorsSID);
  const AdministratorsGroupDoubt doubt = DoubtAboutAdministratorsGroup(current);
  std::string why, advice;
  if (doubt.kind == AdministratorsGroupDoubt::Kind::kUnlisted) {
    why = fmt::format("its accounts cannot be listed: {}", doubt.text);
    advice = "take the group's write access away or make its accounts listable";
  } else {
    // Between the check and this text the group may have changed: say what holds now.
    why = fmt::format("holds accounts other than {}", AccountDisplayName(kSystemSID));
    // Without details the sentence ends after the account name, with no dangling colon.
    if (!doubt.text.empty()) why += ": " + doubt.text;
    advice = "take the group's write access away or those accounts out of the group";
  }
  // The text is specific to the path and the group, so the identity is set for callers that
  // compare the error with kErrUntrustedOwner.
  return base::Error(fmt::format("{}: group {} may write {} and {}; {}",
                                 kErrUntrustedOwner.message(), group, path, why, advice))
      .WithIdentity(kErrUntrustedOwner);
}

}  // namespace corvane::platform
