// One frame of the App: the interface state gathered for the viewport renderer.

#include <algorithm>
#include <optional>
#include <utility>

#include "dovek-chat/app/app.h"
#include "dovek-chat/app/drawing/render_viewport.h"
#include "dovek-chat/app/turn/live_activity.h"
#include "dovek-chat/session/session.h"
#include "dovek-tui/composer/composer_rows.h"
#include "dovek-tui/custom_terminal/insert_history.h"

namespace dovek_chat::app::drawing {

namespace buf = dovek_tui::custom_terminal::buffer;

namespace {

// What a side conversation's footer says of the main one.
render::MainState main_state(const dovek_chat::session::ServerSession* main) {
  // With no main session the answer is Unavailable. The tests that follow run in order of urgency
  // on one snapshot, so a main turn that is running and also waits for an approval reports
  // NeedsApproval, not Running.
  if (!main) return render::MainState::Unavailable;
  const auto a = main->activity_now();
  if (!a.approvals.empty()) return render::MainState::NeedsApproval;
  if (!a.questions.empty()) return render::MainState::NeedsInput;
  return a.turn_running ? render::MainState::Running : render::MainState::Idle;
}

// Adapts the overlay to the renderer's pane interface. It keeps a reference, so the overlay in the
// interface state has to outlive the pane; both are used within one frame.
struct ApprovalPane final : render::PaneView {
  const dovek_tui::approval::overlay::ApprovalOverlay& o;
  explicit ApprovalPane(const dovek_tui::approval::overlay::ApprovalOverlay& o) : o(o) {}
  uint16_t height(uint16_t) const override { return o.height(); }
  void render(buf::Buffer& b, const buf::Rect& r) const override { o.render(r, b); }
};

struct PlanPane final : render::PaneView {
  const dovek_tui::plan_decision::overlay::PlanDecisionOverlay& o;
  explicit PlanPane(const dovek_tui::plan_decision::overlay::PlanDecisionOverlay& o) : o(o) {}
  uint16_t height(uint16_t) const override {
    // Content lines plus options plus 4, capped at 20 rows: 6 lines and 3 options give 13, 30
    // lines give 20. The minimum is taken in size_t, before the cast, so a long plan cannot wrap
    // to a small height.
    return static_cast<uint16_t>(std::min<size_t>(o.lines().size() + o.options().items.size() + 4, 20));
  }
  void render(buf::Buffer& b, const buf::Rect& r) const override { o.render(r, b); }
};

struct DialogPane final : render::PaneView {
  const dialogs::ActivePicker& d;
  // Held by value, unlike the dialog: the caller passes a temporary, which a reference would
  // outlive.
  dovek_tui::status_line::StatusLineState state;
  DialogPane(const dialogs::ActivePicker& d, dovek_tui::status_line::StatusLineState s) : d(d), state(std::move(s)) {}
  uint16_t height(uint16_t width) const override { return dialogs::dialog_height(d, width); }
  void render(buf::Buffer& b, const buf::Rect& r) const override { dialogs::render_overlay(d, r, b, state); }
};

struct UserInputPane final : render::PaneView {
  const dovek_tui::request_user_input::RequestUserInputOverlay& o;
  explicit UserInputPane(const dovek_tui::request_user_input::RequestUserInputOverlay& o) : o(o) {}
  uint16_t height(uint16_t) const override { return o.height(); }
  void render(buf::Buffer& b, const buf::Rect& r) const override { o.render(r, b); }
};

struct SlashPopupPane final : render::PopupView {
  const dovek_tui::slash::popup::SlashPopup& view;
  // The entries are gathered once, when the frame is built, so the count given for the layout and
  // the rows drawn come from the same list.
  std::vector<dovek_tui::slash::prompt::SlashPopupEntry> shown;
  SlashPopupPane(const dovek_tui::slash::popup::SlashPopup& v, std::vector<dovek_tui::slash::prompt::SlashPopupEntry> e)
      : view(v), shown(std::move(e)) {}
  size_t entries() const override { return shown.size(); }
  void render(buf::Buffer& b, const buf::Rect& r) const override { view.render(r, b, shown); }
};

struct MentionPopupPane final : render::PopupView {
  const mention::popup::MentionPopup& view;
  explicit MentionPopupPane(const mention::popup::MentionPopup& v) : view(v) {}
  size_t entries() const override { return view.match_count(); }
  void render(buf::Buffer& b, const buf::Rect& r) const override { view.render(r, b); }
};

}  // namespace

}  // namespace dovek_chat::app::drawing

