#pragma once

// The running turn as the chat shows it live: whether a turn runs, the working indicator, the
// reasoning heading that names it, the plan it proposed, the steering input sent into it, the
// approval and question prompts it asked, and the tool calls and background shells it waits on.
// Prompts close here when answered, withdrawn, or when their requester went away. The turn's model
// events are routed here.

#include <cstddef>
#include <cstdint>
#include <memory>
#include <optional>
#include <string>
#include <string_view>
#include <utility>
#include <variant>
#include <vector>

#include "async/reply.h"
#include "dovek-chat/app/app_fwd.h"
#include "dovek-chat/app/working_indicator/working_indicator.h"
#include "dovek-tui/approval/overlay.h"
#include "dovek-tui/composer/composer.h"
#include "dovek-tui/custom_terminal/buffer.h"
#include "dovek-tui/custom_terminal/input.h"
#include "dovek-tui/request_user_input.h"
#include "dovek-tui/tail.h"

namespace dovek_chat::app::event {
struct Approval;
struct UserInput;
}  // namespace dovek_chat::app::event
namespace dovek_protocol::v1 {
struct TurnEvent;
}

namespace dovek_chat::app::status_line {
class SessionStatus;
}
namespace dovek_chat::app::drawing {
class ConversationView;
}
namespace dovek_chat::app::voice_call {
class Voice;
}

namespace dovek_chat::app::live_turn {

// What routing one model event asks of the caller.
namespace route {
struct PlanLines {
  std::vector<Line> lines;
};
struct ReasoningTitle {};
struct ReasoningReset {};
struct TailUnits {
  std::vector<dovek_tui::commit::TailUnit> units;
};
struct PlanProgress {
  std::vector<Line> lines;
  std::string details;
};
struct Notice {
  Line line;
};
struct Nothing {};
struct CompactionDone {
  uint8_t trigger = 0;
};
}  // namespace route
using RouteOutcome = std::variant<route::PlanLines, route::ReasoningTitle, route::ReasoningReset, route::TailUnits,
                                  route::PlanProgress, route::Notice, route::Nothing, route::CompactionDone>;

// The open approval prompt and where its answer goes.
struct ApprovalPrompt {
  dovek_tui::approval::overlay::ApprovalOverlay overlay;
  std::shared_ptr<dovek_async::ReplySender<dovek_tui::approval::overlay::PromptChoice>> reply;
  // The request was withdrawn or answered elsewhere.
  bool closed() const { return !reply || reply->is_closed(); }
  void answer(dovek_tui::approval::overlay::PromptChoice choice) {
    if (reply) (void)reply->send(choice);
  }
};

// The open request-user-input overlay and where its answers go.
struct UserInputPrompt {
  dovek_tui::request_user_input::RequestUserInputOverlay overlay;
  std::shared_ptr<dovek_async::ReplySender<std::optional<dovek_tui::display::user_input::Answers>>> reply;
  bool closed() const { return !reply || reply->is_closed(); }
  void answer(std::optional<dovek_tui::display::user_input::Answers> answers) {
    if (reply) (void)reply->send(std::move(answers));
  }
};

// The steering input sent into the running turn, not yet confirmed by the server.
struct SteeringInput {
  std::string id;
  dovek_tui::composer::Submission submission{};
  std::optional<size_t> recorded_message{};  // its entry in `earlier_messages`
  bool interrupted = false;
  bool restore_into_composer = false;
  bool pause_queue = false;
  // The lines that echo it, made when it was sent and committed once the server took it.
  std::vector<dovek_tui::custom_terminal::buffer::Line> echo{};
};

class LiveTurn {
 public:
  explicit LiveTurn(bool animate) : working_indicator_(animate) {}

  bool turn_running() const { return turn_running_; }
  void set_turn_running(bool running) { turn_running_ = running; }
  // The turn runs from now: no tool call waited on yet, its working indicator started.
  void begin(dovek_async::Executor ex, event::AppEventSender events) {
    turn_running_ = true;
    tools_waiting_ = 0;
    working_indicator_.start(std::move(ex), std::move(events));
  }

  working_indicator::WorkingIndicator& working_indicator() { return working_indicator_; }
  const working_indicator::WorkingIndicator& working_indicator() const { return working_indicator_; }

  // The turn's reasoning text so far, and the first bold heading found in it.
  const std::string& reasoning_buffer() const { return reasoning_buffer_; }
  const std::optional<std::string>& reasoning_title() const { return reasoning_title_; }
  // More reasoning: the heading, once complete, names the working indicator.
  void add_reasoning(std::string_view text);
  void reset_reasoning();

