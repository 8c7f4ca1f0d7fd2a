#include "workflow/references.h"

#include <fmt/format.h>
#include <re2/re2.h>

#include <charconv>
#include <set>

#include "platform/platform_name.h"
#include "workflow/tables.h"

namespace corvane::workflow {

namespace {

std::vector<std::string_view> Split(std::string_view path) {
  std::vector<std::string_view> out;
  size_t start = 0;
  while (true) {
    size_t dot = path.find('.', start);
    out.push_back(path.substr(start, dot == std::string_view::npos ? dot : dot - start));
    if (dot == std::string_view::npos) return out;
    start = dot + 1;
  }
}

void Collect(const Value& v, std::set<std::string>& out) {
  switch (v.kind()) {
    case ValueKind::kText: {
      re2::StringPiece input(v.text());
      std::string name;
      while (re2::RE2::FindAndConsume(&input, referencePattern(), &name)) out.insert(name);
      return;
    }
    case ValueKind::kTexts:
      for (const std::string& t : v.texts()) Collect(Value::Text(t), out);
      return;
    case ValueKind::kList:
      for (const Value& item : v.items()) Collect(item, out);
      return;
    case ValueKind::kObject:
      for (const auto& [name, member] : v.object()) Collect(member, out);
      return;
    default:
      return;
  }
}

// A text that is one reference from its first to its last character: the reference's name.
std::optional<std::string> WholeReference(std::string_view text) {
  std::string name;
  if (re2::RE2::FullMatch(text, referencePattern(), &name)) return name;
  return std::nullopt;
}

bool ReadNumber(std::string_view text, double& out) {
  if (text.empty()) return false;
  std::string_view digits = text;
  if (digits[0] == '+') {
    digits.remove_prefix(1);
    if (digits.empty() || digits[0] == '-') return false;
  }
  auto [ptr, ec] = std::from_chars(digits.data(), digits.data() + digits.size(), out);
  return ec == std::errc() && ptr == digits.data() + digits.size();
}

}  // namespace

Map baseValues(const config::Workflow& workflow, const RunOptions& options,
               const base::Clock& clock) {
  Map values;
  values["workflow"] = Value::Object({{"id", Value::Text(workflow.id)},
                                      {"name", Value::Text(workflow.name)},
                                      {"version", Value::Integer(workflow.version)}});
  Map variables = FromJSON(workflow.variables);
  if (options.variables) {
    for (const auto& [name, value] : *options.variables) variables.insert_or_assign(name, value);
  }
  values["variables"] = Value::Object(std::move(variables));
  values["steps"] = Value::Object({});

  base::Time now = clock.Now();
  base::Time::Civil c = now.UTC();
  std::string compact = fmt::format("{:04d}{:02d}{:02d}", c.year, c.month, c.day);
  values["system"] = Value::Object({
      {"os", Value::Text(std::string(platform::kPlatformName))},
      {"arch", Value::Text(std::string(platform::kProcessorName))},
      {"date", Value::Text(fmt::format("{:04d}-{:02d}-{:02d}", c.year, c.month, c.day))},
      {"dateCompact", Value::Text(compact)},
      {"timestamp",
       Value::Text(fmt::format("{}-{:02d}{:02d}{:02d}", compact, c.hour, c.minute, c.second))},
      {"timestampUtc", Value::Text(now.FormatSeconds())},
  });

  if (const Artifact* a = options.artifact.get()) {
    values["certificate"] = Value::Object({
        {"thumbprint", Value::Text(a->thumbprint)},
        {"previousThumbprint", Value::Text(a->previous_thumbprint)},
        {"subject", Value::Text(a->subject)},
        {"issuer", Value::Text(a->issuer)},
        {"serial", Value::Text(a->serial)},
        {"notBefore", Value::Time(a->not_before)},
        {"notAfter", Value::Time(a->not_after)},
        {"domains", Value::Texts(a->domains)},
        {"generation", Value::Text(a->generation)},
    });
    values["renewal"] = Value::Object({{"id", Value::Text(a->renewal_id)}});
  } else {
    values["certificate"] = Value::Object({{"previousThumbprint", Value::Text("")}});
  }
  return values;
}

std::vector<std::string> references(const Value& value) {
  std::set<std::string> names;
  Collect(value, names);
  return {names.begin(), names.end()};
}

std::vector<std::string> references(const Map* values, const config::Condition* condition) {
  std::set<std::string> names;
  if (values != nullptr) {
    for (const auto& [name, value] : *values) Collect(value, names);
  }
  if (condition != nullptr) {
    Collect(FromJSON(condition->left), names);
    Collect(FromJSON(condition->right), names);
  }
  return {names.begin(), names.end()};
}

base::Result<Map> resolveMap(const base::Context& ctx, const Map& inputs, const Map& values,
                             SecretReader* secrets) {
  Map out;
  for (const auto& [name, value] : inputs) {
    auto resolved = resolve(ctx, value, values, secrets);
    if (!resolved) return base::Fail(resolved.error().Wrap("input " + name));
    out.emplace(name, std::move(*resolved));
  }
  return out;
}

base::Result<Value> resolve(const base::Context& ctx, const Value& value, const Map& values,
                            SecretReader* secrets) {
  if (base::Status s = ctx.Err(); !s) return base::Fail(s.error());
  switch (value.kind()) {
    case ValueKind::kObject: {
      auto map = resolveMap(ctx, value.object(), values, secrets);
      if (!map) return base::Fail(map.error());
      return Value::Object(std::move(*map));
    }
    case ValueKind::kList: {
      std::vector<Value> items;
      items.reserve(value.items().size());
      for (const Value& item : value.items()) {
        auto resolved = resolve(ctx, item, values, secrets);
        if (!resolved) return resolved;
        items.push_back(std::move(*resolved));
      }
      return Value::List(std::move(items));
    }
    case ValueKind::kText:
      break;
    default:
      return value;
  }

  const std::string& text = value.text();
  if (auto whole = WholeReference(text)) return lookup(*whole, values, secrets);

  // Every reference in the order in which it occurs in the text as stored.
  std::vector<std::pair<std::string, std::string>> found;  // (full text, name)
  re2::StringPiece input(text);
  const char* before = input.data();
  std::string name;
  while (re2::RE2::FindAndConsume(&input, referencePattern(), &name)) {
    // The match ends where the consumed input now begins, and its text is "${" name "}".
    size_t end = static_cast<size_t>(input.data() - before);
    found.emplace_back(std::string(text.substr(end - name.size() - 3, name.size() + 3)), name);
  }
  if (found.empty()) return value;

  std::string out = text;
  for (const auto& [full, ref] : found) {
    if (ref.starts_with("secrets.")) return base::Fail("secrets must occupy an entire input value");
    auto looked = lookup(ref, values, secrets);
    if (!looked) return looked;
    std::string replacement = TextForm(*looked);
    std::string next;
    size_t pos = 0;
    for (size_t at; (at = out.find(full, pos)) != std::string::npos; pos = at + full.size()) {
      next.append(out, pos, at - pos);
      next += replacement;
    }
    next.append(out, pos);
    out = std::move(next);
  }
  return Value::Text(std::move(out));
}

base::Result<Value> lookup(std::string_view path, const Map& values, SecretReader* secrets) {
  std::vector<std::string_view> segments = Split(path);
  if (segments.size() == 2 && segments[0] == "secrets") {
    if (secrets == nullptr) return base::Fail("secret store unavailable");
    auto secret = secrets->Get(segments[1]);
    if (!secret) {
      return base::Fail(fmt::format("required secret {} is unavailable", segments[1]));
    }
    // The reader's buffer is wiped when `secret` goes out of scope.
    return Value::Text(std::string(secret->view()));
  }
  const Map* current = &values;
  const Value* found = nullptr;
  for (std::string_view segment : segments) {
    if (current == nullptr) return base::Fail(fmt::format("reference {} is not an object", path));
    auto it = current->find(segment);
    if (it == current->end()) return base::Fail(fmt::format("reference {} is unavailable", path));
    found = &it->second;
    current = found->is_object() ? &found->object() : nullptr;
  }
  return *found;
}

base::Result<bool> evaluateCondition(const base::Context& ctx, const config::Condition& condition,
                                     const Map& values, SecretReader* secrets) {
  auto left = resolve(ctx, FromJSON(condition.left), values, secrets);
  if (!left) return base::Fail(left.error());
  auto right = resolve(ctx, FromJSON(condition.right), values, secrets);
  if (!right) return base::Fail(right.error());
  const std::string& op = condition.op;
  if (op == "true") return left->kind() == ValueKind::kBool && left->bool_value();
  if (op == "false") return left->kind() == ValueKind::kBool && !left->bool_value();
  std::string l = TextForm(*left);
  std::string r = TextForm(*right);
  if (op == "equals") return l == r;
  if (op == "notEquals" || op == "certificateChanged") return l != r;
  if (op == "exists") return !left->is_null() && !l.empty();
  if (op == "notExists") return left->is_null() || l.empty();
  if (op == "contains") return l.find(r) != std::string::npos;
  if (op == "matches") {
    re2::RE2::Options options;
    options.set_log_errors(false);
    re2::RE2 pattern(r, options);
    if (!pattern.ok()) return base::Fail("invalid condition pattern");
    return re2::RE2::PartialMatch(l, pattern);
  }
  if (op == "lessThan" || op == "greaterThan") {
    double a = 0, b = 0;
    if (!ReadNumber(l, a) || !ReadNumber(r, b)) {
      return base::Fail("numeric condition requires numbers");
    }
    return op == "lessThan" ? a < b : a > b;
  }
  return base::Fail("unsupported condition");
}

}  // namespace corvane::workflow