namespace dovek_chat::app {

namespace buf = dovek_tui::custom_terminal::buffer;

// Lives for one call of App::draw or App::target_height. The parts it makes point at the panes
// below and capture `this`, so a frame must stay where it was built until rendering is over.
struct App::Frame final : dovek_tui::app::viewport::FrameSource {
  App& app;
  // What is drawn: the interface state, read only.
  const ui::InterfaceState& state;
  // Set by App::draw; a frame built just to measure has none, hence the null test in parts().
  const Terminal* terminal = nullptr;  // for the screen's height
  std::optional<drawing::ApprovalPane> approval;
  std::optional<drawing::PlanPane> plan;
  std::optional<drawing::DialogPane> picker;
  std::optional<drawing::UserInputPane> user_input;
  std::optional<drawing::SlashPopupPane> slash_popup;
  std::optional<drawing::MentionPopupPane> mention_popup;
  std::optional<std::pair<uint16_t, drawing::render::ViewportParts>> made;
  explicit Frame(App& a) : app(a), state(a.state()) {
    if (state.input_area.popups().slash_popup)
      slash_popup.emplace(
          state.input_area.popups().slash_popup->view,
          state.input_area.popups().slash_entries(state.input_area.composer(), state.input_area.skill_list()));
    if (state.input_area.popups().mention_popup) mention_popup.emplace(*state.input_area.popups().mention_popup);
    if (state.live.approval()) approval.emplace(state.live.approval()->overlay);
    if (state.overlays.plan_decision()) plan.emplace(*state.overlays.plan_decision());
    // The status line's state is gathered just for its own picker, which previews it; other
    // dialogs get a default one.
    if (state.overlays.dialog())
      picker.emplace(*state.overlays.dialog(),
                     std::holds_alternative<dialogs::status_line_picker::StatusLinePicker>(*state.overlays.dialog())
                         ? app.status_line_state()
                         : dovek_tui::status_line::StatusLineState{});
    if (state.live.request_user_input()) user_input.emplace(state.live.request_user_input()->overlay);
  }

