// Runs the composer in the interface's terminal session, for the tests that drive it in tmux.
// Arguments: the input history file. The working directory is the workspace that "@" lists.
// Keys go to the popups and the composer as the interface routes them; Enter sends (the text is
// appended to the history file and shown on the status row), Ctrl+O opens the external editor,
// Ctrl+D on an empty composer quits.

#include <poll.h>
#include <unistd.h>

#include <algorithm>
#include <cstdio>
#include <mutex>
#include <optional>
#include <string>

#include "async/awaitable.h"
#include "async/runtime.h"
#include "dovek-chat/app/composer/external_editor_host.h"
#include "dovek-chat/app/composer/paste.h"
#include "dovek-chat/app/composer/popups.h"
#include "dovek-tui/composer/composer.h"
#include "dovek-tui/composer/composer_rows.h"
#include "dovek-tui/custom_terminal/input.h"
#include "dovek-tui/history_file.h"
#include "dovek-tui/terminal.h"
#include "dovek-tui/viewport.h"
#include "env/environment.h"
#include "fs/file.h"

namespace dovek_chat::composer_driver {

namespace {

using namespace dovek_tui;
using custom_terminal::input::Key;
using custom_terminal::input::KeyCode;
namespace mods = custom_terminal::input::mods;

// Most text rows shown at once; a longer draft scrolls inside the box.
constexpr uint16_t kBoxRows = 6;

// Holds the composer, the popups and the status line behind one frame. `render` does not sync the
// popups, so whoever changes the text calls `sync` before the next draw.
struct Driver : dovek_tui::app::viewport::FrameSource {
  composer::Composer composer;
  dovek_chat::app::composer::popups::Popups popups;
  std::string status = "ready";
  std::filesystem::path workspace;

  uint16_t target_height(uint16_t) override { return 20; }

  dovek_tui::app::viewport::FrameCursor render(dovek_tui::app::viewport::Buffer& frame,
                                               const dovek_tui::app::viewport::Rect& area) override {
    // The floor of 1 keeps the unsigned width from wrapping in a very narrow area.
    const uint16_t text_w = area.width > 4 ? area.width - 4 : 1;
    auto lines = composer.wrapped_lines(text_w);
    auto [crow, ccol] = composer.cursor_display_pos(text_w);
    size_t shown = std::min<size_t>(lines.size(), kBoxRows);
    // Scrolls just far enough to keep the cursor on the last shown row: with 10 lines and the
    // cursor on row 8, 6 are shown, `scroll` is 3 and rows 3 to 8 appear.
    size_t scroll = crow >= shown ? crow + 1 - shown : 0;
    const std::string& text = composer.buffer();
    dovek_tui::composer::composer_rows::ComposerRows in{.text = text, .rows = {}};
    for (size_t i = scroll; i < scroll + shown; ++i) {
      // Each line must be a view into `text`, since its byte range comes from a pointer
      // difference; a copied line would give meaningless offsets.
      size_t start = static_cast<size_t>(lines[i].data() - text.data());
      in.rows.push_back({start, start + lines[i].size()});
    }
    in.scroll_offset = scroll;
    in.row_count = static_cast<uint16_t>(shown);
    in.placeholder = text.empty();
    in.shell_mode = text.starts_with("!") && composer.attachments().empty();
    dovek_tui::app::viewport::Rect box = area;
    box.height = static_cast<uint16_t>(std::min<size_t>(area.height, shown + 2));
    dovek_tui::composer::composer_rows::render_composer(frame, box, in);
    uint16_t y = static_cast<uint16_t>(area.y + box.height);
    uint16_t left = static_cast<uint16_t>(area.y + area.height - 1 - y);
    if (popups.slash_popup) {
      auto entries = popups.slash_entries(composer, {});
      uint16_t h = static_cast<uint16_t>(std::min<size_t>({entries.size() + 2, 11, left}));
      popups.slash_popup->view.render({area.x, y, area.width, h}, frame, entries);
    } else if (popups.mention_popup) {
      uint16_t h =
          static_cast<uint16_t>(std::min<size_t>({std::max<size_t>(popups.mention_popup->match_count(), 1), 9, left}));
      popups.mention_popup->render({area.x, y, area.width, h}, frame);
    }
    // The tmux tests wait for the exact text of this row; `len` counts bytes, not characters.
    std::string state =
        "len:" + std::to_string(text.size()) + " att:" + std::to_string(composer.attachments().size()) + " | " + status;
    frame.set_stringn(area.x, static_cast<uint16_t>(area.y + area.height - 1), state, area.width, {});
    return dovek_tui::app::viewport::FrameCursor{.shown = true,
                                                 .x = static_cast<uint16_t>(area.x + 3 + ccol),
                                                 .y = static_cast<uint16_t>(area.y + 1 + crow - scroll),
                                                 .shape = 0};
  }

