/*
 * Collects the tail of a program's output and builds the failure record of a step, with secret
 * text replaced. stepFailure looks for an OutputError in the error it is given, copies its tails
 * and flags, and sends each tail through CleanTail, which also updates the record's redaction
 * marks. sensitiveInputValues walks step inputs with walkStrings and copies out the texts that
 * qualify. The tail buffer is the only state kept between calls, and its lock guards it.
 */
#include "workflow/diagnostics.h"

#include <re2/re2.h>

#include "base/strings.h"
#include "base/utf8.h"
#include "redact/values.h"
#include "workflow/redaction.h"
#include "workflow/registry.h"
#include "workflow/tables.h"

namespace corvane::workflow {

size_t tailBuffer::Write(std::string_view bytes) {
  std::lock_guard lock(mu_);
  if (bytes.size() >= limit_) {
    // The write alone fills the buffer: only its own last bytes are kept.
    if (!data_.empty() || bytes.size() > limit_) dropped_ = true;
    // This branch runs only when the write is at least limit_ long, so the subtraction cannot
    // wrap. With a limit of 4, a 6-byte write keeps its bytes 2 to 5; a 4-byte write into an empty
    // buffer drops nothing.
    data_.assign(bytes.substr(bytes.size() - limit_));
  } else {
    data_.append(bytes);
    if (data_.size() > limit_) {
      // Both parts were shorter than or equal to limit_, so the text stays under twice the limit
      // before the oldest bytes go.
      data_.erase(0, data_.size() - limit_);
      dropped_ = true;
    }
  }
  return bytes.size();
}

std::string tailBuffer::String() const {
  std::lock_guard lock(mu_);
  std::string out;
  out.reserve(data_.size());
  std::string_view rest = data_;
  bool in_invalid = false;
  while (!rest.empty()) {
    size_t size = 0;
    char32_t r = base::DecodeRune(rest, size);
    // A failed decode consumes one byte, while a genuine U+FFFD in the output takes three, so the
    // size tells them apart and the genuine one is copied as it stands.
    bool invalid = r == base::kReplacementRune && size == 1;
    if (invalid) {
      if (!in_invalid) base::AppendRune(out, base::kReplacementRune);
    } else {
      out.append(rest.substr(0, size));
    }
    in_invalid = invalid;
    rest.remove_prefix(size);
  }
  return out;
}

bool tailBuffer::Truncated() const {
  std::lock_guard lock(mu_);
  return dropped_;
}

base::Error MakeOutputError(OutputError output) {
  // The message is copied first because output is moved from in the same call, where argument
  // evaluation order is not fixed.
  std::string message = output.message;
  return base::Error::WithPayload(std::move(message), std::move(output));
}

namespace {

// The tail as reported: a truncated tail first loses what may be the end of a cut secret, then
// every form of every secret is replaced.
std::string CleanTail(std::string_view tail, bool truncated,
                      std::span<const std::string_view> secrets, StepFailure& f) {
  std::string text(tail);
  if (truncated) {
    // This must come before the full replacement: a secret that lost its start no longer matches
    // any complete form.
    redact::Dropped d = redact::DropPartialPrefix(text, secrets);
    if (d.dropped) f.redacted = true;
    text = std::move(d.text);
  }
  redact::Redacted r = redact::Values(text, secrets);
  if (r.changed) f.redacted = true;
  f.withheld += r.withheld;
  return std::move(r.text);
}

}  // namespace

StepFailure stepFailure(const base::Error& err, const Map* outputs,
                        std::span<const std::string_view> secrets,
                        const config::WorkflowStep& step) {
  StepFailure f{.step_id = step.id, .action = step.action};
  std::string out_tail, err_tail;
  if (const OutputError* o = err.As<OutputError>()) {
    f.exit_code = o->exit_code;
    out_tail = o->stdout_tail;
    err_tail = o->stderr_tail;
    f.stdout_truncated = o->stdout_truncated;
    f.stderr_truncated = o->stderr_truncated;
    f.redacted = o->redacted;
  }
  // This tests for presence, not value, so an exit code of 0 from the error still wins over the
  // outputs. A text "3" in the outputs is ignored.
  if (!f.exit_code && outputs != nullptr) {
    auto it = outputs->find("exitCode");
    if (it != outputs->end() && it->second.kind() == ValueKind::kInteger) {
      f.exit_code = it->second.integer();
    }
  }
  f.stdout_tail = CleanTail(out_tail, f.stdout_truncated, secrets, f);
  f.stderr_tail = CleanTail(err_tail, f.stderr_truncated, secrets, f);
  return f;
}

// Object member names are not visited, only their values. A visitor must copy what it keeps, since
// the view may not outlive the call.
void walkStrings(const Value& value, const std::function<void(std::string_view)>& visit) {
  switch (value.kind()) {
    case ValueKind::kNull:
    case ValueKind::kBool:
    case ValueKind::kInteger:
    case ValueKind::kNumber:
      return;
    case ValueKind::kText:
      visit(value.text());
      return;
    case ValueKind::kTexts:
      for (const std::string& t : value.texts()) visit(t);
      return;
    case ValueKind::kList:
      for (const Value& item : value.items()) walkStrings(item, visit);
      return;
    case ValueKind::kObject:
      for (const auto& [name, member] : value.object()) walkStrings(member, visit);
      return;
    case ValueKind::kTime:
      visit(TextForm(value));
      return;
  }
}

std::vector<std::string> sensitiveInputValues(const Registry* registry,
                                              const std::map<std::string, Map>& resolved,
                                              const config::Workflow& workflow) {
  std::vector<std::string> out;
  for (const config::WorkflowStep& step : workflow.steps) {
    std::vector<Field> declared;
    if (registry != nullptr) {
      if (auto action = registry->Get(step.action, step.action_version)) {
        declared = action->Definition().inputs;
      }
    }
    auto it = resolved.find(step.id);
    // Recorded inputs replace the stored ones as a whole; the two are never merged.
    Map inputs = it != resolved.end() ? it->second : FromJSON(step.with);
    for (const auto& [name, value] : inputs) {  // ascending byte order
      bool sensitive = sensitiveName(name);
      for (const Field& f : declared) {
        if (f.name == name && f.sensitive) sensitive = true;
      }
      if (!sensitive) continue;
      walkStrings(value, [&](std::string_view text) {
        // Trimming serves only the length test; the text is stored with its spaces, as it would
        // appear in output.
        if (base::TrimSpace(text).size() >= 4 &&
            !re2::RE2::PartialMatch(text, referencePattern())) {
          out.emplace_back(text);
        }
      });
    }
  }
  return out;
}

}  // namespace corvane::workflow
