#include "acme/types.h"

namespace corvane::acme {

std::string Problem::Kind() const {
  std::string_view t = type;
  if (t.starts_with(kProblemPrefix)) t.remove_prefix(kProblemPrefix.size());
  return std::string(t);
}

bool Problem::Is(std::string_view kind) const {
  return type.size() == kProblemPrefix.size() + kind.size() && type.starts_with(kProblemPrefix) &&
         std::string_view(type).substr(kProblemPrefix.size()) == kind;
}

}  // namespace corvane::acme