  void sync() { popups.sync(composer, {}); }

  // True when the popup used the key.
  bool popup_key(const Key& k) {
    // The key may change the composer, so the caller syncs after a used one. A slash result is
    // only written to the status; no command runs here.
    auto r = popups.key(composer, k, {});
    using K = dovek_chat::app::composer::popups::KeyResult::Kind;
    if (r.kind == K::Slash) status = "slash: " + r.typed;
    return r.kind != K::NotMine;
  }
};

// Lets the user rewrite the draft in an external editor. Each failure puts its message in the
// status and returns before the buffer is replaced.
void edit_externally(Driver& d, custom_terminal::terminal::Terminal& term) {
  namespace eh = dovek_chat::app::composer::external_editor_host;
  auto env = dovek_env::Environment::capture();
  auto edit = eh::begin(d.composer, term, env);
  if (!edit) {
    d.status = edit.error();
    return;
  }
  // After a failure the popups stay closed until a later key syncs them.
  d.popups.close_all();
  // `run_editor` is an argument, so it has returned before `finish` starts. The results are
  // nested: the outer error gives its text through `message()`, the inner error is the text
  // itself.
  auto done = eh::finish(term, *edit, eh::run_editor(edit->command(), edit->path(), env));
  if (!done) {
    d.status = done.error().message();
    return;
  }
  if (!*done) {
    d.status = done->error();
    return;
  }
  // Undoable, so one undo brings the earlier draft back.
  d.composer.replace_buffer_undoable(std::move(**done));
  d.status = "edited";
  d.sync();
}

// Returns 0 when the user quits or the input ends, 1 when setup or a draw fails.
int run(const std::filesystem::path& history) {
  auto session = terminal::TuiSession::init();
  if (!session) {
    std::fprintf(stderr, "%s\n", session.error().message().c_str());
    return 1;
  }
  auto& term = (*session)->terminal();
  Driver d;
  d.workspace = std::filesystem::current_path();
  // The walk runs on a pool as in the chat; its end wakes the loop through a pipe.
  struct Walked {
    std::mutex mu;
    std::optional<std::vector<dovek_chat::app::mention::search::Entry>> entries;  // guarded by mu
    int wake[2] = {-1, -1};
  } walked;
  if (::pipe(walked.wake) != 0) return 1;
  // Declared after `walked` and so destroyed before it, as the walk's callback writes into
  // `walked`.
  dovek_async::Runtime runtime(1, 1);
  d.popups.start_search = [&] {
    dovek_chat::app::composer::popups::walk_in_background(
        runtime.blocking_executor(), d.workspace,
        [&walked](std::vector<dovek_chat::app::mention::search::Entry> entries) {
          {
            // The entries are stored before the byte is written, so the loop that wakes on the
            // byte finds them. A newer walk replaces a result not yet taken.
            std::lock_guard lock(walked.mu);
            walked.entries = std::move(entries);
          }
          (void)dovek_fs::file::write_all(walked.wake[1], "x");
        });
  };
  d.composer.set_history(history_file::load(history));
  if (!dovek_tui::app::viewport::draw(term, d)) return 1;
  custom_terminal::input::Parser parser;
  char buf[4096];
  while (true) {
    pollfd p[2] = {{.fd = STDIN_FILENO, .events = POLLIN, .revents = 0},
                   {.fd = walked.wake[0], .events = POLLIN, .revents = 0}};
    // Bytes the parser holds back get a shorter wait, after which they are flushed below. With
    // nothing held, a timeout just starts another round.
    const int wait = parser.in_paste()  ? static_cast<int>(custom_terminal::input::kPasteQuiet.count())
                     : parser.pending() ? 50
                                        : 1000;
    int ready = ::poll(p, 2, wait);
    if (ready > 0 && (p[1].revents & POLLIN) != 0) {
      char drained[64];
      (void)dovek_fs::file::read_some(walked.wake[0], drained, sizeof drained);
      // Swapped out under the lock and used after it, so the walk's thread does not wait for the
      // popup. A wake whose entries were already taken finds none.
      std::optional<std::vector<dovek_chat::app::mention::search::Entry>> entries;
      {
        std::lock_guard lock(walked.mu);
        entries.swap(walked.entries);
      }
      if (entries) d.popups.mention_entries(std::move(*entries));
      if (!dovek_tui::app::viewport::draw(term, d)) return 1;
      if ((p[0].revents & POLLIN) == 0) continue;
    }
    std::vector<custom_terminal::input::Event> events;
    // Flushed only after a wait without input, since further bytes could still complete what is
    // held.
    if (ready == 0 && (parser.pending() || parser.in_paste())) events = parser.flush_pending();
    // A hang-up leads to a read too, so that the end of the input is noticed and ends the run.
    if (ready > 0 && (p[0].revents & (POLLIN | POLLHUP)) != 0) {
      auto n = dovek_fs::file::read_some(STDIN_FILENO, buf, sizeof buf);
      if (!n || *n == 0) return 0;
      events = parser.feed(std::string_view(buf, *n));
    }
    for (auto& ev : events) {
      if (auto* paste = std::get_if<custom_terminal::input::Paste>(&ev)) {
        dovek_chat::app::composer::helpers::paste_into_composer(d.composer, paste->text);
        // There is no sync here, so pasted text opens no popup until a later key syncs.
        d.popups.close_all();
        d.status = "pasted";
        continue;
      }
      auto* key = std::get_if<Key>(&ev);
      if (!key) continue;
      if (key->code == KeyCode::Char && key->ch == U'o' && key->modifiers == mods::kCtrl) {
        edit_externally(d, term);
        continue;
      }
      // A key the popup uses must not reach the composer: Enter on a mention picks the file
      // instead of sending the draft.
      if (d.popup_key(*key)) {
        d.sync();
        continue;
      }
      auto action = d.composer.handle_key(*key);
      if (std::holds_alternative<composer::action::EndOfInput>(action)) return 0;
      // An interrupt quits only when `discard_input` returns false; otherwise the run goes on.
      if (std::holds_alternative<composer::action::Interrupt>(action) && !d.composer.discard_input()) return 0;
      if (auto* submit = std::get_if<composer::action::Submit>(&action)) {
        const auto& s = submit->submission;
        if (auto r = history_file::append(history, s.text); !r) d.status = "history: " + r.error().message();
        else
          d.status =
              "sent: " + s.text + (s.attachments.empty() ? "" : " +" + std::to_string(s.attachments.size()) + " image");
      }
      d.sync();
    }
    // One frame covers the whole batch of events; an idle timeout draws nothing.
    if (!events.empty() && !dovek_tui::app::viewport::draw(term, d)) return 1;
  }
}

}  // namespace

}  // namespace dovek_chat::composer_driver

int main(int argc, char** argv) {
  if (argc < 2) {
    std::fprintf(stderr, "usage: composer_driver HISTORY_FILE\n");
    return 2;
  }
  return dovek_chat::composer_driver::run(argv[1]);
}
