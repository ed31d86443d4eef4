/*
 * Runs the diff view in place of the chat and returns to the chat when it closes. The command
 * enters a full screen, hands the view a git runner, the workspace root and a DiffIo, and waits
 * for it to end. DiffIo lends the view the loop's terminal input and sets application events aside
 * until they are sent back to the loop.
 */
#include "dovek-chat/app/git_diff/commands.h"

#include <unistd.h>

#include "async/awaitable.h"
#include "dovek-chat/app/composer/terminal_input.h"
#include "dovek-chat/app/drawing/full_screen.h"
#include "dovek-chat/app/git_diff/diff_viewer_host.h"
#include "dovek-chat/app/interface_loop.h"
#include "dovek-tui/diff_viewer.h"

namespace dovek_chat::app::git_diff {

namespace {

using namespace commands::names;

// The diff view's keys and the terminal's events, read through the loop's input, and the loop's
// application events, held back while the view is shown.
struct DiffIo final : diff_viewer_host::DiffViewerIo {
  composer::terminal_input::TerminalInput& input;
  InterfaceLoop& loop;
  std::vector<event::AppEvent> held;
  DiffIo(composer::terminal_input::TerminalInput& i, InterfaceLoop& l) : input(i), loop(l) {}
  std::optional<dovek_async::Readiness> app_events() override { return loop.app_events().readiness(); }
  bool hold_app_event() override {
    // Takes at most one event per call; on false the view stops watching the queue.
    auto ev = loop.app_events().try_recv();
    if (!ev) return false;
    held.push_back(std::move(*ev));
    return true;
  }
  void replay_held() override {
    // Events go back in the order they were taken, and the clear keeps a second call from sending
    // them twice.
    auto to_app = loop.app_event_sender();
    for (auto& ev : held) (void)to_app.send(std::move(ev));
    held.clear();
  }
  dovek_async::Async<std::optional<dovek_tui::custom_terminal::input::Event>> next_event() override {
    return input.next();
  }
  bool handle_key(diff_viewer_host::DiffView& view, const dovek_tui::custom_terminal::input::Key& key) override {
    // The key handler works on its own state, so the lines are moved in and must be moved back, or
    // the next draw would have none.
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
  DiffIo io(c.interface.terminal_input(), c.interface.loop());
  auto runner = std::make_shared<ProcessGitRunner>();
  auto op = diff_viewer_host::run(c.terminal, runner, c.interface.workspace_root(),
                                  dovek_tui::diff_viewer::render_diff_text, io);
  auto shown = co_await std::move(op);
  // The screen is left before the result is looked at, so a failed view leaves it too.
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
