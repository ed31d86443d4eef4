// Lines per second of reading a typical transcript line into its typed record, from its text and
// from a parsed value tree, beside a generic DOM parse of the same line as the yardstick.

#include <benchmark/benchmark.h>

#include <nlohmann/json.hpp>

#include "formats/record.h"
#include "formats/time.h"
#include "session-store/format/line.h"

namespace dovek_bench::record_bench {

namespace fmt = dovek_session_store::format;
namespace am = dovek_session_store::agent_message;

// The line is built on the first call and kept for the life of the process, so the benchmarks here
// all work on the same bytes. It comes from encode_line, so the readers are measured on what the
// store's own writer emits.
const std::string& sample_line() {
  static const std::string line = [] {
    fmt::UserItem user;
    user.text =
        "Please look at src/parser.cpp and explain why the \"trailing comma\" case fails.\n"
        "The test output is attached; keep the fix small and add a regression test.";
    std::string sha(64, 'a');
    // The hash serves twice, as the sha256 field and as the stem of the file name (64 letters 'a',
    // then ".png"), so it is copied here and not moved.
    user.images.push_back(fmt::PersistedImage{.mime = "image/png",
                                              .path = sha + ".png",
                                              .byte_size = 48213,
                                              .sha256 = sha,
                                              .detail = std::nullopt,
                                              .name = "output.png"});
    am::AgentMessage msg;
    msg.sequence = 3;
    msg.from = *am::AgentAddress::try_from("/root/reviewer");
    msg.to = am::AgentAddress::root();
    msg.message = "Review finished: two findings.";
    user.agent_messages.push_back(msg);
    auto item = fmt::SessionItem::make<fmt::SessionItem::Kind::User>(std::move(user));
    // Both times name one instant: 1'714'566'600 s plus 123'456'000 ns is 1'714'566'600'123 in
    // whole milliseconds.
    auto text = fmt::encode_line({.recency_at_unix_ms = 1'714'566'600'123,
                                  .turn_id = "turn_7f3a2c91",
                                  .ts = dovek_formats::Timestamp{1'714'566'600, 123'456'000, 0},
                                  .item = std::move(item)});
    // value() throws if the encoding failed, so no benchmark goes on with a missing line.
    return text.value();
  }();
  return line;
}

void BM_TranscriptLineTyped(benchmark::State& state) {
  const std::string& line = sample_line();
  for (auto _ : state) {
    auto r = fmt::read_line(line);
    if (!r) state.SkipWithError(r.error().message.c_str());
    benchmark::DoNotOptimize(r);
  }
  // An iteration handles one line, so items per second reads as lines per second.
  state.SetItemsProcessed(state.iterations());
  state.SetBytesProcessed(state.iterations() * static_cast<int64_t>(line.size()));
}
BENCHMARK(BM_TranscriptLineTyped);

// The same line read from an already parsed value tree, as callers holding a json::Value do.
void BM_TranscriptLineFromValue(benchmark::State& state) {
  const std::string& line = sample_line();
  // Parsed once outside the loop, so that only the step from tree to record is timed. The byte
  // count below is still that of the text, which keeps the rate comparable with the benchmarks
  // that start from text.
  const dovek_formats::json::Value value = *dovek_formats::json::parse(line);
  for (auto _ : state) {
    auto r = dovek_formats::from_value<fmt::SessionLine>(value);
    if (!r) state.SkipWithError(r.error().message.c_str());
    benchmark::DoNotOptimize(r);
  }
  state.SetItemsProcessed(state.iterations());
  state.SetBytesProcessed(state.iterations() * static_cast<int64_t>(line.size()));
}
BENCHMARK(BM_TranscriptLineFromValue);

// The tree alone, with no record made from it. This time plus that of BM_TranscriptLineFromValue
// is the cost of going through a tree, to set against read_line.
void BM_TranscriptLineValue(benchmark::State& state) {
  const std::string& line = sample_line();
  for (auto _ : state) {
    auto r = dovek_formats::json::parse(line);
    benchmark::DoNotOptimize(r);
  }
  state.SetItemsProcessed(state.iterations());
  state.SetBytesProcessed(state.iterations() * static_cast<int64_t>(line.size()));
}
BENCHMARK(BM_TranscriptLineValue);

// parse throws on malformed text, so the loop has no result to check. The tree is freed within
// each iteration, and that counts in the time.
void BM_NlohmannParse(benchmark::State& state) {
  const std::string& line = sample_line();
  for (auto _ : state) {
    auto j = nlohmann::json::parse(line);
    benchmark::DoNotOptimize(j);
  }
  state.SetItemsProcessed(state.iterations());
  state.SetBytesProcessed(state.iterations() * static_cast<int64_t>(line.size()));
}
BENCHMARK(BM_NlohmannParse);

void BM_TranscriptLineWrite(benchmark::State& state) {
  // Read back once before the loop, so each iteration encodes the same record and no reading is
  // timed.
  auto line = fmt::read_line(sample_line());
  for (auto _ : state) {
    auto s = fmt::encode_line(*line);
    benchmark::DoNotOptimize(s);
  }
  state.SetItemsProcessed(state.iterations());
}
BENCHMARK(BM_TranscriptLineWrite);

}  // namespace dovek_bench::record_bench
