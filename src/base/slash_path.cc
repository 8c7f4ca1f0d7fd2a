/*
 * Cleans a path in one pass: elements are kept as views into the input on a stack, from which ".."
 * pops the last, and are then joined with "/".
 */
#include "base/slash_path.h"

#include <vector>

namespace corvane::base {

std::string CleanSlashPath(std::string_view path) {
  if (path.empty()) return ".";
  const bool rooted = path.front() == '/';
  std::vector<std::string_view> elements;
  size_t pos = 0;
  // pos may equal size(), which reads an empty last element; the next pos lies past the end and
  // stops the loop.
  while (pos <= path.size()) {
    size_t end = path.find('/', pos);
    if (end == std::string_view::npos) end = path.size();
    const std::string_view element = path.substr(pos, end - pos);
    pos = end + 1;
    if (element.empty() || element == ".") continue;
    if (element == "..") {
      // In "a/../../b" the first ".." pops "a" and the second is kept, giving "../b"; a kept ".."
      // is never popped.
      if (!elements.empty() && elements.back() != "..") {
        elements.pop_back();
      } else if (!rooted) {
        elements.push_back(element);
      }
      continue;
    }
    elements.push_back(element);
  }
  std::string out = rooted ? "/" : "";
  for (size_t i = 0; i < elements.size(); ++i) {
    if (i > 0) out += '/';
    out += elements[i];
  }
  return out.empty() ? "." : out;
}

}  // namespace corvane::base
