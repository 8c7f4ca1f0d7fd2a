// The JSON module against the fastest and the most common C++ JSON libraries, on the same bytes
// in one run: the configuration document (about 1 MiB, the indented form the service writes), a
// compact state-shaped document (about 8 MiB) and the same with one floating-point number per
// entry. For each document: our strict decoding into the records, into a free value and our
// lenient reading, our writer (compact and indented), and RapidJSON's and nlohmann's parse and
// dump. RapidJSON parses with full-precision numbers and UTF-8 validation
// (kParseFullPrecisionFlag | kParseValidateEncodingFlag), the nearest it comes to our strict
// reading. A size sweep shows that the strict decoders take time in proportion to the text, next
// to RapidJSON's on the same sizes.
//
// The comparisons that count run as pairs, ours and RapidJSON's call in turns within one
// benchmark ("DOC/pair/..."), each printing ours/peer time min, median and max (lower: ours is
// faster). The summary after the runs prints each throughput and ours/RapidJSON as a time ratio
// too (lower: ours is faster).
//
//   json_bench [--benchmark_repetitions=5 --benchmark_enable_random_interleaving=true]
#include <benchmark/benchmark.h>
#include <fmt/format.h>
#include <rapidjson/document.h>
#include <rapidjson/prettywriter.h>
#include <rapidjson/stringbuffer.h>
#include <rapidjson/writer.h>

#include <map>
#include <memory>
#include <nlohmann/json.hpp>
#include <string>
#include <utility>
#include <vector>

#include "base/json/json.h"
#include "config/config.h"
#include "config_document.h"
#include "interleaved.h"
#include "state_document.h"

