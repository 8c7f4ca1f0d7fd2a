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

namespace {

// The member `key` of `parent` when both are there and `parent` is an object.
base::json::Value* member(base::json::Value* parent, std::string_view key) {
  return parent != nullptr && parent->is_object() ? parent->object().Find(key) : nullptr;
}

void waits(base::json::Value* time) {
  if (time != nullptr) *time = base::json::Value::String(std::string(kWaitsForRegistration));
}

}  // namespace

void showScheduleWaits(base::json::Value& status) {
  if (!status.is_object()) return;
  const base::json::Value* present = status.Find("credential_present");
  if (present == nullptr || !present->is_bool() || present->bool_value()) return;
  if (base::json::Value* schedule = member(&status, "schedule");
      schedule != nullptr && schedule->is_object()) {
    for (base::json::Member& task : schedule->object().members())
      waits(member(&task.value, "next"));
  }
  // The state holds the scan times the schedule shows; shown as times, they would pass unmet too.
  base::json::Value* state = member(&status, "state");
  for (std::string_view key : {"next_scan", "next_managed_scan"}) waits(member(state, key));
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
