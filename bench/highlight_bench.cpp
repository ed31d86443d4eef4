// Highlighting shell commands as tool cells show them: a typical one-line command, a long
// generated one and a deeply nested one, whose cost must stay near linear in their length.

#include <benchmark/benchmark.h>

#include <string>

#include "dovek-tui/highlight.h"

namespace dovek_bench {

namespace {

void highlight(benchmark::State& state, const std::string& code) {
  for (auto _ : state) {
    auto lines = dovek_tui::highlight::highlight_code_to_lines(code, "bash");
    benchmark::DoNotOptimize(lines);
  }
  state.SetBytesProcessed(static_cast<int64_t>(state.iterations()) * static_cast<int64_t>(code.size()));
}

void BM_HighlightShellCommand(benchmark::State& state) {
  highlight(state, R"(rg -n "TODO" --glob '!*.lock' src/ | head -n 20 && echo "done: $count files" # scan)");
}
BENCHMARK(BM_HighlightShellCommand);

void BM_HighlightLongShellCommand(benchmark::State& state) {
  std::string code;
  while (code.size() < static_cast<size_t>(state.range(0)))
    code += "cp \"$SRC/file" + std::to_string(code.size()) + ".txt\" /tmp/out && ";
  code += "true";
  highlight(state, code);
}
BENCHMARK(BM_HighlightLongShellCommand)->Arg(1000)->Arg(8000);

// Substitutions inside one another, as deep as the argument: near linear in the depth too.
void BM_HighlightNestedSubstitutions(benchmark::State& state) {
  std::string code;
  for (int64_t i = 0; i < state.range(0); ++i) code += "$(echo ";
  for (int64_t i = 0; i < state.range(0); ++i) code += ")";
  highlight(state, code);
}
BENCHMARK(BM_HighlightNestedSubstitutions)->Arg(1000)->Arg(8000);

}  // namespace

}  // namespace dovek_bench
