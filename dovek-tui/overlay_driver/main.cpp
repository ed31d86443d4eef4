// Shows one dialog or overlay full screen and writes what it answers to a file, for the tests that
// run it in tmux: overlay_driver <scene> <answer file>. Scenes: approval-command,
// approval-origin, question, plan, resume, trust, trust-once, trust-unsaved (the first save
// fails), pager.

#include <fcntl.h>
#include <poll.h>
#include <unistd.h>

#include <cstdio>
#include <functional>
#include <memory>
#include <string>

#include "dovek-tui/alt_screen.h"
#include "dovek-tui/approval/overlay.h"
#include "dovek-tui/custom_terminal/input.h"
#include "dovek-tui/pager.h"
#include "dovek-tui/plan_decision/overlay.h"
#include "dovek-tui/request_user_input.h"
#include "dovek-tui/resume_picker.h"
#include "dovek-tui/terminal.h"
#include "dovek-tui/viewport.h"
#include "dovek-tui/workspace_trust.h"
#include "fs/file.h"

namespace dovek_tui::overlay_driver {

namespace {

using namespace dovek_tui;
namespace input = custom_terminal::input;
namespace v1 = dovek_protocol::v1;
using custom_terminal::buffer::Buffer;
using custom_terminal::buffer::Line;
using custom_terminal::buffer::Rect;

// A scene: draws itself and takes keys; a key that ends it returns the answer.
struct Scene {
  // Both functions capture the same shared_ptr to the scene's state, so what a key changes is seen
  // by the next draw, and copies of a Scene still share it.
  std::function<void(Buffer&, const Rect&)> render;
  // An empty result keeps the scene open.
  std::function<std::optional<std::string>(const input::Key&)> key;
};

// Adapts a Scene to the viewport's drawing interface. It holds a reference, so the scene must
// outlive the frame.
struct Frame : app::viewport::FrameSource {
  explicit Frame(Scene& scene) : scene(scene) {}
  Scene& scene;
  uint16_t height = 1;
  // Ignores the width it is given: run sets height to the terminal's, so each scene gets the whole
  // height and places itself within it.
  uint16_t target_height(uint16_t) override { return height; }
  app::viewport::FrameCursor render(app::viewport::Buffer& frame, const app::viewport::Rect& area) override {
    scene.render(frame, area);
    return app::viewport::FrameCursor{.shown = false, .x = 0, .y = 0, .shape = 0};
  }
};

// Any choice but Accept is written as "Decline"; a cancelled turn adds a suffix, as in "Decline
// cancel-turn".
std::string choice_text(approval::overlay::Answer a) {
  std::string s = a.choice == approval::overlay::PromptChoice::Accept ? "Accept" : "Decline";
  if (a.cancel_turn) s += " cancel-turn";
  return s;
}

Scene approval_scene(v1::ApprovalRequest request, uint16_t width) {
  // The overlay gets its width here, leaving one column free on each side: 80 columns give 78,
  // drawn from x + 1. Below 2 the width becomes 0 instead of wrapping to a huge uint16_t.
  auto o = std::make_shared<approval::overlay::ApprovalOverlay>(std::move(request),
                                                                static_cast<uint16_t>(width >= 2 ? width - 2 : 0));
  return Scene{.render =
                   [o](Buffer& b, const Rect& area) {
                     // Sits on the bottom edge. An overlay of 10 rows in an area of 24 starts 14
                     // rows down; capping the height at the area's keeps the top from going above
                     // it.
                     const auto h = std::min(o->height(), area.height);
                     o->render(Rect{.x = static_cast<uint16_t>(area.x + 1),
                                    .y = static_cast<uint16_t>(area.bottom() - h),
                                    .width = o->width(),
                                    .height = h},
                               b);
                   },
               .key = [o](const input::Key& k) -> std::optional<std::string> {
                 // No answer yet means that the key only changed the overlay or did nothing, so
                 // the scene goes on.
                 if (auto a = o->handle_key(k)) return choice_text(*a);
                 return std::nullopt;
               }};
}

Scene question_scene(uint16_t width) {
  dovek_tui::display::user_input::Questions q;
  // The two questions differ in is_other and in whether their options have descriptions, so one
  // run goes through both forms.
  v1::UserInputQuestion first{.id = "lang",
                              .header = "Language",
                              .question = "Which language should the tool use?",
                              .is_other = true,
                              .options = {}};
  first.options = {{.label = "Rust", .description = "Fast and safe"}, {.label = "Go", .description = "Simple"}};
  v1::UserInputQuestion second{
      .id = "tests", .header = "Tests", .question = "Write tests first?", .is_other = false, .options = {}};
  second.options = {{.label = "Yes", .description = ""}, {.label = "No", .description = ""}};
  q.questions = {first, second};
  auto o =
      std::make_shared<request_user_input::RequestUserInputOverlay>(std::move(q), static_cast<uint16_t>(width - 2));
  return Scene{
      .render =
          [o](Buffer& b, const Rect& area) {
            const auto h = std::min(o->height(), area.height);
            o->render(
                Rect{.x = area.x, .y = static_cast<uint16_t>(area.bottom() - h), .width = area.width, .height = h}, b);
          },
      .key = [o](const input::Key& k) -> std::optional<std::string> {
        auto out = o->handle_key(k);
        if (auto* s = std::get_if<request_user_input::Submit>(&out)) {
          std::string text;
          // Writes one line per question, each value in brackets: the id "lang" with the value
          // "Rust" becomes "lang: [Rust]". A question without values leaves just "lang:".
          for (const auto& [id, a] : s->answers.answers) {
            // The text is non-empty after the first question, as the colon is added in any case,
            // so line breaks fall only between questions.
            if (!text.empty()) text += "\n";
            text += id + ":";
            for (const auto& v : a.answers) text += " [" + v + "]";
          }
          return text;
        }
        if (std::holds_alternative<request_user_input::Cancel>(out)) return "cancel";
        if (std::holds_alternative<request_user_input::Interrupt>(out)) return "interrupt";
        // The remaining outcomes leave the questions open.
        return std::nullopt;
      }};
}

Scene plan_scene() {
  auto o = std::make_shared<plan_decision::overlay::PlanDecisionOverlay>("1. Split the parser.\n2. Add tests.");
  return Scene{
      .render =
          [o](Buffer& b, const Rect& area) {
            // Asks for nine rows at the bottom, fewer when the area is lower.
            const uint16_t h = std::min<uint16_t>(9, area.height);
            o->render(
                Rect{.x = area.x, .y = static_cast<uint16_t>(area.bottom() - h), .width = area.width, .height = h}, b);
          },
      .key = [o](const input::Key& k) -> std::optional<std::string> {
        auto out = o->handle_key(k);
        using Kind = plan_decision::overlay::KeyOutcome::Kind;
        if (out.kind == Kind::Close) return "closed";
        // The first line of the answer carries the decision's number and the rest is the body.
        // Taking the body moves from the overlay, which is fine only because run ends at the first
        // answer and doesn't draw again.
        if (out.kind == Kind::Decide)
          return "decision " + std::to_string(out.decision) + "\n" + std::move(*o).into_body();
        return std::nullopt;
      }};
}

// Session i ran in /work/a, or /work/b for every third; every tenth has no title.
std::vector<resume_picker::Entry> fixture_sessions(size_t n, resume_picker::Clock::time_point now) {
  std::vector<resume_picker::Entry> out;
  const char* words[] = {"parser", "render", "network", "build", "docs"};
  for (size_t i = 0; i < n; ++i) {
    char id[64];
    // The multiplication varies the leading digits, while the last group is i in decimal, which
    // keeps the ids distinct. The result is 36 characters, well within the buffer.
    std::snprintf(id, sizeof id, "%08zx-0000-4000-8000-%012zu", (i * 2654435761u) % 0xffffffffu, i);
    // Each session is ten minutes older than the one before, so index 0 is the newest. Index 7
    // gets the title "fix network 7".
    out.push_back(resume_picker::Entry{
        .id = id,
        .cwd = i % 3 == 0 ? "/work/b" : "/work/a",
        .title = i % 10 == 0 ? std::nullopt
                             : std::optional<std::string>("fix " + std::string(words[i % 5]) + " " + std::to_string(i)),
        .updated_at = now - std::chrono::seconds(i * 600)});
  }
  return out;
}

Scene resume_scene() {
  // One `now` serves both the timestamps and the picker, so session 1 is ten minutes old however
  // long the setup takes.
  const auto now = resume_picker::Clock::now();
  // Of the 500 sessions 333 ran in /work/a, the directory the picker is opened with; the other 167
  // ran in /work/b.
  auto p = std::make_shared<resume_picker::PickerState>(
      resume_picker::PickerState::open(fixture_sessions(500, now), std::filesystem::path("/work/a"), now));
  return Scene{.render = [p](Buffer& b, const Rect& area) { p->render(area, b); },
               .key = [p](const input::Key& k) -> std::optional<std::string> {
                 auto out = p->handle_key(k);
                 if (auto* r = std::get_if<resume_picker::Resume>(&out)) return "resume " + r->id;
                 if (std::holds_alternative<resume_picker::Exit>(out)) return "exit";
                 return std::nullopt;
               }};
}

// The trust question as its caller drives it: arrows and digits choose, Enter confirms (a save
// that fails shows its error and asks again), Esc cancels.
Scene trust_scene(bool persist, bool first_save_fails) {
  auto d = std::make_shared<workspace_trust::WorkspaceTrustDialog>("/work/untrusted project", persist);
  // Held by pointer because the key lambda is const and couldn't decrement an int captured by
  // value.
  auto failures = std::make_shared<int>(first_save_fails ? 1 : 0);
  return Scene{.render = [d](Buffer& b, const Rect& area) { d->render(area, b); },
               .key = [d, failures](const input::Key& k) -> std::optional<std::string> {
                 switch (k.code) {
                   // There are two rows, 0 to trust and 1 to exit, so Up and Down set the row
                   // outright and don't wrap around.
                   case input::KeyCode::Up:
                     d->selected = 0;
                     return std::nullopt;
                   case input::KeyCode::Down:
                     d->selected = 1;
                     return std::nullopt;
                   case input::KeyCode::Esc:
                     return "cancel";
                   case input::KeyCode::Enter:
                     // Tested before the failure count, so choosing to exit doesn't use up the
                     // pending failure.
                     if (d->selected == 1) return "exit";
                     // With first_save_fails the first Enter on row 0 takes the count from 1 to 0
                     // and shows the error; the next one gets past this and answers "trust saved".
                     if (*failures > 0) {
                       --*failures;
                       d->set_error("Permission denied (os error 13)");
                       return std::nullopt;
                     }
                     // Nothing is stored here; the answer only tells which kind of trust was
                     // confirmed.
                     return d->persist ? "trust saved" : "trust for this run";
                   case input::KeyCode::Char:
                     // Digits move the selection without confirming it, and other characters
                     // change nothing.
                     if (k.ch == U'1') d->selected = 0;
                     if (k.ch == U'2') d->selected = 1;
                     return std::nullopt;
                   default:
                     return std::nullopt;
                 }
               }};
}

Scene pager_scene() {
  std::vector<Line> lines;
  // Numbered lines let a test read the scroll position off the screen.
  for (int i = 1; i <= 1000; ++i) lines.push_back(Line::raw("output line " + std::to_string(i) + " of the build"));
  auto p = std::make_shared<pager::Pager>(
      std::move(lines), std::vector<pager::UserMessageAnchor>{},
      std::vector<custom_terminal::buffer::Span>{{.text = "q quit  / search", .style = {}}}, "shell output");
  return Scene{.render = [p](Buffer& b, const Rect& area) { p->render(area, b); },
               .key = [p](const input::Key& k) -> std::optional<std::string> {
                 // A true result closes the pager, and the answer records where it was scrolled
                 // to.
                 if (p->handle_key(k)) return "closed at " + std::to_string(p->scroll());
                 return std::nullopt;
               }};
}

// Sets up the terminal, builds the named scene, then loops over input until a key gives an answer.
// Returns 0 once the answer is written or input ends, 1 when the terminal, a draw or the answer
// file fails, and 2 for an unknown scene.
int run(std::string_view name, const char* answer_path) {
  auto session = terminal::TuiSession::init();
  if (!session) {
    std::fprintf(stderr, "%s\n", session.error().message().c_str());
    return 1;
  }
  auto& term = (*session)->terminal();
  auto size = term.size();
  if (!size) return 1;
  v1::ApprovalRequest request;
  if (name == "approval-command") {
    auto& m = request.set_external_command();
    // Holds a raw ESC [2K, the erase-line sequence, so the scene shows what the overlay makes of
    // control bytes in a command.
    m.command = "cargo build --release\x1b[2K && rm -rf target/tmp";
    m.cwd = "/work/proj";
  } else if (name == "approval-origin") {
    auto& m = request.set_browser_origin();
    m.origin = "https://docs.example.com";
    m.server = "browser";
    m.reason = "Read the API reference.";
  }
  Scene scene;
  bool full_screen = true;
  // The comma puts both assignments under the one condition. Scenes that clear full_screen are
  // drawn without the alternate screen.
  if (name.starts_with("approval-")) scene = approval_scene(request, size->width), full_screen = false;
  else if (name == "question") scene = question_scene(size->width), full_screen = false;
  else if (name == "plan") scene = plan_scene(), full_screen = false;
  else if (name == "resume") scene = resume_scene();
  else if (name == "trust") scene = trust_scene(/*persist=*/true, /*first_save_fails=*/false);
  else if (name == "trust-once") scene = trust_scene(/*persist=*/false, /*first_save_fails=*/false);
  else if (name == "trust-unsaved") scene = trust_scene(/*persist=*/true, /*first_save_fails=*/true);
  else if (name == "pager") scene = pager_scene();
  else return 2;
  // Lives until run returns. Being declared after session, it is destroyed first, while the
  // terminal session still exists.
  std::optional<alt_screen::AltScreenGuard> alt;
  if (full_screen) {
    auto guard = alt_screen::AltScreenGuard::enter(STDOUT_FILENO);
    if (!guard) return 1;
    alt.emplace(std::move(*guard));
    // What was remembered of the former screen doesn't hold for the alternate one, so it is
    // dropped before the first draw.
    term.invalidate_previous_buffer();
  }
  Frame frame(scene);
  frame.height = size->height;
  // Draws once before waiting, or the scene would stay invisible until the first key.
  if (!app::viewport::draw(term, frame)) return 1;
  // Kept outside the loop so that a key sequence split between two reads can be completed.
  input::Parser parser;
  char buf[64];
  while (true) {
    pollfd p{.fd = STDIN_FILENO, .events = POLLIN, .revents = 0};
    // The wait is limited so that unfinished input gets settled: a lone ESC byte may be the Esc
    // key or the start of an arrow key, and only silence tells them apart.
    const int ready = ::poll(&p, 1, 50);
    std::vector<input::Event> events;
    // After 50 ms without input, what the parser still holds is taken as it stands. If poll itself
    // fails, there are no events and the loop waits again.
    if (ready == 0 && parser.pending()) {
      events = parser.flush_pending();
    } else if (ready > 0) {
      auto n = dovek_fs::file::read_some(STDIN_FILENO, buf, sizeof buf);
      // A read error or the end of input finishes without an answer, so the answer file isn't
      // touched.
      if (!n || *n == 0) return 0;
      events = parser.feed(std::string_view(buf, *n));
    }
    for (const auto& ev : events) {
      const auto* key = std::get_if<input::Key>(&ev);
      // Events other than keys don't reach the scene, but they still cause the redraw below.
      if (!key) continue;
      // The first answer ends the run; later events of the same batch are dropped.
      if (auto answer = scene.key(*key)) {
        // Opened only once there is an answer, replacing earlier content, and created readable and
        // writable by the owner alone. The added newline makes "cancel" a full line.
        auto out = dovek_fs::file::open(answer_path, O_WRONLY | O_CREAT | O_TRUNC, 0600);
        if (!out || !dovek_fs::file::write_all(out->get(), *answer + "\n")) return 1;
        return 0;
      }
    }
    // Redraws once per batch of events, and not at all when the wait merely timed out.
    if (!events.empty() && !app::viewport::draw(term, frame)) return 1;
  }
}

}  // namespace

}  // namespace dovek_tui::overlay_driver

int main(int argc, char** argv) {
  // The count includes the program's own name, so exactly a scene and an answer path are required.
  if (argc != 3) return 2;
  return dovek_tui::overlay_driver::run(argv[1], argv[2]);
}