  // The last plan the turn proposed.
  const std::optional<std::string>& proposed_plan() const { return proposed_plan_; }
  void propose_plan(std::string plan) { proposed_plan_ = std::move(plan); }
  std::optional<std::string> take_proposed_plan() { return std::exchange(proposed_plan_, std::nullopt); }

  const SteeringInput* steering() const { return steering_ ? &*steering_ : nullptr; }
  void start_steering(SteeringInput input) { steering_ = std::move(input); }
  std::optional<SteeringInput> take_steering() { return std::exchange(steering_, std::nullopt); }
  // The turn the steering input went into was interrupted; with `restore_into_composer`, a turn
  // that ends without taking it gives it back to the composer.
  void interrupt_steering(bool restore_into_composer = false);

  // The approval prompt; a new request replaces the open one, whose requester sees its reply dropped.
  ApprovalPrompt* approval() { return approval_ ? &*approval_ : nullptr; }
  const ApprovalPrompt* approval() const { return approval_ ? &*approval_ : nullptr; }
  void install_approval_overlay(const event::Approval& request, uint16_t width);
  std::optional<ApprovalPrompt> take_approval() { return std::exchange(approval_, std::nullopt); }
  void close_approval() { approval_.reset(); }

  // The question prompt; a second request while one is shown is answered empty at once.
  UserInputPrompt* request_user_input() { return request_user_input_ ? &*request_user_input_ : nullptr; }
  const UserInputPrompt* request_user_input() const { return request_user_input_ ? &*request_user_input_ : nullptr; }
  void install_request_user_input(const event::UserInput& request, uint16_t width);
  // Shows `prompt` in place of the open one, which goes unanswered.
  void open_request_user_input(UserInputPrompt prompt) { request_user_input_ = std::move(prompt); }
  std::optional<UserInputPrompt> take_request_user_input() { return std::exchange(request_user_input_, std::nullopt); }
  // Closes the question prompt with empty answers.
  void close_request_user_input();
  // The prompts laid out for `width`: an approval made for another width is made again with its
  // option kept, and the question prompt wraps its text anew.
  void fit_prompts(uint16_t width);

  // A key for the open approval prompt: it moves between the options, scrolls the asked text or
  // answers. Ctrl+C declines even with no prompt open; true when it did, for the caller to stop
  // the turn.
  bool approval_key(const dovek_tui::custom_terminal::input::Key& key);
  // A key for the open question prompt: answers go back, Esc declines and Ctrl+C declines for the
  // caller to stop the turn too.
  enum class QuestionKey : uint8_t { Open, Answered, Declined, Interrupted };
  QuestionKey question_key(const dovek_tui::custom_terminal::input::Key& key);

  // Prompts whose requester went away close.
  void close_withdrawn_prompts();
  void close_withdrawn_approval();
  // The timer's share: prompts whose requester went away close, and a question unanswered in its
  // window answers itself.
  void on_streaming_tick();

  // The turn's tool calls without a result yet.
  size_t tools_waiting() const { return tools_waiting_; }
  void tool_started() { ++tools_waiting_; }
  void tool_finished() {
    if (tools_waiting_ > 0) --tools_waiting_;
  }
  void clear_tools_waiting() { tools_waiting_ = 0; }

  // One of the turn's model events: the working indicator's detail, the session's counters, the
  // edit anchor, the tail and a voice task's answer follow it; what it commits is the caller's.
  RouteOutcome route_model_event(const dovek_protocol::v1::TurnEvent& event, status_line::SessionStatus& status,
                                 drawing::ConversationView& conversation, voice_call::Voice& voice);
  // The session's background shells while a turn runs, counted once a second.
  size_t background_shells() const { return background_shells_; }
  void set_background_shells(size_t count) { background_shells_ = count; }

 private:
  bool turn_running_ = false;
  working_indicator::WorkingIndicator working_indicator_;
  std::string reasoning_buffer_;
  std::optional<std::string> reasoning_title_;
  std::optional<std::string> proposed_plan_;
  std::optional<SteeringInput> steering_;
  std::optional<ApprovalPrompt> approval_;
  std::optional<UserInputPrompt> request_user_input_;
  size_t tools_waiting_ = 0;
  size_t background_shells_ = 0;
};

}  // namespace dovek_chat::app::live_turn

// The turn room's names for the running turn, which its hosts and their callers use.
namespace dovek_chat::app::turn {
using live_turn::ApprovalPrompt;
using live_turn::LiveTurn;
using live_turn::RouteOutcome;
using live_turn::SteeringInput;
using live_turn::UserInputPrompt;
namespace route = live_turn::route;
}  // namespace dovek_chat::app::turn
