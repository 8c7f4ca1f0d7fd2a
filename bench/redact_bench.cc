// Redaction of known secrets in large texts made of the bytes that start an escape, against
// plain text of the same size, in turns: the tail of a step's output as a failure report cleans
// it (redact::Values with two secrets) and an appliance answer body as the appliance redactor
// scrubs it (remote::Redactor, with a credential's user name, password and their joined form).
// Each text is 1 MiB or 4 MiB (an appliance answer body is capped at 4 MiB) made of one
// repeated unit: "&", "&#", "&amp", "\", "\u" or "%".
//
// Those secrets begin with no escape start, so in these texts the search opens no place in any
// of them. The other cases, all through redact::Values, open places all along the text: a secret
// that begins with "&", one with "\" and one with "%" against each text; a secret of one
// character repeated 100 times ("a", "&", "\", "%") against a text of that character, where every
// byte stands at up to 100 places and the search meets its bound on work; and 100 secrets at
// once, each beginning with an escape start, against each text.
//
// Printed: ours/peer min, median and max, where ours is the text of escape starts (or of the
// repeated character) and peer the plain text with the same secrets: near 1 where such a text
// costs what plain text costs; the repeated character's cases show what the bound on work lets
// one pass cost.
//
//   redact_bench [--benchmark_filter=Values]
#include <benchmark/benchmark.h>

#include <cstdint>
#include <string>
#include <string_view>
#include <vector>

#include "interleaved.h"
#include "redact/values.h"
#include "remote/credential.h"
#include "remote/redactor.h"

