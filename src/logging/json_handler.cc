/*
 * Turns log records into single JSON lines and passes each line to a sink. A handler holds a stack
 * of frames, one per open group, with the attributes bound at that depth. WithAttrs and WithGroup
 * leave their own handler as it is and return a copy with its own stack; copies share one Output,
 * so its mutex orders sink calls across the whole family. Handle encodes before it takes the lock,
 * and Encode finds which frames have output before it writes any.
 */
#include "logging/json_handler.h"

#include <cmath>
#include <type_traits>
#include <variant>

#include "base/json/value.h"
#include "base/json/writer.h"

namespace corvane::base::log {
namespace {

// Whether an attribute writes anything: groups without members (at any depth) write nothing.
bool HasOutput(const Attr& attr) {
  // A value that is not a group counts as output even when it is empty: an empty Texts list is
  // still written, as [].
  const auto* group = std::get_if<Group>(&attr.value);
  if (group == nullptr) return true;
  for (const Attr& member : *group) {
    if (HasOutput(member)) return true;
  }
  return false;
}

bool AnyOutput(const std::vector<Attr>& attrs) {
  for (const Attr& attr : attrs) {
    if (HasOutput(attr)) return true;
  }
  return false;
}

// Non-finite numbers have no JSON form; the record still goes out, with the problem in place of
// the value.
std::string NonFiniteText(double d) {
  const char* name = std::isnan(d) ? "NaN" : (d > 0 ? "+Inf" : "-Inf");
  return std::string("!ERROR:json: unsupported value: ") + name;
}

void WriteAttr(json::Writer& w, const Attr& attr) {
  if (const auto* group = std::get_if<Group>(&attr.value)) {
    if (!HasOutput(attr)) return;
    // A group without a name puts its members in the enclosing object.
    if (!attr.key.empty()) {
      w.Key(attr.key);
      w.BeginObject();
    }
    for (const Attr& member : *group) WriteAttr(w, member);
    if (!attr.key.empty()) w.EndObject();
    return;
  }
  w.Key(attr.key);
  std::visit(
      [&](const auto& v) {
        using T = std::decay_t<decltype(v)>;
        if constexpr (std::is_same_v<T, std::string>) {
          w.String(v);
        } else if constexpr (std::is_same_v<T, int64_t>) {
          w.Int(v);
        } else if constexpr (std::is_same_v<T, uint64_t>) {
          w.Uint(v);
        } else if constexpr (std::is_same_v<T, double>) {
          if (auto number = json::Value::Double(v)) {
            w.Number(number->text());
          } else {
            w.String(NonFiniteText(v));
          }
        } else if constexpr (std::is_same_v<T, bool>) {
          w.Bool(v);
        } else if constexpr (std::is_same_v<T, Time>) {
          // A zero time is written here like any other, unlike the record's own time, which Encode
          // leaves out.
          w.String(v.Format());
        } else if constexpr (std::is_same_v<T, Duration>) {
          w.Int(v.Nanoseconds());
        } else if constexpr (std::is_same_v<T, Texts>) {
          w.BeginArray();
          for (const std::string& item : v) w.String(item);
          w.EndArray();
        }
        // Group is handled above.
      },
      attr.value);
}

}  // namespace

// Starts with one unnamed frame, the top level, so that WithAttrs finds a last frame before any
// group is opened.
JSONHandler::JSONHandler(Sink sink, Level level)
    : output_(std::make_shared<Output>()), level_(level), frames_(1) {
  output_->sink = std::move(sink);
}

std::string JSONHandler::Encode(const Record& record) const {
  // open[i]: whether frame i has anything to write, counting the frames inside it and, for the
  // innermost, the record's own attributes.
  std::vector<bool> open(frames_.size());
  bool inner = AnyOutput(record.attrs);
  // Runs from the innermost frame outwards, so once a frame has output, every frame around it is
  // open too. With top {a=1}, g {b=2}, h {} and a record without attributes, h is false while g
  // and the top are true.
  for (size_t i = frames_.size(); i-- > 0;) {
    inner = inner || AnyOutput(frames_[i].attrs);
    open[i] = inner;
  }

  json::Writer w({.escape_all_controls = true});
  w.BeginObject();
  if (!record.time.IsZero()) {
    w.Key("time");
    w.String(record.time.Format());
  }
  w.Key("level");
  w.String(LevelName(record.level));
  w.Key("msg");
  w.String(record.message);
  size_t depth = 0;
  // Stopping at the first closed frame loses nothing, as every deeper one is closed as well. The
  // record's attributes belong to the innermost frame and go out only if that one is reached.
  for (size_t i = 0; i < frames_.size() && open[i]; ++i) {
    if (i > 0) {
      w.Key(frames_[i].group);
      w.BeginObject();
      ++depth;
    }
    for (const Attr& attr : frames_[i].attrs) WriteAttr(w, attr);
    if (i + 1 == frames_.size()) {
      for (const Attr& attr : record.attrs) WriteAttr(w, attr);
    }
  }
  for (; depth > 0; --depth) w.EndObject();
  w.EndObject();
  std::string line = w.Take();
  line.push_back('\n');
  return line;
}

Status JSONHandler::Handle(const Record& record) {
  const std::string line = Encode(record);
  std::lock_guard<std::mutex> lock(output_->mu);
  return output_->sink(line);
}

std::shared_ptr<Handler> JSONHandler::WithAttrs(std::vector<Attr> attrs) {
  auto next = std::make_shared<JSONHandler>(*this);
  auto& bound = next->frames_.back().attrs;
  bound.insert(bound.end(), std::make_move_iterator(attrs.begin()),
               std::make_move_iterator(attrs.end()));
  return next;
}

std::shared_ptr<Handler> JSONHandler::WithGroup(std::string name) {
  auto next = std::make_shared<JSONHandler>(*this);
  // Later attributes go into the new last frame; after an empty name they stay in the current one.
  if (!name.empty()) next->frames_.push_back(Frame{std::move(name), {}});
  return next;
}

std::shared_ptr<JSONHandler> NewJSONHandler(Sink sink, Level level) {
  return std::make_shared<JSONHandler>(std::move(sink), level);
}

}  // namespace corvane::base::log
