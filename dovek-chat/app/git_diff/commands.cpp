#include "dovek-chat/app/git_diff/commands.h"

#include <unistd.h>

#include "async/awaitable.h"
#include "dovek-chat/app/composer/terminal_input.h"
#include "dovek-chat/app/drawing/full_screen.h"
#include "dovek-chat/app/git_diff/diff_viewer_host.h"
#include "dovek-tui/diff_viewer.h"

namespace dovek_chat::app::git_diff {

namespace {

using namespace commands::names;

// The diff view's keys and the terminal's events, read through the loop's input.
struct DiffIo final : diff_viewer_host::DiffViewerIo {
  composer::terminal_input::TerminalInput& input;
  explicit DiffIo(composer::terminal_input::TerminalInput& i) : input(i) {}
  dovek_async::Async<std::optional<dovek_tui::custom_terminal::input::Event>> next_event() override {
    return input.next();
  }
  bool handle_key(diff_viewer_host::DiffView& view, const dovek_tui::custom_terminal::input::Key& key) override {
    dovek_tui::diff_viewer::DiffViewer keys{
        .lines = std::move(view.lines), .scroll = view.scroll, .height = view.page_size};
    const bool close = keys.handle_key(key);
    view.lines = std::move(keys.lines);
    view.scroll = keys.scroll;
    return close;
  }
};

dovek_async::Async<Outcome> diff(Invocation, Context& c) {
  auto screen = drawing::full_screen::FullScreen::enter(c.terminal, STDOUT_FILENO);
  if (!screen) co_return outcome::Failed{screen.error().message()};
  if (auto r = screen->fit(); !r) co_return outcome::Failed{r.error().message()};
  DiffIo io(c.interface.terminal_input());
  auto runner = std::make_shared<ProcessGitRunner>();
  auto op = diff_viewer_host::run(c.terminal, runner, c.interface.workspace_root(),
                                  dovek_tui::diff_viewer::render_diff_text, io);
  auto shown = co_await std::move(op);
  screen->leave();
  if (!shown) co_return outcome::Failed{shown.error().message()};
  co_return outcome::Continue{};
}

constexpr commands::Command kCommands[] = {
    {.kind = K::Diff,
     .name = "diff",
     .description = "show git diff (including untracked files)",
     .row = 70,
     .run = diff,
     .in_external_session = true},
};

}  // namespace

std::span<const commands::Command> slash_commands() { return kCommands; }

}  // namespace dovek_chat::app::git_diff