namespace corvane::bench {
namespace {

// About 1 MiB, within the configuration's size cap.
constexpr int kConfigCertificates = 700;
// About 8 MiB.
constexpr int kStateEntries = 15'000;
constexpr int kSweep[] = {1, 2, 4, 8, 16};

struct Document {
  std::string name;
  std::string text;
  // Decodes `text` strictly into the records, or returns false.
  std::function<bool(std::string_view)> strict_records;
  // Writes the records, compact or indented; the text written.
  std::function<std::string(bool indent)> write_records;
};

void Measure(benchmark::State& state, size_t bytes, const std::function<bool()>& run) {
  if (!run()) {
    state.SkipWithError("the document did not decode");
    return;
  }
  for (auto _ : state) benchmark::DoNotOptimize(run());
  state.SetBytesProcessed(static_cast<int64_t>(state.iterations()) * static_cast<int64_t>(bytes));
}

// As strict about numbers and text encoding as RapidJSON can be asked to be.
constexpr unsigned kRapidFlags =
    rapidjson::kParseFullPrecisionFlag | rapidjson::kParseValidateEncodingFlag;

bool RapidParse(const std::string& text) {
  rapidjson::Document d;
  d.Parse<kRapidFlags>(text.data(), text.size());
  return !d.HasParseError();
}

// Ours and the peer's call in turns, 50 pairs, with ours/peer per pair.
void RegisterPair(const std::string& name, std::function<bool()> ours, std::function<bool()> peer) {
  benchmark::RegisterBenchmark(
      name.c_str(),
      [ours = std::move(ours), peer = std::move(peer)](benchmark::State& s) {
        Interleaved pairs;
        for (auto _ : s) {
          if (!pairs.Pair(s, ours, peer)) return s.SkipWithError("a call failed");
        }
        pairs.Report(s);
      })
      ->Iterations(50)
      ->UseManualTime()
      ->Unit(benchmark::kMillisecond);
}

void Register(const std::string& name, size_t bytes, std::function<bool()> run) {
  benchmark::RegisterBenchmark(name.c_str(), [bytes, run = std::move(run)](benchmark::State& s) {
    Measure(s, bytes, run);
  })->Unit(benchmark::kMillisecond);
}

void RegisterDocument(const std::shared_ptr<Document>& doc) {
  const std::string& text = doc->text;
  const std::string p = doc->name + "/";
  Register(p + "ours/strict_records", text.size(),
           [doc] { return doc->strict_records(doc->text); });
  Register(p + "ours/strict_value", text.size(), [doc] {
    return json::ParseStrict(doc->text, doc->text.size(), json::kPersistentCollectionLimit)
        .has_value();
  });
  Register(p + "ours/lenient_value", text.size(),
           [doc] { return json::Parse(doc->text).has_value(); });
  Register(p + "ours/write_compact", doc->write_records(false).size(),
           [doc] { return !doc->write_records(false).empty(); });
  Register(p + "ours/write_indented", doc->write_records(true).size(),
           [doc] { return !doc->write_records(true).empty(); });
  const auto value = std::make_shared<json::Value>(*json::Parse(text));
  Register(p + "ours/write_value_compact", json::Write(*value).size(),
           [value] { return !json::Write(*value).empty(); });

  Register(p + "rapidjson/parse", text.size(), [doc] { return RapidParse(doc->text); });
  RegisterPair(
      p + "pair/strict_records_vs_rapidjson_parse",
      [doc] { return doc->strict_records(doc->text); }, [doc] { return RapidParse(doc->text); });
  auto rapid = std::make_shared<rapidjson::Document>();
  rapid->Parse<kRapidFlags>(text.data(), text.size());
  auto rapid_write = [rapid](bool indent) {
    rapidjson::StringBuffer out;
    if (indent) {
      rapidjson::PrettyWriter<rapidjson::StringBuffer> w(out);
      w.SetIndent(' ', 2);
      rapid->Accept(w);
    } else {
      rapidjson::Writer<rapidjson::StringBuffer> w(out);
      rapid->Accept(w);
    }
    return std::string(out.GetString(), out.GetSize());
  };
  Register(p + "rapidjson/write_compact", rapid_write(false).size(),
           [rapid_write] { return !rapid_write(false).empty(); });
  Register(p + "rapidjson/write_indented", rapid_write(true).size(),
           [rapid_write] { return !rapid_write(true).empty(); });
  RegisterPair(
      p + "pair/write_compact_vs_rapidjson", [doc] { return !doc->write_records(false).empty(); },
      [rapid_write] { return !rapid_write(false).empty(); });

  Register(p + "nlohmann/parse", text.size(),
           [doc] { return !nlohmann::json::parse(doc->text).is_discarded(); });
  auto nl = std::make_shared<nlohmann::json>(nlohmann::json::parse(text));
  Register(p + "nlohmann/dump_compact", nl->dump().size(), [nl] { return !nl->dump().empty(); });
  Register(p + "nlohmann/dump_indented", nl->dump(2).size(), [nl] { return !nl->dump(2).empty(); });
}

std::shared_ptr<Document> ConfigDocument(int certificates) {
  auto doc = std::make_shared<Document>();
  doc->name = "config";
  doc->text = config::LargeConfigDocument(certificates);
  doc->strict_records = [](std::string_view text) {
    return config::DecodeStrict(text, text.size()).has_value();
  };
  auto records =
      std::make_shared<config::Config>(*config::DecodeStrict(doc->text, doc->text.size()));
  doc->write_records = [records](bool indent) {
    return json::Marshal(*records, {.indent = indent});
  };
  return doc;
}

bool DecodeState(std::string_view text) {
  State state;
  return json::StrictPersistentState(text, state, text.size()).has_value();
}

std::shared_ptr<Document> StateDocument(int entries, bool numbers = false) {
  auto doc = std::make_shared<Document>();
  doc->name = numbers ? "state_numbers" : "state";
  auto records = std::make_shared<State>(MakeState(entries, numbers));
  doc->text = json::Marshal(*records);
  doc->strict_records = DecodeState;
  doc->write_records = [records](bool indent) {
    return json::Marshal(*records, {.indent = indent});
  };
  return doc;
}

void RegisterSweep() {
  for (int k : kSweep) {
    auto state = std::make_shared<std::string>(json::Marshal(MakeState(kStateEntries / 16 * k)));
    Register(fmt::format("sweep/state_strict_records/{}x", k), state->size(),
             [state] { return DecodeState(*state); });
    Register(fmt::format("sweep/state_rapidjson/{}x", k), state->size(),
             [state] { return RapidParse(*state); });
  }
  for (int k : kSweep) {
    auto doc =
        std::make_shared<std::string>(config::LargeConfigDocument(kConfigCertificates / 16 * k));
    Register(fmt::format("sweep/config_strict_records/{}x", k), doc->size(),
             [doc] { return config::DecodeStrict(*doc, doc->size()).has_value(); });
    Register(fmt::format("sweep/config_rapidjson/{}x", k), doc->size(),
             [doc] { return RapidParse(*doc); });
  }
}

// Keeps each benchmark's throughput (the median when repeated) for the summary.
class Collector : public benchmark::ConsoleReporter {
 public:
  void ReportRuns(const std::vector<Run>& runs) override {
    for (const Run& run : runs) {
      if (run.error_occurred) continue;
      const bool median = run.run_type == Run::RT_Aggregate && run.aggregate_name == "median";
      if (run.run_type == Run::RT_Aggregate && !median) continue;
      auto it = run.counters.find("bytes_per_second");
      if (it == run.counters.end()) continue;
      auto& [rate, from_median] = rates_[run.run_name.function_name];
      if (from_median && !median) continue;
      rate = it->second.value;
      from_median = median;
    }
    ConsoleReporter::ReportRuns(runs);
  }

