#include "daemon/event_writer.h"

#include <charconv>
#include <map>

#include "base/format.h"
#include "base/json/reader.h"

namespace corvane::daemon {
namespace {

constexpr std::string_view kNil = "<nil>";

// The members of an object by name, the last of equal names winning, in byte order of names.
std::map<std::string_view, const base::json::Value*> Members(const base::json::Object& object) {
  std::map<std::string_view, const base::json::Value*> members;
  for (const auto& member : object.members()) members[member.key] = &member.value;
  return members;
}

// The shortest text that reads back as `d`, in exponent form from one million upwards and below
// 0.0001 ("1.5e+06", "1e-05"), plain otherwise ("123456", "0.0001").
std::string NumberText(double d) {
  char buffer[64];
  auto [end, ec] = std::to_chars(buffer, buffer + sizeof buffer, d, std::chars_format::scientific);
  if (ec != std::errc()) return "NaN";
  const std::string_view scientific(buffer, static_cast<size_t>(end - buffer));
  const size_t e = scientific.find('e');
  int exponent = 0;
  std::from_chars(scientific.data() + e + (scientific[e + 1] == '+' ? 2 : 1),
                  scientific.data() + scientific.size(), exponent);
  if (d != 0 && (exponent < -4 || exponent >= 6)) return std::string(scientific);
  auto fixed = std::to_chars(buffer, buffer + sizeof buffer, d, std::chars_format::fixed);
  return std::string(buffer, fixed.ptr);
}

// The text forms of a record hold texts from outside (a file name, a peer's answer): each is
// written as base::Visible shows it, so that a line break or other control inside one stays on
// the line it belongs to and no outside text can add a line that reads as the event's own.
void AppendText(std::string& out, const base::json::Value* value) {
  if (value == nullptr) {
    out += kNil;
    return;
  }
  switch (value->kind()) {
    case base::json::Kind::kNull:
      out += kNil;
      return;
    case base::json::Kind::kBool:
      out += value->bool_value() ? "true" : "false";
      return;
    case base::json::Kind::kNumber: {
      auto d = value->AsDouble();
      out += d ? NumberText(*d) : value->text();
      return;
    }
    case base::json::Kind::kString:
      base::AppendVisible(out, value->text());
      return;
    case base::json::Kind::kArray: {
      out += '[';
      bool first = true;
      for (const auto& item : value->items()) {
        if (!first) out += ' ';
        first = false;
        AppendText(out, &item);
      }
      out += ']';
      return;
    }
    case base::json::Kind::kObject: {
      out += "map[";
      bool first = true;
      for (const auto& [key, member] : Members(value->object())) {
        if (!first) out += ' ';
        first = false;
        base::AppendVisible(out, key);
        out += ':';
        AppendText(out, member);
      }
      out += ']';
      return;
    }
  }
}

std::string Text(const base::json::Value* value) {
  std::string out;
  AppendText(out, value);
  return out;
}

// "retry_after" reads "Retry after". The keys are the service's own, but a label is shown as
// visible text too, so that nothing but the text's line breaks begins a line.
std::string Label(std::string_view key) {
  std::string label(key);
  if (label[0] >= 'a' && label[0] <= 'z') label[0] = static_cast<char>(label[0] - 'a' + 'A');
  for (size_t i = 1; i < label.size(); ++i) {
    if (label[i] == '_') label[i] = ' ';
  }
  return base::Visible(label);
}

}  // namespace

std::string readableEvent(const std::optional<base::json::Object>& record, std::string_view raw) {
  if (!record) return std::string(raw);
  auto members = Members(*record);
  auto msg = members.find("msg");
  std::string text = Text(msg == members.end() ? nullptr : msg->second);
  for (const auto& [key, value] : members) {
    if (key.empty() || key == "time" || key == "level" || key == "msg") continue;
    if (value->is_null()) continue;
    if (value->is_string() && (value->text().empty() || value->text() == kNil)) continue;
    text += platform::EventLineBreak();
    text += Label(key);
    text += ": ";
    AppendText(text, value);
  }
  return text;
}

base::Result<size_t> eventWriter::Write(std::string_view bytes) {
  std::optional<base::json::Object> record;
  if (auto parsed = base::json::Parse(bytes);
      parsed && (parsed->is_object() || parsed->is_null())) {
    record = parsed->object();
    const auto* level = record->Find("level");
    if (Text(level) != "ERROR") return bytes.size();
  }
  std::string text = readableEvent(record, bytes);
  if (text.size() > kMaxEventText) text.resize(kMaxEventText);
  std::lock_guard lock(mu_);
  if (!log_) return base::Fail("event log closed");
  if (auto reported = log_->Report(text); !reported) return base::Fail(reported.error());
  return bytes.size();
}

base::Status eventWriter::Close() {
  std::lock_guard lock(mu_);
  log_.reset();
  return base::Ok();
}

base::Result<std::unique_ptr<eventWriter>> platformLog(std::string_view socket_path) {
  auto log = platform::OpenEventLog(kEventSource, socket_path);
  if (!log) return base::Fail(log.error());
  return std::make_unique<eventWriter>(std::move(*log));
}

}  // namespace corvane::daemon
