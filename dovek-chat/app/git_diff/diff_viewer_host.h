#pragma once

// The full-screen `/diff` view: the working tree's changes computed in the background, drawn as
// a scrollable page with a title row and a hint row.

#include <cstddef>
#include <cstdint>
#include <filesystem>
#include <functional>
#include <optional>
#include <string_view>
#include <vector>

#include "async/fwd.h"
#include "async/readiness.h"
#include "dovek-chat/app/git_diff/runner.h"
#include "dovek-tui/custom_terminal/buffer.h"
#include "dovek-tui/custom_terminal/input.h"
#include "dovek-tui/custom_terminal/terminal.h"

namespace dovek_chat::app::git_diff::diff_viewer_host {

using dovek_tui::custom_terminal::buffer::Line;

struct DiffView {
  std::vector<Line> lines;
  Line hint;
  size_t scroll = 0;
  uint16_t page_size = 0;  // line rows of the last draw
};

// Diff text to styled lines: the diff renderer of the transcript.
using RenderDiff = std::function<std::vector<Line>(std::string_view text)>;

// "Loading diff..." with the key hint, at the top.
DiffView loading_view();

// The lines of the computation's outcome: a failure, no repository, no changes, or the diff.
[[nodiscard]] dovek_async::Async<std::vector<Line>> compute_lines(git_diff::GitRunner& runner,
                                                                  std::filesystem::path dir, RenderDiff render);

// The scroll percentage shown, against the page size of the previous draw.
size_t scroll_percent(const DiffView& view);

// One frame into `buffer`'s area; stores the new page size.
void render(DiffView& view, dovek_tui::custom_terminal::buffer::Buffer& buffer);

// One frame on the terminal: its viewport area, only changed cells written, the cursor hidden.
[[nodiscard]] dovek_tui::custom_terminal::terminal::IoResult draw(
    DiffView& view, dovek_tui::custom_terminal::terminal::Terminal& terminal);

// The loop's neighbours: terminal events, and the view's key handler (true closes).
class DiffViewerIo {
 public:
  virtual ~DiffViewerIo() = default;
  // The next terminal event; none when input ended.
  virtual dovek_async::Async<std::optional<dovek_tui::custom_terminal::input::Event>> next_event() = 0;
  virtual bool handle_key(DiffView& view, const dovek_tui::custom_terminal::input::Key& key) = 0;
  // The application events' readiness: the view draws again when one comes (the chat continued
  // after a stop, say); none: the view hears of none.
  virtual std::optional<dovek_async::Readiness> app_events() { return std::nullopt; }
  // Takes the waiting application event and holds it back; false when no more will come.
  virtual bool hold_app_event() { return false; }
  // Gives the held events back to the app, in the order they came.
  virtual void replay_held() {}
};

// Shows the view until it is closed; the computation is aborted when it is closed first, and the
// application events held meanwhile are replayed.
[[nodiscard]] dovek_async::Async<dovek_tui::custom_terminal::terminal::IoResult> run(
    dovek_tui::custom_terminal::terminal::Terminal& terminal, std::shared_ptr<git_diff::GitRunner> runner,
    std::filesystem::path dir, RenderDiff render, DiffViewerIo& io);

}  // namespace dovek_chat::app::git_diff::diff_viewer_host