namespace corvane::bench {
namespace {

// Secrets holding the characters the texts are made of, so that every escape is read and
// compared rather than passed over.
constexpr std::string_view kPassword = "Qv\"8\\wR/ 5<m>&amp;%41";
constexpr std::string_view kToken = "tok_3f2b8c1e9d4a4c6b8e2f1a2b";
constexpr std::string_view kUser = "admin\\ops";

constexpr std::string_view kUnits[] = {"&", "&#", "&amp", "\\", "\\u", "%"};

std::string Repeated(std::string_view unit, size_t size) {
  std::string text;
  text.reserve(size + unit.size());
  while (text.size() < size) text += unit;
  text.resize(size);
  return text;
}

// Lines of log-like plain text, no escape starts.
std::string Plain(size_t size) {
  return Repeated("2026-12-16T10:00:00Z step deploy wrote 4096 bytes to the output folder\n",
                  size);
}

// Times `redact` on `ours` and on plain text of the same size, in turns.
template <class Redact>
void Interleave(benchmark::State& state, const std::string& ours, std::string label,
                Redact redact) {
  const std::string peer = Plain(ours.size());
  Interleaved pairs;
  for (auto _ : state) {
    pairs.Pair(
        state, [&] { return redact(ours); }, [&] { return redact(peer); });
  }
  pairs.Report(state);
  state.SetLabel(label);
  state.SetBytesProcessed(static_cast<int64_t>(state.iterations() * ours.size()));
}

// The text of the case's unit (argument 0) and size in MiB (argument 1).
template <class Redact>
void Pairs(benchmark::State& state, Redact redact, std::string_view label_suffix = "") {
  const std::string_view unit = kUnits[state.range(0)];
  Interleave(state, Repeated(unit, static_cast<size_t>(state.range(1)) << 20),
             std::string(unit) + std::string(label_suffix), redact);
}

// redact::Values with `values`, as a failure report cleans a tail.
auto RedactValues(const std::vector<std::string_view>& values) {
  return [&values](const std::string& text) {
    redact::Redacted r = redact::Values(text, values);
    benchmark::DoNotOptimize(r.text.data());
    return true;
  };
}

void BM_Values(benchmark::State& state) {
  const std::vector<std::string_view> values = {kPassword, kToken};
  Pairs(state, RedactValues(values));
}

void BM_ApplianceRedactor(benchmark::State& state) {
  remote::Credential credential;
  credential.Username = base::SecretBuffer(kUser);
  credential.Password = base::SecretBuffer(kPassword);
  credential.Token = base::SecretBuffer(kToken);
  const remote::Redactor redactor = remote::NewRedactor(&credential);
  Pairs(state, [&](const std::string& text) {
    redact::Redacted out = redactor.Scrub(text);
    benchmark::DoNotOptimize(out.text.data());
    return true;
  });
}

// Secrets that begin with an escape start, holding the characters the texts are made of.
constexpr std::string_view kEscapeStartSecrets[] = {"&amp;Qv8wR/5<m>", "\\u0041Qv8wR/5<m>",
                                                    "%41Qv8wR/5<m>"};

// The secret of argument 2 against the texts.
void BM_EscapeStartSecret(benchmark::State& state) {
  const std::string_view secret = kEscapeStartSecrets[state.range(2)];
  const std::vector<std::string_view> values = {secret};
  Pairs(state, RedactValues(values), " secret " + std::string(secret.substr(0, 1)) + "...");
}

// 100 secrets of 24 characters, each beginning with an escape start, the same in every run.
std::vector<std::string> HundredSecrets() {
  constexpr std::string_view kStarts = "&\\%+";
  constexpr std::string_view kRest =
      "abcdefghijklmnopqrstuvwxyzABCDEFGHIJKLMNOPQRSTUVWXYZ0123456789&;#\\%\"<>/";
  uint32_t seed = 1;
  auto next = [&seed] {
    seed = seed * 1664525 + 1013904223;
    return seed >> 8;
  };
  std::vector<std::string> secrets(100);
  for (size_t i = 0; i < secrets.size(); ++i) {
    secrets[i] += kStarts[i % kStarts.size()];
    while (secrets[i].size() < 24) secrets[i] += kRest[next() % kRest.size()];
  }
  return secrets;
}

void BM_HundredSecrets(benchmark::State& state) {
  const std::vector<std::string> secrets = HundredSecrets();
  const std::vector<std::string_view> values(secrets.begin(), secrets.end());
  Pairs(state, RedactValues(values));
}

constexpr std::string_view kRepeatedCharacters[] = {"a", "&", "\\", "%"};

// A secret of the character of argument 0 repeated 100 times against a text of that character.
void BM_RepeatedCharacterSecret(benchmark::State& state) {
  const std::string_view character = kRepeatedCharacters[state.range(0)];
  const std::string secret = Repeated(character, 100);
  const std::vector<std::string_view> values = {secret};
  Interleave(state, Repeated(character, static_cast<size_t>(state.range(1)) << 20),
             std::string(character) + " x100", RedactValues(values));
}

void Texts(benchmark::internal::Benchmark* b) {
  for (int64_t mib : {1, 4}) {
    for (int64_t unit = 0; unit < static_cast<int64_t>(std::size(kUnits)); ++unit) {
      b->Args({unit, mib});
    }
  }
  b->ArgNames({"unit", "MiB"})->UseManualTime()->Unit(benchmark::kMillisecond)->Iterations(5);
}

// Texts, each against every secret of kEscapeStartSecrets.
void TextsAndSecrets(benchmark::internal::Benchmark* b) {
  for (int64_t mib : {1, 4}) {
    for (int64_t unit = 0; unit < static_cast<int64_t>(std::size(kUnits)); ++unit) {
      for (int64_t secret = 0; secret < static_cast<int64_t>(std::size(kEscapeStartSecrets));
           ++secret) {
        b->Args({unit, mib, secret});
      }
    }
  }
  b->ArgNames({"unit", "MiB", "secret"})
      ->UseManualTime()
      ->Unit(benchmark::kMillisecond)
      ->Iterations(5);
}

void Characters(benchmark::internal::Benchmark* b) {
  for (int64_t mib : {1, 4}) {
    for (int64_t c = 0; c < static_cast<int64_t>(std::size(kRepeatedCharacters)); ++c) {
      b->Args({c, mib});
    }
  }
  b->ArgNames({"character", "MiB"})->UseManualTime()->Unit(benchmark::kMillisecond)->Iterations(5);
}

BENCHMARK(BM_Values)->Apply(Texts);
BENCHMARK(BM_ApplianceRedactor)->Apply(Texts);
BENCHMARK(BM_EscapeStartSecret)->Apply(TextsAndSecrets);
BENCHMARK(BM_RepeatedCharacterSecret)->Apply(Characters);
BENCHMARK(BM_HundredSecrets)->Apply(Texts);

}  // namespace
}  // namespace corvane::bench

BENCHMARK_MAIN();
