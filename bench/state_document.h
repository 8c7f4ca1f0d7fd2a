// A state-shaped document for the JSON benchmarks: what the service persists on every change,
// arrays of records holding strings and numbers, written compactly.
#pragma once

#include <fmt/format.h>

#include <cstdint>
#include <string>
#include <vector>

#include "base/json/bind.h"

namespace corvane::bench {

namespace json = base::json;

// Defines records nested three deep, a state of entries that each hold attempts, and fills them
// with made-up values. The values depend only on the arguments and the loop indexes, so two calls
// with the same arguments give equal documents. Each type names its members in a table of JSON
// names and member pointers, built on the first call and shared afterwards; a new member needs a
// row there to be part of that mapping.
struct Attempt {
  std::string id;
  std::string outcome;
  int64_t started = 0;
  int64_t duration_ms = 0;
  std::string detail;
  static const json::Table<Attempt>& JsonTable() {
    static const json::Table<Attempt> table{
        json::Field("id", &Attempt::id),
        json::Field("outcome", &Attempt::outcome),
        json::Field("started", &Attempt::started),
        json::Field("duration_ms", &Attempt::duration_ms),
        json::Optional("detail", &Attempt::detail),
    };
    return table;
  }
};

struct Entry {
  std::string id;
  std::string subject;
  std::vector<std::string> names;
  std::string thumbprint;
  std::string serial;
  int64_t not_after = 0;
  uint32_t generation = 0;
  bool enabled = false;
  double score = 0;  // set only in the document with floating-point numbers
  std::vector<Attempt> attempts;
  static const json::Table<Entry>& JsonTable() {
    static const json::Table<Entry> table{
        json::Field("id", &Entry::id),
        json::Field("subject", &Entry::subject),
        json::Field("names", &Entry::names),
        json::Field("thumbprint", &Entry::thumbprint),
        json::Field("serial", &Entry::serial),
        json::Field("not_after", &Entry::not_after),
        json::Field("generation", &Entry::generation),
        json::Field("enabled", &Entry::enabled),
        json::Optional("score", &Entry::score),
        json::Optional("attempts", &Entry::attempts),
    };
    return table;
  }
};

struct State {
  int64_t version = 0;
  std::vector<Entry> entries;
  static const json::Table<State>& JsonTable() {
    static const json::Table<State> table{
        json::Field("version", &State::version),
        json::Field("entries", &State::entries),
    };
    return table;
  }
};

// `n` entries of about 560 bytes each; with `numbers`, each also holds one floating-point number
// of full precision.
inline State MakeState(int n, bool numbers = false) {
  State state;
  state.version = 7;
  // n must not be negative: the cast would turn -1 into the largest size_t and reserve would
  // throw. Zero gives a state without entries.
  state.entries.reserve(static_cast<size_t>(n));
  for (int i = 0; i < n; ++i) {
    Entry e;
    e.id = fmt::format("cert-{:06d}", i);
    e.subject = fmt::format("CN=host{}.site{}.example.com", i % 17, i);
    for (int d = 0; d < 3; ++d) e.names.push_back(fmt::format("h{}.site{}.example.com", d, i));
    // The ULL factors make the products unsigned 64-bit, so they wrap rather than overflow, and
    // the padding keeps the text at 64 digits for every i; entry 0 gets 64 zeros.
    e.thumbprint = fmt::format("{:016x}{:016x}{:016x}{:016x}", i * 2654435761ULL, i * 40503ULL,
                               i * 2246822519ULL, i * 3266489917ULL);
    e.serial = fmt::format("{:016X}{:016X}", i * 668265263ULL, i * 374761393ULL);
    e.not_after = 1'800'000'000 + i * 3600LL;
    e.generation = static_cast<uint32_t>(i % 9);
    e.enabled = i % 5 != 0;
    // Multiplying by i + 1 keeps entry 0 off zero, the member's default: its score is
    // 0.7310585786300049.
    if (numbers) e.score = (i + 1) * 0.7310585786300049 + i * 1e-9;
    for (int a = 0; a < 2; ++a) {
      Attempt at;
      at.id = fmt::format("att-{}-{}", i, a);
      at.outcome = a == 0 ? "failed" : "issued";
      at.started = 1'700'000'000 + i * 60LL + a;
      // Stays within 1500 and 10499; entry 1 gets 1507 and 1508.
      at.duration_ms = 1500 + (i * 7 + a) % 9000;
      // Only the failed attempt has a detail, and its quotation marks are the only characters in
      // these strings that JSON must escape.
      if (a == 0) at.detail = "order not ready: \"pending\" authorization for h0";
      e.attempts.push_back(std::move(at));
    }
    state.entries.push_back(std::move(e));
  }
  return state;
}

}  // namespace corvane::bench
