// Resuming a session whose transcript is 50,000 lines long: its records replayed into transcript
// lines, then laid out for the terminal's width as the scrollback takes them, up to the rows of
// the first screen. The figure to reach is the first screen within 300 ms.

#include <benchmark/benchmark.h>

#include <string>
#include <vector>

#include "bench/smoke.h"
#include "dovek-chat/session/replay/transcript.h"
#include "dovek-tui/scrollback.h"

namespace dovek_bench {

namespace {

namespace fmt = dovek_session_store::format;
using Item = fmt::SessionItem;
using K = fmt::ItemKind;

// Turns of a user message, a markdown reply, a command with its output, a read and a patch,
// repeated until the replay gives `lines` lines.
std::vector<Item> session_of(size_t lines) {
  std::vector<Item> records;
  const std::string reply =
      "## Step\n\nThe loader reads `config.toml`, merges the *profile* and checks each key against the "
      "[schema](https://example.com/docs/config#schema).\n\n- parse the file\n  - keep the **span**\n- report errors\n"
      "> Nothing is written first.\n```cpp\nauto cfg = load(path);\n```\n| Key | Kind |\n|---|---|\n| model | string "
      "|\n";
  std::string output;
  for (int i = 0; i < 40; ++i) output += "src/module_" + std::to_string(i) + ".cpp:12: warning: unused variable\n";
  const auto json = [](std::string_view t) { return *dovek_formats::json::parse(t); };
  size_t produced = 0;
  for (size_t turn = 0; produced < lines; ++turn) {
    const std::string n = std::to_string(turn);
    fmt::UserItem user;
    user.text = "Please fix the warnings in module " + n + " and run the tests again";
    records.push_back(Item::make<K::User>(std::move(user)));
    fmt::AssistantItem assistant;
    assistant.text = reply;
    assistant.tool_calls = {
        fmt::PersistedToolCall{.call_id = "s" + n, .name = "shell", .arguments = json(R"({"command":"make -j8 all"})")},
        fmt::PersistedToolCall{.call_id = "r" + n, .name = "read_file", .arguments = json(R"({"path":"src/a.cpp"})")},
        fmt::PersistedToolCall{.call_id = "p" + n, .name = "apply_patch", .arguments = json("{}")}};
    records.push_back(Item::make<K::Assistant>(std::move(assistant)));
    for (auto [id, content] : {std::pair<std::string, std::string>{"s" + n, output},
                               {"r" + n, "int main() {}\n"},
                               {"p" + n, "M src/a.cpp (+1 -1)\n12 - int x;\n12 + int x = 0;\n"}}) {
      fmt::ToolResultItem result;
      result.call_id = id;
      result.content = content;
      records.push_back(Item::make<K::ToolResult>(std::move(result)));
    }
    records.push_back(Item::make<K::Usage>(fmt::SessionUsage{}));
    produced += 40;  // the lines one turn gives, measured below
  }
  return records;
}

void BM_Resume50000LineTranscriptFirstScreen(benchmark::State& state) {
  const uint16_t width = 120, height = 40;
  auto records = session_of(80000);
  // Calibrate the turn count to the 50,000 lines the figure is about.
  const size_t per_turn =
      dovek_chat::session::replay::render_session_transcript("s", {}, std::nullopt, records, {}, std::nullopt)
          .lines.size() /
      (records.size() / 6);
  records.resize(((50000 + per_turn - 1) / per_turn) * 6);
  size_t lines = 0;
  for (auto _ : state) {
    auto t = dovek_chat::session::replay::render_session_transcript("s", {}, std::string("/work/proj"), records, {},
                                                                    std::nullopt);
    auto laid = dovek_tui::scrollback::render_cell_lines(t.lines, width, /*scrollback=*/true);
    size_t rows = 0;
    for (size_t i = laid.size(); i-- > 0 && rows < height;)
      rows += dovek_tui::scrollback::covered::physical_rows(laid[i], width).size();
    lines = t.lines.size();
    benchmark::DoNotOptimize(rows);
  }
  state.counters["transcript_lines"] = static_cast<double>(lines);
}
BENCHMARK(BM_Resume50000LineTranscriptFirstScreen)->Unit(benchmark::kMillisecond)->Iterations(dovek_bench::sized(5, 1));

// The two halves apart: the replay into lines, and the layout of those lines for the width.
void BM_Resume50000LineTranscriptParts(benchmark::State& state) {
  auto records = session_of(80000);
  const size_t per_turn =
      dovek_chat::session::replay::render_session_transcript("s", {}, std::nullopt, records, {}, std::nullopt)
          .lines.size() /
      (records.size() / 6);
  records.resize(((50000 + per_turn - 1) / per_turn) * 6);
  const auto t =
      dovek_chat::session::replay::render_session_transcript("s", {}, std::nullopt, records, {}, std::nullopt);
  for (auto _ : state) {
    if (state.range(0) == 0) {
      auto r = dovek_chat::session::replay::render_session_transcript("s", {}, std::nullopt, records, {}, std::nullopt);
      benchmark::DoNotOptimize(r);
    } else {
      auto laid = dovek_tui::scrollback::render_cell_lines(t.lines, 120, /*scrollback=*/true);
      benchmark::DoNotOptimize(laid);
    }
  }
}
BENCHMARK(BM_Resume50000LineTranscriptParts)
    ->Arg(0)
    ->Arg(1)
    ->Unit(benchmark::kMillisecond)
    ->Iterations(dovek_bench::sized(3, 1));

// A session whose tool calls never got their results (a run cut off each time): every call looks
// for its result among the records after it. The cost should grow with the records, not with
// their square.
void BM_ReplayCallsWithoutResults(benchmark::State& state) {
  const size_t calls = static_cast<size_t>(state.range(0));
  std::vector<Item> records;
  for (size_t i = 0; i < calls; ++i) {
    fmt::AssistantItem assistant;
    assistant.tool_calls = {fmt::PersistedToolCall{
        .call_id = "c" + std::to_string(i), .name = "shell", .arguments = *dovek_formats::json::parse("{}")}};
    records.push_back(Item::make<K::Assistant>(std::move(assistant)));
    records.push_back(Item::make<K::Usage>(fmt::SessionUsage{}));
  }
  for (auto _ : state) {
    auto t = dovek_chat::session::replay::render_session_transcript("s", {}, std::nullopt, records, {}, std::nullopt);
    benchmark::DoNotOptimize(t);
  }
  state.counters["records"] = static_cast<double>(records.size());
}
BENCHMARK(BM_ReplayCallsWithoutResults)
    ->Arg(dovek_bench::sized(4000, 200))
    ->Arg(dovek_bench::sized(16000, 800))
    ->Unit(benchmark::kMillisecond)
    ->Iterations(1);

}  // namespace

}  // namespace dovek_bench
