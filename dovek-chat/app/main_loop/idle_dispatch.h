#pragma once

// While no turn runs, every user action is carried out to its end here: prompts are sent and
// their turns hosted, slash commands routed, dialog outcomes applied, and the screen cleared.

#include <optional>
#include <string>
#include <variant>

#include "async/fwd.h"
#include "dovek-chat/app/app.h"
#include "dovek-chat/app/main_loop/context.h"
#include "dovek-chat/app/turn/turn_host.h"

namespace dovek_chat::app::main_loop::idle_dispatch {

// What the hosts are handed for one dispatch: the command table's context, its interface the
// dispatch's parts one at a time.
class Hosts {
 public:
  explicit Hosts(Context& ctx);
  commands::Context& context() { return context_; }

 private:
  class Pieces final : public commands::Interface {
   public:
    explicit Pieces(Context& ctx) : ctx_(ctx), changes_(ctx.parts.around()) {}
    const ui::InterfaceState& state() override;
    ui::Sender& sender() override;
    dialogs::Changes& overlay_changes() override { return changes_; }
    InterfaceLoop& loop() override;
    composer::terminal_input::TerminalInput& terminal_input() override;
    const composer::InputArea& input_area() override;
    const turn::LiveTurn& live_turn() override;
    const drawing::ConversationView& conversation() override;
    const status_line::SessionStatus& status() override;
    const std::filesystem::path& workspace_root() override;
    const side::ConversationSwitch& switching() override;
    const watched::Watch& watch() override;
    void set_composer_text(std::string text) override;
    void request_side(side::SideRequest request) override;
    void open_skills_picker(std::vector<skills::skill_catalogue::SkillEntry> catalogue) override;
    turn::TurnHost& turn() override;

   private:
    Context& ctx_;
    ui::OverlayChanges changes_;
  };
  Pieces interface_;
  commands::Context context_;
};

[[nodiscard]] dovek_async::Async<Outcome> dispatch_idle_step(IdleOutcome action, Context& ctx);

// Carries out what a dialog chose.
[[nodiscard]] dovek_async::Async<Outcome> dispatch_outcome(dialogs::DialogAction action, Context& ctx);

// Echoes a submitted message into the transcript, records it in the input history, anchors it
// for going back, and sends it as a turn that is hosted to its end.
[[nodiscard]] dovek_async::Async<Outcome> submit(dovek_tui::composer::Submission submission, Context& ctx);

}  // namespace dovek_chat::app::main_loop::idle_dispatch
