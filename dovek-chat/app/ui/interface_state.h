#pragma once

// The chat's interface state as one value: every part the screen shows and the keys change, held
// together by the App and changed by applying events to it (ui/events.h) on the chat's loop. The
// rooms read it const.

#include <filesystem>
#include <memory>
#include <string>
#include <vector>

#include "dovek-chat/app/app_fwd.h"
#include "dovek-chat/app/background_work.h"
#include "dovek-chat/app/composer/input_area.h"
#include "dovek-chat/app/dialogs/overlays.h"
#include "dovek-chat/app/drawing/conversation_view.h"
#include "dovek-chat/app/drawing/footer_hints.h"
#include "dovek-chat/app/drawing/resize_reflow.h"
#include "dovek-chat/app/drawing/screen.h"
#include "dovek-chat/app/live_turn/live_turn.h"
#include "dovek-chat/app/side/conversation_switch.h"
#include "dovek-chat/app/status_line/session_status.h"
#include "dovek-chat/app/voice_call.h"
#include "dovek-chat/app/watched/watch.h"

namespace dovek_chat::app::ui {

struct InterfaceState {
  struct Init {
    std::vector<std::string> history{};
    std::filesystem::path history_path{};
    std::filesystem::path workspace_root{};
    std::vector<dialogs::EarlierMessage> earlier_messages{};
    std::vector<dovek_tui::slash::SlashSkill> skills{};
    bool animate = true;
    bool side_conversation = false;
    bool plan_mode = false;
  };
  // `reflow_timers` time the repaint after a resize; none for a state that never repaints.
  explicit InterfaceState(Init init, std::unique_ptr<drawing::resize_reflow::Timers> reflow_timers = nullptr)
      : status(std::move(init.workspace_root), init.plan_mode),
        input_area(composer::InputArea::Init{.history = std::move(init.history),
                                             .history_path = std::move(init.history_path),
                                             .skills = std::move(init.skills),
                                             .records_history = !init.side_conversation}),
        conversation(std::move(init.earlier_messages), status.workspace_root()),
        screen(std::move(reflow_timers)),
        live(init.animate),
        switching(init.side_conversation) {}
  InterfaceState(const InterfaceState&) = delete;
  InterfaceState& operator=(const InterfaceState&) = delete;

  // The workspace, the project, the session's settings and mode, its counters and the status line.
  status_line::SessionStatus status;
  // The composer, its popups, the queue of follow-up inputs, the skills and the input history.
  composer::InputArea input_area;
  // The committed transcript, the pager's replacements, the earlier messages and the tail.
  drawing::ConversationView conversation;
  // The focus, the resize repaint, the banner and the restored view.
  drawing::Screen screen;
  // The menu dialog, the plan decision prompt and the transcript pager.
  dialogs::Overlays overlays;
  // Whether a turn runs, its working indicator, reasoning title, proposed plan, steering input,
  // its approval and question prompts, and the tool calls and background shells it waits on.
  turn::LiveTurn live;
  // Turns other clients or agents started, waiting to be shown, and the one shown now.
  watched::Watch watch;
  // Background items still running and a sign-in waiting for the interface to be idle.
  BackgroundWork background;
  // The footer's hint, the agents-stage hint and the armed double Esc.
  drawing::FooterHints hints;
  // The running voice call, and a voice task's answer.
  voice_call::Voice voice;
  // Main or side conversation, and the pending request to switch between them or to leave.
  side::ConversationSwitch switching;
};

}  // namespace dovek_chat::app::ui
