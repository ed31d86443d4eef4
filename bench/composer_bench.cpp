// The composer under load: one typed key into a composer of 100,000 characters, with the frame
// drawn after it (layout, box and popup rows, the difference written), and the "@" popup
// re-filtering 50,000 workspace entries for each typed character.

#include <benchmark/benchmark.h>
#include <fcntl.h>
#include <unistd.h>

#include <string>
#include <vector>

#include "dovek-chat/app/mention/popup.h"
#include "dovek-tui/composer/composer.h"
#include "dovek-tui/composer/composer_rows.h"
#include "dovek-tui/custom_terminal/terminal.h"

namespace dovek_bench {

namespace {

namespace ct = dovek_tui::custom_terminal;
using ct::buffer::Rect;

constexpr uint16_t kWidth = 120, kHeight = 40;

struct NullOut {
  NullOut() : fd(::open("/dev/null", O_WRONLY)) {}
  ~NullOut() { ::close(fd); }
  int fd;
};

// A frame as the interface draws it: the composer's rows around the cursor in the box, a status
// row, and only the changed cells written.
void draw(ct::terminal::Terminal& t, const dovek_tui::composer::Composer& c) {
  const uint16_t text_w = kWidth - 4;
  auto lines = c.wrapped_lines(text_w);
  auto [row, col] = c.cursor_display_pos(text_w);
  size_t shown = std::min<size_t>(lines.size(), 8);
  size_t scroll = row >= shown ? row + 1 - shown : 0;
  const std::string& text = c.buffer();
  dovek_tui::composer::composer_rows::ComposerRows in{.text = text, .rows = {}};
  for (size_t i = scroll; i < scroll + shown; ++i) {
    size_t start = static_cast<size_t>(lines[i].data() - text.data());
    in.rows.push_back({start, start + lines[i].size()});
  }
  in.scroll_offset = scroll;
  in.row_count = static_cast<uint16_t>(shown);
  auto& buf = t.current_buffer();
  dovek_tui::composer::composer_rows::render_composer(buf, Rect{0, 0, kWidth, 10}, in);
  buf.set_stringn(0, kHeight - 1, "len:" + std::to_string(text.size()) + " col:" + std::to_string(col), kWidth, {});
  (void)ct::terminal::flush_buffer_diff(t);
  t.swap_buffers();
  (void)t.flush();
}

void BM_TypeIntoHundredThousandCharComposer(benchmark::State& state) {
  NullOut out;
  auto t = ct::terminal::Terminal::fixed(out.fd, {.width = kWidth, .height = kHeight});
  t.set_viewport_area(Rect{.x = 0, .y = 0, .width = kWidth, .height = kHeight});
  dovek_tui::composer::Composer c;
  std::string text;
  while (text.size() < 100000) text += "lorem ipsum dolor sit amet, consectetur adipiscing elit ";
  text.resize(100000);
  c.set_buffer(text);
  draw(t, c);
  const ct::input::Key keys[] = {{.code = ct::input::KeyCode::Char, .ch = U'x'},
                                 {.code = ct::input::KeyCode::Backspace}};
  size_t n = 0;
  for (auto _ : state) {
    (void)c.handle_key(keys[n++ % 2]);
    draw(t, c);
  }
}
BENCHMARK(BM_TypeIntoHundredThousandCharComposer)->Unit(benchmark::kMillisecond);

void BM_MentionRefilterFiftyThousandEntries(benchmark::State& state) {
  std::vector<dovek_chat::app::mention::search::Entry> entries;
  for (int i = 0; entries.size() < 50000; ++i)
    entries.push_back({"src/module_" + std::to_string(i % 97) + "/component_" + std::to_string(i) + "/file_" +
                           std::to_string(i * 7 % 1000) + ".cpp",
                       false});
  dovek_chat::app::mention::popup::MentionPopup popup;
  popup.set_entries(entries);
  const std::string query = "srcmodcompfile";
  size_t n = 0;
  for (auto _ : state) {
    // Each step types one more character of the query, starting over after the last.
    popup.set_query(query.substr(0, n++ % query.size() + 1));
    benchmark::DoNotOptimize(popup.match_count());
  }
}
BENCHMARK(BM_MentionRefilterFiftyThousandEntries)->Unit(benchmark::kMillisecond);

}  // namespace

}  // namespace dovek_bench
