// Forking a long session: n compaction records, one spooled tool result for every four of them.
// The fork copies each spool file and renames the copied paths in every compaction record after
// it; the cost should grow with the session, not with its compactions times its spool files.

#include <benchmark/benchmark.h>

#include <fstream>
#include <optional>
#include <string>

#include "bench/per_unit.h"
#include "bench/smoke.h"
#include "config/paths.h"
#include "formats/time.h"
#include "session-store/format/line.h"
#include "session-store/spool.h"
#include "session-store/writer.h"
#include "testing/temp_home.h"

namespace dovek_bench {

namespace {

namespace store = dovek_session_store;
namespace fmt = dovek_session_store::format;

// Everything up to the timing loop is setup and goes untimed. The first user record is written
// through the session's own writer, the later records are encoded here and appended straight to
// its file, and only the forks of that finished session are measured.
void BM_ForkSessionWithCompactions(benchmark::State& state) {
  const int compactions = static_cast<int>(state.range(0));
  dovek_testing::TempHome home;
  auto paths = dovek_config::paths::Paths::from_root(home.state_root()).value();
  auto source = store::writer::SessionWriter::create_for_model_target(paths, "p", "m", "/work").value();
  if (!source.append_user_with_contexts("start", {}, {}, {}, {})) {
    state.SkipWithError("the session could not be written");
    return;
  }
  // The records go to the file as one append, without a sync for each.
  std::string lines;
  const std::string output(20000, 'o');
  // Ends up as 112 whole sentences of 72 bytes, 8064 in all. It quotes no spool path, so the
  // compactions here give the fork text to look through but nothing to rename.
  std::string prose;
  while (prose.size() < 8000) prose += "The parser now keeps trailing commas apart from the values before them. ";
  store::spool::SpoolWriter spool(source.spool_dir(), source.session_id());
  for (int i = 0; i < compactions; ++i) {
    // The spooled result goes in ahead of the compaction of the same pass, so compaction i follows
    // i / 4 + 1 spool files. With 400 compactions that makes 100 files and 20,200 pairs of a
    // compaction and an earlier file; with 1600 it makes 400 files and 320,800 pairs, 16 times as
    // many for 4 times the session.
    if (i % 4 == 0) {
      const std::string call = "call_" + std::to_string(i);
      auto spooled = spool.maybe_spool(call, output);
      // Both layers must hold a value: the inner one carries the inline text and the pointer that
      // the record below is built from.
      if (!spooled || !*spooled) {
        state.SkipWithError("the tool output could not be spooled");
        return;
      }
      fmt::ToolResultItem result{.call_id = call, .content = (*spooled)->inline_text, .spool = (*spooled)->pointer};
      lines += fmt::encode_line({.ts = dovek_formats::Timestamp::now(),
                                 .item = fmt::SessionItem::make<fmt::ItemKind::ToolResult>(std::move(result))})
                   .value();
    }
    // Built anew on each pass because it is moved into its record; the prose is copied in, so it
    // stays whole for the next pass.
    store::compaction::CompactionItem c;
    c.summary = prose;
    c.handoff = prose;
    for (int r = 0; r < 8; ++r)
      c.evidence.tool_receipts.push_back({.name = "read_file",
                                          .arguments = R"({"path":"src/parser.cpp"})",
                                          .outcome = "read 120 lines",
                                          .is_error = false,
                                          .shell_state = std::nullopt,
                                          .source_command = std::nullopt,
                                          .committed_changes = {}});
    lines += fmt::encode_line({.ts = dovek_formats::Timestamp::now(),
                               .item = fmt::SessionItem::make<fmt::ItemKind::Compaction>(std::move(c))})
                 .value();
  }
  // The unnamed stream is destroyed at the end of this statement, which flushes and closes the
  // file before the first fork reads it. Append mode keeps the user record already there.
  std::ofstream(source.path(), std::ios::app | std::ios::binary) << lines;
  for (auto _ : state) {
    auto forked = store::writer::SessionWriter::fork(source, paths, "/work", std::nullopt);
    if (!forked) state.SkipWithError(forked.error().message().c_str());
    benchmark::DoNotOptimize(forked);
  }
  // If the fork is linear, this figure stays about level between the two sizes; if each compaction
  // were checked against each file, it would approach four times as much at the larger one.
  state.counters["per_compaction"] = time_per(static_cast<double>(compactions));
}
BENCHMARK(BM_ForkSessionWithCompactions)
    ->Arg(sized(400, 20))
    ->Arg(sized(1600, 80))
    ->Unit(benchmark::kMillisecond)
    ->UseRealTime();

// One compaction whose summary quotes a spooled tool result's path n times: renaming the path in
// the copy should cost the same for each quote, however many there are.
void BM_ForkCompactionQuotingSpoolPath(benchmark::State& state) {
  const int quotes = static_cast<int>(state.range(0));
  dovek_testing::TempHome home;
  auto paths = dovek_config::paths::Paths::from_root(home.state_root()).value();
  auto source = store::writer::SessionWriter::create_for_model_target(paths, "p", "m", "/work").value();
  if (!source.append_user_with_contexts("start", {}, {}, {}, {})) {
    state.SkipWithError("the session could not be written");
    return;
  }
  store::spool::SpoolWriter spool(source.spool_dir(), source.session_id());
  auto spooled = spool.maybe_spool("call_0", std::string(20000, 'o'));
  if (!spooled || !*spooled) {
    state.SkipWithError("the tool output could not be spooled");
    return;
  }
  // Taken from the pointer itself, so that the quotes in the summary spell the path just as the
  // tool result's record does.
  const std::string quoted = (*spooled)->pointer.path.native();
  fmt::ToolResultItem result{.call_id = "call_0", .content = (*spooled)->inline_text, .spool = (*spooled)->pointer};
  // The tool result must come before the compaction, since only records after it have its path
  // renamed.
  std::string lines = fmt::encode_line({.ts = dovek_formats::Timestamp::now(),
                                        .item = fmt::SessionItem::make<fmt::ItemKind::ToolResult>(std::move(result))})
                          .value();
  store::compaction::CompactionItem c;
  for (int i = 0; i < quotes; ++i) c.summary += "See " + quoted + " for the full output. ";
  lines += fmt::encode_line({.ts = dovek_formats::Timestamp::now(),
                             .item = fmt::SessionItem::make<fmt::ItemKind::Compaction>(std::move(c))})
               .value();
  std::ofstream(source.path(), std::ios::app | std::ios::binary) << lines;
  for (auto _ : state) {
    auto forked = store::writer::SessionWriter::fork(source, paths, "/work", std::nullopt);
    if (!forked) state.SkipWithError(forked.error().message().c_str());
    benchmark::DoNotOptimize(forked);
  }
  // A rename that moved the rest of the summary for each quote would make this figure grow with
  // the number of quotes.
  state.counters["per_quote"] = time_per(static_cast<double>(quotes));
}
BENCHMARK(BM_ForkCompactionQuotingSpoolPath)
    ->Arg(sized(5000, 500))
    ->Arg(sized(20000, 2000))
    ->Unit(benchmark::kMillisecond)
    ->UseRealTime();

}  // namespace

}  // namespace dovek_bench
