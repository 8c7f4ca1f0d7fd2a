/*
 * Maps Result to its JSON field names, and reads secrets so that a failed read comes back as an
 * empty buffer.
 */
#include "deploy/result.h"

namespace corvane::deploy {

namespace json = base::json;

const json::Table<Result>& Result::JsonTable() {
  // Built once, on the first call, and shared by later ones.
  static const json::Table<Result> table{
      json::Field("target_id", &Result::TargetID),
      json::Field("generation", &Result::Generation),
      json::Field("directory", &Result::Directory),
      json::Field("phase", &Result::Phase),
      json::Field("updated_at", &Result::UpdatedAt),
      json::Optional("files", &Result::Files),
  };
  return table;
}

base::SecretBuffer readSecret(SecretReader& secrets, std::string_view name) {
  auto value = secrets.Get(name);
  if (!value) return {};
  return std::move(*value);
}

}  // namespace corvane::deploy
