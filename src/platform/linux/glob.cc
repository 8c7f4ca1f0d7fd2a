// Glob on guarded folders (guarded_path.h): a folder or link that another account controls leads
// the expansion into no folder that account could not list itself. Each pattern element is
// compiled before any directory is read, so a malformed pattern fails the same whatever exists.
// The walk is depth first in name order, which yields the matches sorted within each directory and
// lets it stop at the limit without listing the rest of the tree.
#include "platform/glob.h"

#include <unistd.h>

#include <algorithm>
#include <limits>
#include <optional>

#include "platform/glob_internal.h"
#include "platform/guarded_path.h"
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

// What the expansion takes along: its bounds, its matches and the folders it was refused.
struct Expansion {
  const base::Context& ctx;
  size_t limit;
  std::vector<std::string>& out;
  std::vector<GlobRefusal>* refused;

  bool Done() const { return out.size() >= limit || ctx.Done(); }

  // Keeps a failure to enter or list a folder when another account's control caused it; any
  // other failure leaves the folder out silently, as an unreadable folder.
  void Skipped(const std::string& folder, const base::Error& err) const {
    if (refused != nullptr && err.Is(kErrUnsafePath)) refused->push_back({folder, err});
  }

  // The names in a folder, spelled `path`, in byte order; none when it cannot be listed.
  std::vector<std::string> SortedNames(const GuardedFolder& folder, const std::string& path) const {
    auto names = folder.List(std::numeric_limits<size_t>::max());
    if (!names) {
      Skipped(path, names.error());
      return {};
    }
    std::sort(names->begin(), names->end());
    return std::move(*names);
  }

  // Continues in the sub-folder `name` of `folder` with the elements from `index` on.
  void Enter(const std::vector<Element>& elements, size_t index, const GuardedFolder& folder,
             std::string_view name, const std::string& path) const {
    auto child = folder.Child(name);
    if (!child) return Skipped(path, child.error());
    Expand(elements, index, *child, path);
  }

  void Expand(const std::vector<Element>& elements, size_t index, const GuardedFolder& folder,
              const std::string& prefix) const {
    if (Done()) return;
    const Element& element = elements[index];
    const bool last = index + 1 == elements.size();
    if (!element.tokens) {
      if (last) {
        if (folder.Lookup(element.literal)) out.push_back(Join(prefix, element.literal));
        return;
      }
      return Enter(elements, index + 1, folder, element.literal, Join(prefix, element.literal));
    }
    for (const std::string& name : SortedNames(folder, prefix)) {
      if (Done()) return;
      if (!internal::MatchTokens(*element.tokens, name)) continue;
      std::string path = Join(prefix, name);
      if (last) {
        out.push_back(std::move(path));
      } else {
        Enter(elements, index + 1, folder, name, path);
      }
    }
  }
};

}  // namespace

base::Result<std::vector<std::string>> Glob(const base::Context& ctx, std::string_view pattern,
                                            size_t limit, std::vector<GlobRefusal>* refused) {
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
  // A relative pattern is walked from the working directory, and its matches stay relative.
  std::string start_dir = "/";
  if (!pattern.starts_with('/')) {
    char cwd[4096];
    if (::getcwd(cwd, sizeof cwd) == nullptr) return out;
    start_dir = cwd;
  }
  const Expansion expansion{.ctx = ctx, .limit = limit, .out = out, .refused = refused};
  auto start_folder = OpenGuardedFolder(start_dir);
  if (!start_folder) {
    expansion.Skipped(start_dir, start_folder.error());
    return out;
  }
  expansion.Expand(elements, 0, *start_folder, pattern.starts_with('/') ? "/" : "");
  if (auto err = ctx.Err(); !err) return base::Fail(err.error());
  return out;
}

}  // namespace corvane::platform
