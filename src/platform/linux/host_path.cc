/*
 * Implements the path rules for a host where "/" is the separator and letter case counts. Most of
 * the functions work on the text alone, and directory names and joins go through the same cleaning
 * step; the program check also asks the file system.
 */
#include "platform/host_path.h"

#include <sys/stat.h>

#include <vector>

#include "base/slash_path.h"
#include "base/strings.h"

namespace corvane::platform {
bool IsAbsolutePath(std::string_view path) { return !path.empty() && path.front() == '/'; }

bool IsRootedPath(std::string_view path) { return IsAbsolutePath(path); }

std::string CleanPath(std::string_view path) { return base::CleanSlashPath(path); }

std::string PathKey(std::string_view path) { return std::string(path); }

std::string_view PathBaseName(std::string_view path) {
  const size_t slash = path.rfind('/');
  return slash == std::string_view::npos ? path : path.substr(slash + 1);
}

std::string PathDirName(std::string_view path) {
  const size_t slash = path.rfind('/');
  if (slash == std::string_view::npos) return ".";
  // For "/config.lock" the slash is at 0, and the text before it would be empty and clean to ".";
  // the root is passed instead.
  return CleanPath(slash == 0 ? "/" : path.substr(0, slash));
}

std::string JoinPath(std::string_view dir, std::string_view name) {
  if (dir.empty()) return CleanPath(name);
  return CleanPath(std::string(dir) + "/" + std::string(name));
}

std::string ExecutableFileName(std::string_view windows_name) {
  constexpr std::string_view kSuffix = ".exe";
  // The strict comparison leaves the bare name ".exe" whole rather than turning it into an empty
  // one.
  if (windows_name.size() > kSuffix.size() &&
      base::EqualFoldASCII(windows_name.substr(windows_name.size() - kSuffix.size()), kSuffix)) {
    windows_name.remove_suffix(kSuffix.size());
  }
  return std::string(windows_name);
}

bool IsProgramFile(std::string_view path) {
  if (!IsAbsolutePath(path) || path.find('\0') != std::string_view::npos) return false;
  struct stat st {};
  // stat follows links, so a link to a program counts and a dangling one fails here.
  if (::stat(std::string(path).c_str(), &st) != 0) return false;
  return S_ISREG(st.st_mode) && (st.st_mode & (S_IXUSR | S_IXGRP | S_IXOTH)) != 0;
}

std::optional<std::string> FileURLPath(std::string_view host, std::string_view path) {
  // A Linux host reaches no other machine's files by path (there are no UNC names), so only
  // local file URLs name a path here.
  if (!host.empty() && !base::EqualFoldASCII(host, "localhost")) return std::nullopt;
  return std::string(path);
}

}  // namespace corvane::platform
