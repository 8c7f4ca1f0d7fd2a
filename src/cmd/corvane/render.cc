#include "cmd/corvane/render.h"

#include "base/format.h"

namespace corvane::cli {

base::json::WriteOptions printedJSON(base::json::WriteOptions options) {
  options.escape_all_controls = true;
  return options;
}

void render(std::ostream& out, const std::optional<base::json::Value>& value) {
  if (!value) {
    out << "null\n";
    return;
  }
  if (value->is_string()) {
    out << base::Visible(value->text()) << '\n';
    return;
  }
  if (value->is_array()) {
    if (value->items().empty()) {
      out << "No entries\n";
      return;
    }
    // Each object is one line. Compact JSON holds no raw tab, so a column aligner would pass
    // these lines through unchanged; none is needed.
    for (const base::json::Value& item : value->items()) {
      if (!item.is_object()) continue;
      out << base::json::Write(item, printedJSON({.sort_keys = true})) << '\n';
    }
    return;
  }
  out << base::json::Write(*value, printedJSON({.indent = true, .sort_keys = true})) << '\n';
}

void showScheduleWaits(base::json::Value& status) {
  if (!status.is_object()) return;
  const base::json::Value* present = status.Find("credential_present");
  if (present == nullptr || !present->is_bool() || present->bool_value()) return;
  base::json::Value* schedule = status.object().Find("schedule");
  if (schedule == nullptr || !schedule->is_object()) return;
  for (base::json::Member& task : schedule->object().members()) {
    if (!task.value.is_object()) continue;
    if (base::json::Value* next = task.value.object().Find("next"); next != nullptr) {
      *next = base::json::Value::String(std::string(kWaitsForRegistration));
    }
  }
}

void writeJSON(std::ostream& out, const base::json::Value& value) {
  out << base::json::Write(value, printedJSON({.sort_keys = true})) << '\n';
}

void writeJSON(std::ostream& out, const ipc::Response& response) {
  // Record members are written in table order; sort_keys reaches only the free values inside.
  base::json::Writer writer(printedJSON({.sort_keys = true}));
  base::json::Encode(response, writer);
  out << writer.text() << '\n';
}

}  // namespace corvane::cli
