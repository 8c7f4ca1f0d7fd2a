// How a run keeps secret material out of everything it reports: the run's secret values, the
// test for secret-looking names, the redaction of values, step outputs and error texts, and the
// warning a run logs when such a redaction withheld text unchecked. The fixed replacement is
// "[redacted]".
//
// Plain functions without state; safe from any thread. The secret values belong to one run.
#pragma once

#include <cstddef>
#include <span>
#include <string>
#include <string_view>
#include <vector>

#include "base/error.h"
#include "base/secret_buffer.h"
#include "workflow/action.h"
#include "workflow/run_inputs.h"
#include "workflow/value.h"

namespace corvane::workflow {

inline constexpr std::string_view kRedacted = "[redacted]";

// The values of the run's declared secrets, wiped when the run drops them.
class SecretValues {
 public:
  SecretValues() = default;
  void Add(base::SecretBuffer value);
  // Views of the values, valid while this object lives and is not changed.
  std::span<const std::string_view> views() const { return views_; }
  bool empty() const { return values_.empty(); }

 private:
  std::vector<base::SecretBuffer> values_;
  std::vector<std::string_view> views_;
};

// Reads each name through `reader` (none: no values); a name that fails or answers nothing is
// left out. Every answer is wiped once copied.
SecretValues loadSecretValues(const std::vector<std::string>& names, SecretReader* reader);

// Whether an output or member name looks like it holds a secret: after lower-casing and dropping
// "_" and "-", it contains password, passphrase, secret, privatekey or token, or is apikey,
// authorization or hmac.
bool sensitiveName(std::string_view name);

struct Scrubbed {
  Value value;
  // Bytes at the ends of its texts that the search for the values replaced unchecked, having
  // reached its bound on work (redact/occurrences.h), summed over the texts.
  size_t withheld = 0;
};

// A text holding a PEM private key becomes "[redacted]" whole; other texts get every occurrence
// of every non-empty secret value replaced, longer values first (so a value that contains another
// is replaced whole); object members with sensitive names become "[redacted]"; lists are scrubbed
// element by element; other kinds are unchanged.
Scrubbed scrub(const Value& value, std::span<const std::string_view> secrets);

struct RedactedOutputs {
  Map outputs;
  size_t withheld = 0;  // as Scrubbed's, summed over the outputs
};

// A new map: outputs the kind declares sensitive, or with sensitive names, become "[redacted]";
// every other output is scrubbed.
RedactedOutputs redactOutputs(const Map& outputs, std::span<const std::string_view> secrets,
                              const ActionDefinition& kind);

// The text of an error as a run reports it: scrubbed with the secret values, then passed through
// redact::Text.
std::string redactError(std::string_view text, std::span<const std::string_view> secrets);

// The warnings of a redaction that reached its bound on work and withheld the rest of a text
// unchecked: one for each redaction of a step's output or of an appliance's answer that did.
inline constexpr std::string_view kStepOutputWithheld =
    "Redaction gave up checking step output; the rest was withheld";
inline constexpr std::string_view kApplianceAnswerWithheld =
    "Redaction gave up checking an appliance answer; the rest was withheld";
// The field (and log attribute) of such a warning that holds the count.
inline constexpr std::string_view kWithheldBytes = "withheld_bytes";

// Logs `message` at "warn" with the step's `fields` and the count as kWithheldBytes; nothing
// when `withheld` is 0 or there is no `log`.
void warnWithheld(const LogFunc& log, std::string_view message, Map fields, size_t withheld);

}  // namespace corvane::workflow
