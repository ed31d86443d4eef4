// The full-screen views, each from a key press to the repainted screen on a 200 x 60 terminal: a
// filter keystroke in the resume picker over 2,000 sessions (the listing itself excluded), and
// one page down in the pager over a 100,000-line tool output. Then the rename dialog drawn with a
// pasted name of growing length and the cursor at its end: its cost per byte of name stays flat
// from 4 KiB to 256 KiB (the ratio of the two per-byte figures is the measure).

#include <benchmark/benchmark.h>
#include <fcntl.h>
#include <unistd.h>

#include <string>
#include <vector>

#include "dovek-tui/custom_terminal/terminal.h"
#include "dovek-tui/overlay_render.h"
#include "dovek-tui/pager.h"
#include "dovek-tui/resume_picker.h"

namespace dovek_bench {

namespace {

namespace ct = dovek_tui::custom_terminal;
namespace input = ct::input;
using ct::buffer::Line;
using ct::buffer::Rect;
using ct::terminal::Terminal;

constexpr uint16_t kWidth = 200, kHeight = 60;

struct NullOut {
  NullOut() : fd(::open("/dev/null", O_WRONLY)) {}
  ~NullOut() { ::close(fd); }
  int fd;
};

template <typename Render>
void repaint(Terminal& t, Render&& render) {
  t.current_buffer().reset();
  render(t.current_buffer(), Rect{.x = 0, .y = 0, .width = kWidth, .height = kHeight});
  (void)ct::terminal::flush_buffer_diff(t);
  t.swap_buffers();
  (void)t.flush();
}

input::Key key(input::KeyCode code, char32_t c = 0) {
  return input::Key{.code = code, .ch = c, .number = 0, .modifiers = 0};
}

// One keystroke of a filter: "fix 1" typed, then each iteration types one more digit or takes it
// back, so that every press filters all 2,000 entries and changes the rows shown.
void BM_ResumePickerFilterKeystroke(benchmark::State& state) {
  NullOut out;
  Terminal t = Terminal::fixed(out.fd, {.width = kWidth, .height = kHeight});
  t.set_viewport_area(Rect{.x = 0, .y = 0, .width = kWidth, .height = kHeight});
  const auto now = dovek_tui::resume_picker::Clock::now();
  std::vector<dovek_tui::resume_picker::Entry> entries;
  for (size_t i = 0; i < 2000; ++i)
    entries.push_back({.id = std::to_string(100000000 + i) + "-0000-4000-8000-000000000000",
                       .cwd = i % 3 ? "/work/a" : "/work/b",
                       .title = "fix " + std::to_string(i) + " in the session picker",
                       .updated_at = now - std::chrono::minutes(i)});
  auto picker = dovek_tui::resume_picker::PickerState::open(std::move(entries), std::filesystem::path("/work/a"), now);
  for (char c : std::string_view("fix 1")) (void)picker.handle_key(key(input::KeyCode::Char, static_cast<char32_t>(c)));
  auto draw = [&] { repaint(t, [&](auto& b, const Rect& area) { picker.render(area, b); }); };
  draw();
  bool typed = false;
  for (auto _ : state) {
    (void)picker.handle_key(typed ? key(input::KeyCode::Backspace) : key(input::KeyCode::Char, U'2'));
    typed = !typed;
    draw();
  }
  state.counters["visible"] = static_cast<double>(picker.visible().size());
}
BENCHMARK(BM_ResumePickerFilterKeystroke)->Unit(benchmark::kMicrosecond);

// One page down (Space) in the pager over 100,000 output lines, wrapping to the top at the end.
void BM_PagerPageOverLongOutput(benchmark::State& state) {
  NullOut out;
  Terminal t = Terminal::fixed(out.fd, {.width = kWidth, .height = kHeight});
  t.set_viewport_area(Rect{.x = 0, .y = 0, .width = kWidth, .height = kHeight});
  std::vector<Line> lines;
  lines.reserve(100000);
  for (int i = 0; i < 100000; ++i)
    lines.push_back(Line::raw("output line " + std::to_string(i) + ": compiling crate number " +
                              std::to_string(i % 977) + " of the workspace with its dependencies"));
  dovek_tui::pager::Pager pager(std::move(lines), {}, {{.text = "q quit", .style = {}}}, std::string("shell output"));
  auto draw = [&] { repaint(t, [&](auto& b, const Rect& area) { pager.render(area, b); }); };
  draw();
  for (auto _ : state) {
    if (pager.scroll() >= pager.max_scroll()) (void)pager.handle_key(key(input::KeyCode::Home));
    (void)pager.handle_key(key(input::KeyCode::Char, U' '));
    draw();
  }
}
BENCHMARK(BM_PagerPageOverLongOutput)->Unit(benchmark::kMicrosecond);

// One frame of the rename dialog (60 columns) holding a pasted name of `range(0)` bytes of mixed
// ASCII and wide text, the cursor at its end.
void BM_RenameDialogLongName(benchmark::State& state) {
  std::string name;
  while (name.size() < static_cast<size_t>(state.range(0))) name += "title \u540d\u524d ";
  ct::buffer::Buffer buffer(Rect{.x = 0, .y = 0, .width = 60, .height = 5});
  for (auto _ : state) {
    buffer.reset();
    dovek_tui::overlay_render::render_rename_dialog(buffer.area(), buffer, name, name.size(), std::nullopt);
    benchmark::DoNotOptimize(buffer);
  }
  state.SetBytesProcessed(static_cast<int64_t>(state.iterations()) * static_cast<int64_t>(name.size()));
}
BENCHMARK(BM_RenameDialogLongName)->Arg(4 << 10)->Arg(256 << 10)->Unit(benchmark::kMicrosecond);

}  // namespace

}  // namespace dovek_bench
