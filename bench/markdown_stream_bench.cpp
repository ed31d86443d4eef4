// A streaming reply of 2,000 markdown chunks through the streaming tail, as a turn feeds it: each
// chunk appended, the lines it completes rendered, and the unfinished line rendered for the
// viewport. The cost of a chunk must not grow with the reply: every line is parsed once, when it
// completes.

#include <benchmark/benchmark.h>
#include <time.h>

#include <algorithm>
#include <array>
#include <string>
#include <string_view>
#include <vector>

#include "bench/per_unit.h"
#include "bench/smoke.h"
#include "dovek-chat/app/turn/live_activity.h"
#include "dovek-tui/markdown.h"
#include "dovek-tui/scrollback.h"
#include "dovek-tui/tail.h"

namespace dovek_bench {

namespace {

double thread_cpu_ms() {
  timespec ts{};
  clock_gettime(CLOCK_THREAD_CPUTIME_ID, &ts);
  return static_cast<double>(ts.tv_sec) * 1e3 + static_cast<double>(ts.tv_nsec) / 1e6;
}

// A reply of headings, paragraphs with inline markup and links, nested lists, quotes, fenced code
// and a table, cut into `chunks` pieces of the sizes a model streams.
std::vector<std::string> reply_chunks(size_t chunks) {
  const char* blocks[] = {
      "## Step {n}: reading the **configuration** loader\n",
      "The loader reads `config.toml`, merges the *profile* and checks each key against the "
      "[schema](https://example.com/docs/config#schema) before anything is written.\n",
      "- parse the file with `toml::parse`\n  - keep the **source span** of each key\n- report ~~warnings~~ errors\n",
      "> Nothing is written before the check passes.\n",
      "```cpp\nauto cfg = load(path);\nif (!cfg) return cfg.error();\n```\n",
      "| Key | Kind | Default |\n|---|:---:|---:|\n| model | string | none |\n| timeout | integer | 30 |\n",
      "1. open the file\n2. read it whole\n3) check it\n\n",
  };
  std::string text;
  for (size_t n = 0; text.size() < chunks * 24; ++n)
    for (const char* b : blocks) {
      std::string block = b;
      if (auto at = block.find("{n}"); at != std::string::npos) block.replace(at, 3, std::to_string(n));
      text += block;
    }
  std::vector<std::string> out;
  const size_t size = text.size() / chunks;
  for (size_t i = 0; i < chunks; ++i) out.push_back(text.substr(i * size, i + 1 == chunks ? std::string::npos : size));
  return out;
}

void BM_StreamingReply2000Chunks(benchmark::State& state) {
  const auto chunks = reply_chunks(2000);
  double worst = 0, first = 0, last = 0;
  size_t lines = 0;
  for (auto _ : state) {
    dovek_tui::tail::TailAccumulator acc;
    (void)acc.finish();
    for (size_t i = 0; i < chunks.size(); ++i) {
      const double t0 = thread_cpu_ms();
      for (auto& unit : acc.push_assistant_text(chunks[i])) lines += unit.lines.size();
      auto live = acc.partial_line();
      benchmark::DoNotOptimize(live);
      const double dt = thread_cpu_ms() - t0;
      worst = std::max(worst, dt);
      if (i < 100) first += dt;
      if (i >= chunks.size() - 100) last += dt;
    }
    for (auto& unit : acc.finish()) lines += unit.lines.size();
  }
  const auto iterations = static_cast<double>(state.iterations());
  state.counters["worst_chunk_ms"] = worst;
  state.counters["first_100_chunks_ms"] = first / iterations;
  state.counters["last_100_chunks_ms"] = last / iterations;
  state.counters["lines"] = static_cast<double>(lines) / iterations;
}
BENCHMARK(BM_StreamingReply2000Chunks)->Unit(benchmark::kMillisecond);

// A reply of row pairs that each look like the start of a table, in one run of lines with bars
// that a list item ends, laid out for the scrollback: no table comes of any start, and finding
// that must cost in proportion to the run, not to its square.
void BM_LayOutRowsThatMakeNoTable(benchmark::State& state) {
  std::string text;
  for (int64_t i = 0; i < state.range(0); ++i) text += "|a|\n|-|\n";
  text += "- |x\n";
  const auto lines = dovek_tui::markdown::render_markdown_lines(text);
  for (auto _ : state) {
    auto laid = dovek_tui::scrollback::render_cell_lines(lines, 80, /*scrollback=*/true);
    benchmark::DoNotOptimize(laid);
  }
  state.counters["lines"] = static_cast<double>(lines.size());
}
// A pasted message of many lines, each naming a skill: the lines of the user block must cost in
// proportion to the text and its mentions, not to their product.
void BM_UserMessageWithAMentionOnEveryLine(benchmark::State& state) {
  std::string text;
  std::vector<dovek_tui::tail::SkillMention> mentions;
  for (int64_t i = 0; i < state.range(0); ++i) {
    mentions.push_back({.start = text.size(), .end = text.size() + 7, .name = "deploy"});
    text += "/deploy the service\n";
  }
  for (auto _ : state) {
    auto lines = dovek_tui::tail::user_submit_lines_with_skill_mentions(text, mentions);
    benchmark::DoNotOptimize(lines);
  }
}
BENCHMARK(BM_UserMessageWithAMentionOnEveryLine)
    ->Arg(dovek_bench::sized(5000, 500))
    ->Arg(dovek_bench::sized(20000, 2000))
    ->Unit(benchmark::kMillisecond)
    ->Iterations(1);

// A table of many columns and a few rows laid out for the scrollback (shown as records, each
// column a name and its values): twice the columns must cost twice, not four times.
void BM_LayOutATableOfManyColumns(benchmark::State& state) {
  const auto columns = state.range(0);
  std::string header = "|", delimiter = "|", row = "|";
  for (int64_t c = 0; c < columns; ++c) {
    header += " name" + std::to_string(c) + " |";
    delimiter += c % 2 == 0 ? "---|" : ":-:|";
    row += " *v" + std::to_string(c) + "* |";
  }
  std::string text = header + "\n" + delimiter + "\n";
  for (int r = 0; r < 4; ++r) text += row + "\n";
  const auto lines = dovek_tui::markdown::render_markdown_lines(text);
  size_t laid_lines = 0;
  for (auto _ : state) {
    auto laid = dovek_tui::scrollback::render_cell_lines(lines, 80, /*scrollback=*/true);
    laid_lines = laid.size();
    benchmark::DoNotOptimize(laid);
  }
  state.counters["laid_lines"] = static_cast<double>(laid_lines);
  state.counters["per_column"] = dovek_bench::time_per(static_cast<double>(columns));
}
BENCHMARK(BM_LayOutATableOfManyColumns)
    ->Arg(dovek_bench::sized(4000, 200))
    ->Arg(dovek_bench::sized(8000, 400))
    ->Unit(benchmark::kMillisecond);

// One line of 200,000 bytes with no line feed, streamed in deltas of 7 bytes, each delta followed
// by the live rows of the viewport as a draw builds them; the line is made of one kind of markup
// that leaves no plain word to cut at. The last 1,000 deltas must cost what the first 1,000 cost
// (`last_over_first` about 1): a delta costs the delta, not the line laid out again. Between the
// two windows the rows are drawn every 100 deltas, as frames come, so that the run stays short
// where the cost does grow.
void stream_one_long_line(benchmark::State& state, std::string_view unit) {
  constexpr size_t kDelta = 7, kWindow = 1000;
  const size_t size = dovek_bench::sized<size_t>(200000, 2 * kWindow * kDelta);
  std::string text;
  while (text.size() < size) text += unit;
  text.resize(size);
  const size_t deltas = (text.size() + kDelta - 1) / kDelta;
  double first = 0, last = 0;
  size_t rows = 0;
  for (auto _ : state) {
    dovek_tui::tail::TailAccumulator acc;
    (void)acc.finish();
    for (size_t i = 0; i < deltas; ++i) {
      const bool timed = i < kWindow || i >= deltas - kWindow;
      const double t0 = thread_cpu_ms();
      (void)acc.push_assistant_text(std::string_view(text).substr(i * kDelta, kDelta));
      if (timed || i % 100 == 0) rows += dovek_chat::app::turn::live_activity_lines(acc, 80, std::nullopt).size();
      const double dt = thread_cpu_ms() - t0;
      if (i < kWindow) first += dt;
      else if (i >= deltas - kWindow) last += dt;
    }
    benchmark::DoNotOptimize(acc.finish());
  }
  const auto iterations = static_cast<double>(state.iterations());
  state.counters["first_1000_deltas_ms"] = first / iterations;
  state.counters["last_1000_deltas_ms"] = last / iterations;
  state.counters["last_over_first"] = last / first;
  state.counters["rows"] = static_cast<double>(rows) / iterations;
}

void BM_LongLineOfLinksAloneStreamedIn7ByteDeltas(benchmark::State& state) {
  stream_one_long_line(state, "[a](http://x/1) [b](http://x/2) ");
}
BENCHMARK(BM_LongLineOfLinksAloneStreamedIn7ByteDeltas)->Unit(benchmark::kMillisecond)->Iterations(1);

void BM_LongLineOfCodeSpansStreamedIn7ByteDeltas(benchmark::State& state) {
  stream_one_long_line(state, "`a` `b` `c` ");
}
BENCHMARK(BM_LongLineOfCodeSpansStreamedIn7ByteDeltas)->Unit(benchmark::kMillisecond)->Iterations(1);

void BM_LongLineOfEmphasisStreamedIn7ByteDeltas(benchmark::State& state) {
  stream_one_long_line(state, "**a** **b** _c_ ");
}
BENCHMARK(BM_LongLineOfEmphasisStreamedIn7ByteDeltas)->Unit(benchmark::kMillisecond)->Iterations(1);

void BM_LongLineOfMarksWithBlanksStreamedIn7ByteDeltas(benchmark::State& state) {
  stream_one_long_line(state, "** a ** ");
}
BENCHMARK(BM_LongLineOfMarksWithBlanksStreamedIn7ByteDeltas)->Unit(benchmark::kMillisecond)->Iterations(1);

void BM_LongLineWithC1ControlsStreamedIn7ByteDeltas(benchmark::State& state) {
  stream_one_long_line(state, "a C1 control \xC2\x85 left out ");
}
BENCHMARK(BM_LongLineWithC1ControlsStreamedIn7ByteDeltas)->Unit(benchmark::kMillisecond)->Iterations(1);

void BM_LongLineOfLatinSignsStreamedIn7ByteDeltas(benchmark::State& state) {
  stream_one_long_line(state, "caf\u00E9 at 20\u00A0\u00B0C \u00A9 me \u00B1 one ");
}
BENCHMARK(BM_LongLineOfLatinSignsStreamedIn7ByteDeltas)->Unit(benchmark::kMillisecond)->Iterations(1);

void BM_LongLineOfLatinSignsAndBytesNotUtf8StreamedIn7ByteDeltas(benchmark::State& state) {
  stream_one_long_line(state, "bad \xE6\x97 bytes and \u00A9 signs ");
}
BENCHMARK(BM_LongLineOfLatinSignsAndBytesNotUtf8StreamedIn7ByteDeltas)->Unit(benchmark::kMillisecond)->Iterations(1);

// Words that open a mark, an autolink or a figure that never comes to an end, between blanks: the
// line breaks before each of them whatever came before its blanks, and none of the marks after a
// blank closes one.
void BM_LongLineOfOpeningSignsStreamedIn7ByteDeltas(benchmark::State& state) {
  stream_one_long_line(state, "*a _b <c $d ~e ");
}
BENCHMARK(BM_LongLineOfOpeningSignsStreamedIn7ByteDeltas)->Unit(benchmark::kMillisecond)->Iterations(1);

// Marks that never come to an end, each of which a later one might have closed: a link whose
// destination a blank ends, brackets alone, backslashes between letters, images without their end,
// list items nested in each other on one line, and web addresses alone.
void BM_LongLineOfUnclosedLinksStreamedIn7ByteDeltas(benchmark::State& state) { stream_one_long_line(state, "[a](b "); }
BENCHMARK(BM_LongLineOfUnclosedLinksStreamedIn7ByteDeltas)->Unit(benchmark::kMillisecond)->Iterations(1);

void BM_LongLineOfOpeningBracketsStreamedIn7ByteDeltas(benchmark::State& state) { stream_one_long_line(state, "["); }
BENCHMARK(BM_LongLineOfOpeningBracketsStreamedIn7ByteDeltas)->Unit(benchmark::kMillisecond)->Iterations(1);

void BM_LongLineOfBackslashesStreamedIn7ByteDeltas(benchmark::State& state) { stream_one_long_line(state, "x\\"); }
BENCHMARK(BM_LongLineOfBackslashesStreamedIn7ByteDeltas)->Unit(benchmark::kMillisecond)->Iterations(1);

void BM_LongLineOfUnclosedImagesStreamedIn7ByteDeltas(benchmark::State& state) { stream_one_long_line(state, "![a "); }
BENCHMARK(BM_LongLineOfUnclosedImagesStreamedIn7ByteDeltas)->Unit(benchmark::kMillisecond)->Iterations(1);

void BM_LongLineOfNestedListItemsStreamedIn7ByteDeltas(benchmark::State& state) { stream_one_long_line(state, "1. "); }
BENCHMARK(BM_LongLineOfNestedListItemsStreamedIn7ByteDeltas)->Unit(benchmark::kMillisecond)->Iterations(1);

void BM_LongLineOfWebAddressesStreamedIn7ByteDeltas(benchmark::State& state) {
  stream_one_long_line(state, "https://example.com/a/b ");
}
BENCHMARK(BM_LongLineOfWebAddressesStreamedIn7ByteDeltas)->Unit(benchmark::kMillisecond)->Iterations(1);

// Lines made only of web addresses (bare, "www.", in parentheses, with punctuation after them)
// streamed in deltas of 7 bytes at N, 4N and 16N bytes, the live rows drawn after each delta: the
// time per byte at 4N and 16N over that at N (`per_byte_4n_over_n`, `per_byte_16n_over_n`) stays
// about 1 where a delta costs the delta, and grows with the length where the line is laid out again.
double stream_line_cpu_ms(std::string_view text) {
  constexpr size_t kDelta = 7;
  dovek_tui::tail::TailAccumulator acc;
  (void)acc.finish();
  size_t rows = 0;
  const double t0 = thread_cpu_ms();
  for (size_t at = 0; at < text.size(); at += kDelta) {
    (void)acc.push_assistant_text(text.substr(at, kDelta));
    rows += dovek_chat::app::turn::live_activity_lines(acc, 80, std::nullopt).size();
  }
  const double spent = thread_cpu_ms() - t0;
  benchmark::DoNotOptimize(rows);
  benchmark::DoNotOptimize(acc.finish());
  return spent;
}

void stream_growing_lines(benchmark::State& state, std::string_view unit) {
  const size_t n = dovek_bench::sized<size_t>(12500, 1000);
  std::array<double, 3> per_byte{};
  for (auto _ : state) {
    for (size_t k = 0; k < per_byte.size(); ++k) {
      const size_t size = n << (2 * k);
      std::string text;
      while (text.size() < size) text += unit;
      text.resize(size);
      per_byte[k] = stream_line_cpu_ms(text) / static_cast<double>(size);
    }
  }
  state.counters["n_ms"] = per_byte[0] * static_cast<double>(n);
  state.counters["16n_ms"] = per_byte[2] * static_cast<double>(16 * n);
  state.counters["per_byte_4n_over_n"] = per_byte[1] / per_byte[0];
  state.counters["per_byte_16n_over_n"] = per_byte[2] / per_byte[0];
}

void BM_LinesOfWebAddressesAtN4NAnd16N(benchmark::State& state) { stream_growing_lines(state, "https://a.example/x "); }
BENCHMARK(BM_LinesOfWebAddressesAtN4NAnd16N)->Unit(benchmark::kMillisecond)->Iterations(1);

void BM_LinesOfMixedWebAddressesAtN4NAnd16N(benchmark::State& state) {
  stream_growing_lines(state, "www.b.example/y, (https://c.example/z) http://d.example/?q=1. - ");
}
BENCHMARK(BM_LinesOfMixedWebAddressesAtN4NAnd16N)->Unit(benchmark::kMillisecond)->Iterations(1);

void BM_LinesOfQuotedWebAddressesAtN4NAnd16N(benchmark::State& state) {
  stream_growing_lines(state, "\"https://a.example/x\" 'www.b.example/y' ");
}
BENCHMARK(BM_LinesOfQuotedWebAddressesAtN4NAnd16N)->Unit(benchmark::kMillisecond)->Iterations(1);

BENCHMARK(BM_LayOutRowsThatMakeNoTable)
    ->Arg(dovek_bench::sized(1000, 100))
    ->Arg(dovek_bench::sized(4000, 400))
    ->Unit(benchmark::kMillisecond)
    ->Iterations(1);

}  // namespace

}  // namespace dovek_bench
