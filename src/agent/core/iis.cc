#include "agent/core/iis.h"

namespace corvane::agent {

base::Result<std::vector<IISSite>> deployIISSites(const base::Context& ctx) {
  return deploy::IISSites(ctx);
}

}  // namespace corvane::agent
