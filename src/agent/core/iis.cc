#include "agent/core/iis.h"

namespace corvane::agent {

namespace json = base::json;

const json::Table<IISSite>& IISSite::JsonTable() {
  static const json::Table<IISSite> table{
      json::Field("id", &IISSite::id),
      json::Field("name", &IISSite::name),
      json::Field("hosts", &IISSite::hosts),
  };
  return table;
}

base::Result<std::vector<IISSite>> deployIISSites(const base::Context&) {
  return base::Fail(ErrIISUnavailable);
}

}  // namespace corvane::agent