  // Gathers what the renderer needs at one width. The result is no free-standing copy: it holds
  // pointers to the panes and callbacks that read the interface state later, during rendering.
  drawing::render::ViewportParts parts(uint16_t width) {
    drawing::render::ViewportParts p;
    p.live_lines =
        turn::live_activity_lines(state.conversation.tail(), width, state.live.working_indicator().elapsed());
    composer::queue::QueueView qv{.steering = nullptr,
                                  .queue = &state.input_area.queue(),
                                  .indicator_running = state.live.working_indicator().running(),
                                  .tools_waiting = state.live.tools_waiting(),
                                  .skills = &state.input_area.skills()};
    // Declared outside the `if` because the queue view keeps its address until queue_lines has
    // run. Without steering the pointer still leads to an empty optional, not to null.
    std::optional<composer::queue::PendingSteer> steer;
    if (state.live.steering())
      steer = composer::queue::PendingSteer{state.live.steering()->submission.text,
                                            state.live.steering()->restore_into_composer};
    qv.steering = &steer;
    p.queue_lines = composer::queue::queue_lines(qv, width);
    // Four columns are kept from the text: width 80 leaves 76. At 4 or less the result is 1, since
    // the subtraction would otherwise give zero or a negative number that the cast turns into a
    // huge width.
    const uint16_t text_w = width > 4 ? static_cast<uint16_t>(width - 4) : 1;
    auto rows = state.input_area.composer().wrapped_lines(text_w);
    // An empty composer still takes one row, and 12 wrapped rows ask for 8; the remainder is
    // reached by scrolling.
    p.composer_desired_height = static_cast<uint16_t>(std::clamp<size_t>(rows.size(), 1, 8));
    if (approval) p.approval = &*approval;
    if (plan) p.plan_decision = &*plan;
    if (picker) p.dialog = &*picker;
    if (user_input) p.user_input = &*user_input;
    if (slash_popup) p.slash_popup = &*slash_popup;
    if (mention_popup) p.mention_popup = &*mention_popup;
    // The callback stays empty while the indicator is not running.
    if (state.live.working_indicator().running())
      p.working_indicator = [this](buf::Buffer& b, const buf::Rect& r) { state.live.working_indicator().render(r, b); };
    if (const auto* label = state.background.newest_label()) p.keyed_status = *label;
    if (state.voice.call()) {
      const auto& strip = state.voice.call()->strip;
      // A phase above 0 is live and exactly 1 is listening, so phase 2 shows a live call that is
      // not listening.
      p.voice = drawing::render::VoiceStripView{.live = strip.phase > 0,
                                                .muted = state.voice.call()->muted,
                                                .speaking = strip.speaking,
                                                .listening = strip.phase == 1,
                                                .mic_meter = dovek_tui::voice::level_meter(strip.input_levels),
                                                .assistant_meter = dovek_tui::voice::level_meter(strip.output_levels)};
    }
    // An unchecked cast: the number kept by the hints must match the numbering of FooterHint.
    p.footer_hint = static_cast<drawing::render::FooterHint>(state.hints.shown());
    p.background_shells = state.live.background_shells();
    p.root_messages_waiting = state.status.agents().counter;
    // The footer's second row needs room: only on screens of more than 11 rows.
    p.tall_terminal = terminal && terminal->last_screen_size().height > 11;
    p.status_dialog_open =
        state.overlays.dialog() &&
        std::holds_alternative<dialogs::status_line_picker::StatusLinePicker>(*state.overlays.dialog());
    if (state.status.status_line()) {
      // One snapshot is shared by both row callbacks, so the footer's two rows agree; `false` asks
      // for the first row and `true` for the second.
      auto line = std::make_shared<dovek_tui::status_line::StatusLineState>(app.status_line_state());
      auto host = state.status.status_line();
      p.status_items = [line, host](uint16_t w) { return host->row(false, *line, w); };
      p.secondary_items = [line, host](uint16_t w) { return host->row(true, *line, w); };
    }
    p.plan_mode = state.status.plan_mode();
    if (state.switching.is_side()) p.side_conversation = drawing::main_state(state.switching.main_session());
    // Both conditions count: "!ls" alone is shell mode, "!ls" with an attachment is not.
    p.shell_mode =
        state.input_area.composer().buffer().starts_with("!") && state.input_area.composer().attachments().empty();
    // The wrapped rows are views into this buffer, so subtracting its start gives byte offsets: a
    // row that begins at the seventh byte yields 6. Editing the buffer between wrapping and this
    // loop would make the offsets meaningless.
    const std::string& text = state.input_area.composer().buffer();
    for (auto r : rows) p.composer.row_starts.push_back(static_cast<size_t>(r.data() - text.data()));
    if (p.composer.row_starts.empty()) p.composer.row_starts.push_back(0);
    p.composer.cursor_byte = state.input_area.composer().cursor();
    // Must use the width the rows were wrapped at, or the column would belong to a different
    // wrapping.
    p.composer.cursor_column = state.input_area.composer().cursor_display_pos(text_w).second;
    p.agents_hint = app.stage_hint_shown();
    // The follow-up suggestion stands in grey for the empty composer while its keys are live.
    const auto& pending = state.input_area.composer().pending_suggestion();
    // Null unless a suggestion's text has arrived, its token is not cancelled and its keys are
    // live. It points into the interface state, which must not drop the text before the frame is
    // rendered.
    const std::string* ghost = pending && pending->text && !pending->token.is_cancelled() && app.suggestion_keys_live()
                                   ? &*pending->text
                                   : nullptr;
    // Wraps the text again instead of capturing `rows`, and copies the shell flag and the pointer,
    // because the locals of parts() are gone when this runs.
    p.composer.render = [this, text_w, shell = p.shell_mode, ghost](buf::Buffer& b, const buf::Rect& pane,
                                                                    uint16_t scroll) {
      if (ghost) {
        // The suggestion goes in as a single row covering its whole text, and the normal path
        // below is skipped.
        dovek_tui::composer::composer_rows::ComposerRows in{.text = *ghost, .rows = {{0, ghost->size()}}};
        in.suggestion = true;
        dovek_tui::composer::composer_rows::render_composer(b, pane, in);
        return;
      }
      const std::string& t = state.input_area.composer().buffer();
      auto lines = state.input_area.composer().wrapped_lines(text_w);
      dovek_tui::composer::composer_rows::ComposerRows in{.text = t, .rows = {}};
      // Two rows of the pane are not text: height 10 shows 8 rows. Heights of 2 or less show one,
      // which also avoids unsigned wraparound.
      const size_t visible = pane.height > 2 ? pane.height - 2u : 1u;
      // Passes on the visible window only: with 12 lines, scroll 3 and 8 visible, rows 3 to 10
      // counted from zero.
      for (size_t i = scroll; i < lines.size() && i < scroll + visible; ++i) {
        size_t start = static_cast<size_t>(lines[i].data() - t.data());
        in.rows.push_back({start, start + lines[i].size()});
      }
      // A scroll past the last line, or no lines, still leaves one empty row to draw.
      if (in.rows.empty()) in.rows.push_back({0, 0});
      in.scroll_offset = scroll;
      in.row_count = static_cast<uint16_t>(in.rows.size());
      in.placeholder = t.empty();
      in.shell_mode = shell;
      dovek_tui::composer::composer_rows::render_composer(b, pane, in);
    };
    return p;
  }