  double Rate(const std::string& name) const {
    auto it = rates_.find(name);
    return it == rates_.end() ? 0 : it->second.first;
  }

 private:
  std::map<std::string, std::pair<double, bool>> rates_;
};

void PrintSummary(const Collector& c) {
  constexpr double kMB = 1e6;
  fmt::print("\nThroughput (MB/s) and time / RapidJSON's time (lower: faster than RapidJSON)\n");
  for (const std::string doc : {"config", "state", "state_numbers"}) {
    auto row = [&](const std::string& name, const std::string& against) {
      const double rate = c.Rate(doc + "/" + name);
      const double base = c.Rate(doc + "/" + against);
      if (rate == 0) return;
      fmt::print("  {:<8}{:<28}{:>9.0f}", doc, name, rate / kMB);
      if (base > 0) fmt::print("  {:>5.2f}", base / rate);
      fmt::print("\n");
    };
    for (const char* name : {"ours/strict_records", "ours/strict_value", "ours/lenient_value",
                             "rapidjson/parse", "nlohmann/parse"}) {
      row(name, "rapidjson/parse");
    }
    for (const char* name : {"ours/write_compact", "ours/write_value_compact",
                             "rapidjson/write_compact", "nlohmann/dump_compact"}) {
      row(name, "rapidjson/write_compact");
    }
    for (const char* name :
         {"ours/write_indented", "rapidjson/write_indented", "nlohmann/dump_indented"}) {
      row(name, "rapidjson/write_indented");
    }
  }
  fmt::print("\nSize sweep: throughput (MB/s) and time per doubling of size (2.00 is linear)\n");
  for (const std::string sweep :
       {"state_strict_records", "state_rapidjson", "config_strict_records", "config_rapidjson"}) {
    double previous = 0;
    for (int k : kSweep) {
      const double rate = c.Rate(fmt::format("sweep/{}/{}x", sweep, k));
      if (rate == 0) continue;
      fmt::print("  {:<24}{:>3}x {:>9.0f}", sweep, k, rate / kMB);
      if (previous > 0) fmt::print("  {:>5.2f}", 2 * previous / rate);
      fmt::print("\n");
      previous = rate;
    }
    const double first = c.Rate(fmt::format("sweep/{}/1x", sweep));
    const double last = c.Rate(fmt::format("sweep/{}/16x", sweep));
    if (first > 0 && last > 0) {
      fmt::print("  {:<24}time per byte at 16x / at 1x: {:.2f}\n", sweep, first / last);
    }
  }
}

}  // namespace
}  // namespace corvane::bench

int main(int argc, char** argv) {
  using namespace corvane::bench;
  benchmark::Initialize(&argc, argv);
  if (benchmark::ReportUnrecognizedArguments(argc, argv)) return 1;
  RegisterDocument(ConfigDocument(kConfigCertificates));
  RegisterDocument(StateDocument(kStateEntries));
  RegisterDocument(StateDocument(kStateEntries, true));
  RegisterSweep();
  Collector collector;
  benchmark::RunSpecifiedBenchmarks(&collector);
  benchmark::Shutdown();
  PrintSummary(collector);
  return 0;
}
