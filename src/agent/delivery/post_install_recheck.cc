#include "agent/delivery/post_install_recheck.h"

#include <algorithm>
#include <set>

#include "base/strings.h"
#include "config/identifiers.h"

namespace corvane::agent {
namespace {

std::string Normalised(std::string_view name) {
  std::string out = base::ToLowerASCII(base::TrimSpace(name));
  if (out.ends_with('.')) out.pop_back();
  return out;
}

}  // namespace

std::vector<std::string> certificateNames(const config::Certificate& certificate,
                                          const acmeengine::State& state) {
  std::vector<std::string> names;
  std::set<std::string, std::less<>> seen;
  auto add = [&](std::string_view raw) {
    if (names.size() >= kMaxRecheckNames) return;
    std::string name = Normalised(raw);
    if (name.empty() || !seen.insert(name).second) return;
    names.push_back(std::move(name));
  };
  for (const std::string& domain : certificate.domains) add(domain);
  if (state.Facts) {
    for (const std::string& san : state.Facts->SANs) add(san);
  }
  std::sort(names.begin(), names.end());
  return names;
}

bool coversHost(const std::vector<std::string>& names, std::string_view host) {
  const std::string normalised = Normalised(host);
  return !normalised.empty() && config::Covers(names, normalised);
}

}  // namespace corvane::agent
