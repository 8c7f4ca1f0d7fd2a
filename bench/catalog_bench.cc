// The template catalogue is rebuilt on every templates request, every clone and every capability
// document, with no cache: the cost of one Catalog, of writing it as the templates answer, and of
// one CloneTemplate (which builds the catalogue once more).
#include <benchmark/benchmark.h>

#include "base/json/bind.h"
#include "workflow/template.h"

namespace corvane::workflow {
namespace {

void BM_Catalog(benchmark::State& state) {
  for (auto _ : state) {
    std::vector<Template> catalog = Catalog();
    benchmark::DoNotOptimize(catalog.data());
  }
}
BENCHMARK(BM_Catalog);

void BM_CatalogDocuments(benchmark::State& state) {
  size_t bytes = 0;
  for (auto _ : state) {
    std::vector<base::json::Value> documents;
    for (const Template& t : Catalog()) documents.push_back(base::json::ToValue(t));
    bytes = base::json::Marshal(base::json::Value::Array(std::move(documents))).size();
    benchmark::DoNotOptimize(bytes);
  }
  state.counters["bytes"] = static_cast<double>(bytes);
}
BENCHMARK(BM_CatalogDocuments);

void BM_CloneTemplate(benchmark::State& state) {
  base::json::Object variables;
  variables.Set("port", base::json::Value::Int(8443));
  for (auto _ : state) {
    auto clone = CloneTemplate("tomcat-jks", "web", "Web", variables);
    benchmark::DoNotOptimize(clone);
  }
}
BENCHMARK(BM_CloneTemplate);

}  // namespace
}  // namespace corvane::workflow
