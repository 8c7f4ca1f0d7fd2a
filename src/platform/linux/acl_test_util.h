// Test helpers that set and read POSIX ACLs by path, to build fixtures the way an administrator
// would (setfacl) and to check what the platform layer left on disk.
#pragma once

#include <acl/libacl.h>
#include <sys/acl.h>
#include <sys/stat.h>

#include <string>

namespace corvane::platform::host {

// Sets an ACL in the short text form of setfacl ("u::rw-,u:65534:r--,g::---,m::r--,o::---").
inline bool SetAclText(const std::string& path, const std::string& text,
                       acl_type_t type = ACL_TYPE_ACCESS) {
  acl_t acl = acl_from_text(text.c_str());
  if (acl == nullptr) return false;
  const bool ok = acl_set_file(path.c_str(), type, acl) == 0;
  acl_free(acl);
  return ok;
}

// The ACL in short text form, entries separated by commas, "" on failure.
inline std::string AclText(const std::string& path, acl_type_t type = ACL_TYPE_ACCESS) {
  acl_t acl = acl_get_file(path.c_str(), type);
  if (acl == nullptr) return "";
  char* text = acl_to_any_text(acl, nullptr, ',', TEXT_ABBREVIATE | TEXT_NUMERIC_IDS);
  std::string out = text != nullptr ? text : "";
  acl_free(text);
  acl_free(acl);
  return out;
}

inline struct stat StatOf(const std::string& path) {
  struct stat st {};
  ::lstat(path.c_str(), &st);
  return st;
}

}  // namespace corvane::platform::host
