// Normalising the input schema of an MCP tool whose properties all name one target larger than
// the reference budget: every reference is refused, and the time per reference stays flat as
// their number grows.

#include <benchmark/benchmark.h>

#include <string>

#include "bench/smoke.h"
#include "dovek-mcp/schema.h"
#include "formats/json_value.h"

namespace dovek_bench {

namespace {

namespace json = dovek_formats::json;

json::Object many_refs_to_one_large_target(int64_t refs) {
  json::Object props;
  for (int64_t i = 0; i < refs; ++i)
    props.emplace("p" + std::to_string(i), json::Value(json::Object{{"$ref", json::Value("#/$defs/large")}}));
  json::Array members(20001, json::Value(1));
  return json::Object{
      {"properties", json::Value(std::move(props))},
      {"$defs",
       json::Value(json::Object{{"large", json::Value(json::Object{{"enum", json::Value(std::move(members))}})}})}};
}

void BM_McpSchemaRefsToLargeTarget(benchmark::State& state) {
  const json::Object input = many_refs_to_one_large_target(state.range(0));
  for (auto _ : state) {
    auto out = dovek_mcp::schema::normalize_input_schema(input);
    benchmark::DoNotOptimize(out);
  }
  state.SetComplexityN(state.range(0));
}
BENCHMARK(BM_McpSchemaRefsToLargeTarget)
    ->RangeMultiplier(10)
    ->Range(100, sized<int64_t>(100'000, 1'000))
    ->Unit(benchmark::kMillisecond)
    ->Complexity();

}  // namespace

}  // namespace dovek_bench