  // The parts of one width, made once: a draw asks for the height, then renders the same state.
  const drawing::render::ViewportParts& parts_of(uint16_t width) {
    // Asking for another width replaces the stored parts, so a reference returned earlier is then
    // dangling.
    if (!made || made->first != width) made.emplace(width, parts(width));
    return made->second;
  }

  uint16_t target_height(uint16_t width) override {
    const auto& p = parts_of(width);
    // Laid out in the tallest possible area so that the screen's height does not limit the parts;
    // the rows used are then summed in 32 bits, as a 16-bit sum could overflow, and capped at
    // 65535.
    buf::Rect tall{.x = 0, .y = 0, .width = width, .height = 65535};
    auto l = drawing::render::layout_viewport(tall, p);
    uint32_t h = uint32_t{l.top_rows} + l.queue_rows + l.pane_height + l.popup_height + l.footer_rows;
    return static_cast<uint16_t>(std::min<uint32_t>(h, 65535));
  }

  dovek_tui::app::viewport::FrameCursor render(buf::Buffer& frame, const buf::Rect& area) override {
    const auto& p = parts_of(area.width);
    // The scroll position belongs to the App because a new Frame is built for every draw.
    return drawing::render::render_viewport(frame, area, p, app.composer_scroll_);
  }

  void resized(dovek_tui::app::viewport::Size, dovek_tui::app::viewport::Size) override {
    (void)app.send(ui::ev::Resized{app.events_tx});
  }
};

uint16_t App::target_height(uint16_t width) {
  Frame f(*this);
  return f.target_height(width);
}

IoResult App::draw(Terminal& terminal) {
  // The lines a burst held go in with the frame, in its update and with its parts.
  const bool held = send(ui::ev::CommitsReleased{}).taken;
  // Built after the release above, so the frame reads the state as that event left it. The parts
  // themselves are made later, when the viewport first asks for them.
  Frame f(*this);
  f.terminal = &terminal;
  dovek_tui::app::viewport::CommittedTranscript batch;
  // The reply's `write` is dereferenced without a test, relying on the release having been taken.
  if (held) batch.held = std::move(send(ui::ev::HeldLinesTaken{}).write->held);
  auto drawn = dovek_tui::app::viewport::draw(terminal, f, held ? &batch : nullptr);
  if (const auto& status_line = state_.status.status_line()) {
    const auto& settings = state_.status.settings();
    status_line->sync_status_session(settings ? std::optional(settings->selection()) : std::nullopt);
  }
  // The result is returned after the status line has been told the current selection, so that
  // happens even when drawing failed.
  return drawn;
}

}  // namespace dovek_chat::app
