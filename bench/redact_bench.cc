// Redaction of known secrets in large texts made of the bytes that start an escape, against
// plain text of the same size, in turns: the tail of a step's output as a failure report cleans
// it (redact::Values with two secrets) and an appliance answer body as the appliance redactor
// scrubs it (remote::Redactor, with a credential's user name, password and their joined form).
// Each text is 1 MiB or 4 MiB (an appliance answer body is capped at 4 MiB) made of one
// repeated unit: "&", "&#", "&amp", "\", "\u" or "%". Printed: ours/peer min, median and max,
// where ours is the text of escape starts and peer the plain text (near 1: such a text costs
// what plain text costs).
//
//   redact_bench [--benchmark_filter=Values]
#include <benchmark/benchmark.h>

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

template <class Redact>
void Pairs(benchmark::State& state, Redact redact) {
  const size_t size = static_cast<size_t>(state.range(1)) << 20;
  const std::string ours = Repeated(kUnits[state.range(0)], size);
  const std::string peer = Plain(size);
  Interleaved pairs;
  for (auto _ : state) {
    pairs.Pair(
        state, [&] { return redact(ours); }, [&] { return redact(peer); });
  }
  pairs.Report(state);
  state.SetLabel(std::string(kUnits[state.range(0)]));
  state.SetBytesProcessed(static_cast<int64_t>(state.iterations() * size));
}

void BM_Values(benchmark::State& state) {
  const std::vector<std::string_view> values = {kPassword, kToken};
  Pairs(state, [&](const std::string& text) {
    redact::Redacted r = redact::Values(text, values);
    benchmark::DoNotOptimize(r.text.data());
    return true;
  });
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

void Texts(benchmark::internal::Benchmark* b) {
  for (int64_t mib : {1, 4}) {
    for (int64_t unit = 0; unit < static_cast<int64_t>(std::size(kUnits)); ++unit) {
      b->Args({unit, mib});
    }
  }
  b->ArgNames({"unit", "MiB"})->UseManualTime()->Unit(benchmark::kMillisecond)->Iterations(5);
}

BENCHMARK(BM_Values)->Apply(Texts);
BENCHMARK(BM_ApplianceRedactor)->Apply(Texts);

}  // namespace
}  // namespace corvane::bench

BENCHMARK_MAIN();
