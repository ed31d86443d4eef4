// The inline viewport's drawing: bytes written and CPU time of one frame of a 200 x 60 viewport
// in which one line changes, and 10,000 lines streamed into the scrollback above it.

#include <benchmark/benchmark.h>
#include <fcntl.h>
#include <unistd.h>

#include <string>
#include <vector>

#include "dovek-tui/custom_terminal/insert_history.h"
#include "dovek-tui/custom_terminal/terminal.h"
#include "dovek-tui/viewport.h"

namespace dovek_bench {

namespace {

namespace ct = dovek_tui::custom_terminal;
using ct::buffer::Line;
using ct::buffer::Rect;
using ct::terminal::Terminal;

constexpr uint16_t kWidth = 200, kHeight = 60;

struct NullOut {
  NullOut() : fd(::open("/dev/null", O_WRONLY)) {}
  ~NullOut() { ::close(fd); }
  int fd;
};

// A row of the viewport: text over most of the width, as composer, status and list rows are.
std::string row_text(int row, uint16_t cols) {
  std::string s = "row " + std::to_string(row) + " ";
  while (s.size() < cols) s += "lorem ipsum dolor sit amet ";
  s.resize(cols);
  return s;
}

// One frame cycle: the whole viewport rendered, the difference written, the buffers swapped.
// `cols` of each row hold text; the status row's counter changes every frame.
void frame_with_one_changed_line(benchmark::State& state, uint16_t cols) {
  NullOut out;
  Terminal t = Terminal::fixed(out.fd, {.width = kWidth, .height = kHeight});
  t.set_viewport_area(Rect{.x = 0, .y = 0, .width = kWidth, .height = kHeight});
  std::vector<std::string> rows;
  for (int r = 0; r < kHeight; ++r) rows.push_back(row_text(r, cols));
  uint64_t frames = 0;
  auto draw = [&](uint64_t n) {
    for (uint16_t r = 0; r < kHeight; ++r) t.current_buffer().set_stringn(0, r, rows[r], kWidth, {});
    t.current_buffer().set_stringn(0, 30, "• Working (" + std::to_string(n) + "s • esc to interrupt)", kWidth, {});
    (void)ct::terminal::flush_buffer_diff(t);
    t.swap_buffers();
    (void)t.flush();
  };
  draw(0);
  draw(1);
  const uint64_t before = t.writer().bytes_written();
  for (auto _ : state) draw(++frames + 1);
  state.counters["bytes_per_frame"] =
      benchmark::Counter(static_cast<double>(t.writer().bytes_written() - before) / static_cast<double>(frames));
}

void BM_FrameOneLineChangedFullRows(benchmark::State& state) { frame_with_one_changed_line(state, kWidth); }
void BM_FrameOneLineChangedShortRows(benchmark::State& state) { frame_with_one_changed_line(state, 80); }
BENCHMARK(BM_FrameOneLineChangedFullRows)->Unit(benchmark::kMicrosecond);
BENCHMARK(BM_FrameOneLineChangedShortRows)->Unit(benchmark::kMicrosecond);

std::vector<Line> transcript(int n) {
  std::vector<Line> lines;
  for (int i = 0; i < n; ++i)
    lines.push_back(Line::raw("line " + std::to_string(i) + ": the quick brown fox jumps over the lazy dog"));
  return lines;
}

// 10,000 lines above a 10-row viewport on the last rows of a 200 x 60 screen, one insertion.
void BM_StreamTenThousandLinesAtOnce(benchmark::State& state) {
  NullOut out;
  const auto lines = transcript(10000);
  for (auto _ : state) {
    Terminal t = Terminal::fixed(out.fd, {.width = kWidth, .height = kHeight});
    t.set_viewport_area(Rect{.x = 0, .y = 50, .width = kWidth, .height = 10});
    (void)ct::insert_history::insert_history_lines(t, lines);
    (void)t.flush();
  }
}
BENCHMARK(BM_StreamTenThousandLinesAtOnce)->Unit(benchmark::kMillisecond);

// The same 10,000 lines committed one at a time, each in its own synchronized update, with the
// viewport starting high on the screen so that the first commits move it down.
void BM_StreamTenThousandLinesOneCommitEach(benchmark::State& state) {
  NullOut out;
  const auto lines = transcript(10000);
  for (auto _ : state) {
    Terminal t = Terminal::fixed(out.fd, {.width = kWidth, .height = kHeight});
    t.set_viewport_area(Rect{.x = 0, .y = 5, .width = kWidth, .height = 10});
    dovek_tui::app::viewport::CommittedTranscript committed;
    for (const auto& l : lines)
      (void)dovek_tui::app::viewport::commit_history_lines(committed, t, dovek_tui::commit::BlockKind::Continuation,
                                                           {l}, 10);
  }
}
BENCHMARK(BM_StreamTenThousandLinesOneCommitEach)->Unit(benchmark::kMillisecond);

}  // namespace

}  // namespace dovek_bench
