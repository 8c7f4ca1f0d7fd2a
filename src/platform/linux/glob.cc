// Glob on opendir and readdir. Each pattern element is compiled before any directory is read, so
// a malformed pattern fails the same whatever exists. The walk is depth first in name order, which
// yields the matches sorted within each directory and lets it stop at the limit without listing
// the rest of the tree.
#include "platform/glob.h"

#include <dirent.h>
#include <sys/stat.h>

#include <algorithm>
#include <memory>
#include <optional>

#include "platform/glob_internal.h"
#include "platform/linux/host.h"

namespace corvane::platform {
namespace {

struct Element {
  std::optional<std::vector<internal::PatternToken>> tokens;  // none: a literal element
  std::string literal;
};

std::string Join(const std::string& prefix, std::string_view name) {
  if (prefix.empty()) return std::string(name);
  if (prefix.back() == '/') return prefix + std::string(name);
  return prefix + "/" + std::string(name);
}

// The names in a directory, in byte order; none when it cannot be read.
std::vector<std::string> SortedNames(const std::string& dir) {
  std::vector<std::string> names;
  std::unique_ptr<DIR, int (*)(DIR*)> d(::opendir(dir.empty() ? "." : dir.c_str()), ::closedir);
  if (!d) return names;
  while (const dirent* entry = ::readdir(d.get())) {
    std::string_view name(entry->d_name);
    if (name == "." || name == "..") continue;
    names.emplace_back(name);
  }
  std::sort(names.begin(), names.end());
  return names;
}

void Expand(const base::Context& ctx, const std::vector<Element>& elements, size_t index,
            const std::string& prefix, size_t limit, std::vector<std::string>& out) {
  if (out.size() >= limit || ctx.Done()) return;
  if (index == elements.size()) {
    struct stat st {};
    if (::lstat(prefix.c_str(), &st) == 0) out.push_back(prefix);
    return;
  }
  const Element& element = elements[index];
  if (!element.tokens) {
    Expand(ctx, elements, index + 1, Join(prefix, element.literal), limit, out);
    return;
  }
  const bool last = index + 1 == elements.size();
  for (const std::string& name : SortedNames(prefix)) {
    if (out.size() >= limit) return;
    if (!internal::MatchTokens(*element.tokens, name)) continue;
    std::string path = Join(prefix, name);
    if (last) {
      out.push_back(std::move(path));
    } else {
      Expand(ctx, elements, index + 1, path, limit, out);
    }
  }
}

}  // namespace

base::Result<std::vector<std::string>> Glob(const base::Context& ctx, std::string_view pattern,
                                            size_t limit) {
  if (auto ok = host::CheckSysText("glob", "pattern", pattern); !ok) return base::Fail(ok.error());
  std::vector<Element> elements;
  size_t start = 0;
  while (start <= pattern.size()) {
    size_t slash = pattern.find('/', start);
    if (slash == std::string_view::npos) slash = pattern.size();
    std::string_view part = pattern.substr(start, slash - start);
    start = slash + 1;
    if (part.empty()) continue;
    Element element;
    if (part.find_first_of("*?[") != std::string_view::npos) {
      auto tokens = internal::CompilePattern(part);
      if (!tokens) return base::Fail(tokens.error());
      element.tokens = std::move(*tokens);
    } else {
      // A lone escape at the end is as malformed here as in a pattern element.
      if (auto check = internal::CompilePattern(part); !check) return base::Fail(check.error());
      element.literal = internal::Unescape(part);
    }
    elements.push_back(std::move(element));
  }
  std::vector<std::string> out;
  if (elements.empty() || limit == 0) return out;
  Expand(ctx, elements, 0, pattern.starts_with('/') ? "/" : "", limit, out);
  if (auto err = ctx.Err(); !err) return base::Fail(err.error());
  return out;
}

}  // namespace corvane::platform
