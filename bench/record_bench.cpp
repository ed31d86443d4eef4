// Lines per second of reading a typical transcript line, typed through the record layer and,
// for comparison, into a generic DOM.

#include <benchmark/benchmark.h>

#include <nlohmann/json.hpp>

#include "formats/record.h"
#include "formats/time.h"

namespace bench {

struct Image {
  std::string path;
  std::optional<std::string> mime_type;
  std::optional<uint32_t> width, height;
  // The record writer compares members with their defaults, so list elements need ==.
  friend bool operator==(const Image&, const Image&) = default;
};
constexpr auto describe(formats::tag_t<Image>) {
  using namespace formats;
  return record<Image>("Image", req("path", &Image::path), opt("mime_type", &Image::mime_type), opt("width", &Image::width),
                       opt("height", &Image::height));
}

struct AgentMessage {
  uint64_t sequence = 0;
  std::string from, to, message;
  friend bool operator==(const AgentMessage&, const AgentMessage&) = default;
};
constexpr auto describe(formats::tag_t<AgentMessage>) {
  using namespace formats;
  return record<AgentMessage>("AgentMessage", req("sequence", &AgentMessage::sequence), req("from", &AgentMessage::from),
                              req("to", &AgentMessage::to), req("message", &AgentMessage::message));
}

struct UserData {
  bool unattended = false;
  std::string text;
  std::vector<Image> images;
  std::vector<std::string> skill_mentions;
  std::vector<AgentMessage> agent_messages;
};
constexpr auto describe(formats::tag_t<UserData>) {
  using namespace formats;
  return record<UserData>("User", def("unattended", &UserData::unattended), req("text", &UserData::text),
                          def("images", &UserData::images, kSkipIfEmpty),
                          def("skill_mentions", &UserData::skill_mentions, kSkipIfEmpty),
                          req("agent_messages", &UserData::agent_messages));
}

struct UserLine {
  std::optional<int64_t> recency_at_unix_ms;
  std::optional<std::string> turn_id;
  formats::Timestamp ts;
  std::string kind;
  UserData data;
};
constexpr auto describe(formats::tag_t<UserLine>) {
  using namespace formats;
  return record<UserLine>("SessionLine", opt("recency_at_unix_ms", &UserLine::recency_at_unix_ms),
                          opt("turn_id", &UserLine::turn_id), req("ts", &UserLine::ts), req("kind", &UserLine::kind),
                          req("data", &UserLine::data));
}

const std::string& sample_line() {
  static const std::string line = [] {
    UserLine l;
    l.recency_at_unix_ms = 1'714'566'600'123;
    l.turn_id = "turn_7f3a2c91";
    l.ts = formats::Timestamp{1'714'566'600, 123'456'000, 0};
    l.kind = "user";
    l.data.text =
        "Please look at src/parser.cpp and explain why the \"trailing comma\" case fails.\n"
        "The test output is attached; keep the fix small and add a regression test.";
    l.data.images.push_back({"/home/u/.velmora/images/3f1c.png", "image/png", 1280, 720});
    l.data.skill_mentions = {"code-review", "testing"};
    l.data.agent_messages.push_back({3, "root/reviewer", "root", "Review finished: two findings."});
    return formats::to_json(l);
  }();
  return line;
}

void BM_RecordLayerTyped(benchmark::State& state) {
  const std::string& line = sample_line();
  for (auto _ : state) {
    auto r = formats::from_json<UserLine>(line);
    if (!r) state.SkipWithError(r.error().message.c_str());
    benchmark::DoNotOptimize(r);
  }
  state.SetItemsProcessed(state.iterations());
  state.SetBytesProcessed(state.iterations() * static_cast<int64_t>(line.size()));
}
BENCHMARK(BM_RecordLayerTyped);

void BM_RecordLayerValue(benchmark::State& state) {
  const std::string& line = sample_line();
  for (auto _ : state) {
    auto r = formats::from_json<formats::json::Value>(line);
    benchmark::DoNotOptimize(r);
  }
  state.SetItemsProcessed(state.iterations());
  state.SetBytesProcessed(state.iterations() * static_cast<int64_t>(line.size()));
}
BENCHMARK(BM_RecordLayerValue);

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

void BM_RecordLayerWrite(benchmark::State& state) {
  auto line = formats::from_json<UserLine>(sample_line());
  for (auto _ : state) {
    std::string s = formats::to_json(*line);
    benchmark::DoNotOptimize(s);
  }
  state.SetItemsProcessed(state.iterations());
}
BENCHMARK(BM_RecordLayerWrite);

}  // namespace bench
