/*
 * Keeps the live state of a running turn in step with its model events, key presses and timer
 * ticks. Model events take the longest path: withdrawn prompts are dropped, the indicator's detail
 * is set, the event is counted, the edit anchor is cleared or kept, and one outcome is returned
 * for the caller to commit. Open prompts sit in optionals together with their reply sender.
 * Answering an open prompt takes it out of its slot before the reply goes out.
 */
#include "dovek-chat/app/live_turn/live_turn.h"

#include "dovek-chat/app/drawing/conversation_view.h"
#include "dovek-chat/app/event.h"
#include "dovek-chat/app/status_line/session_status.h"
#include "dovek-chat/app/voice_call.h"
#include "dovek-protocol/v1/dovek.pb.h"
#include "dovek-tui/plan_cell.h"
#include "dovek-tui/proposed_plan.h"
#include "text/utf8.h"

namespace dovek_chat::app::live_turn {

namespace v1 = dovek_protocol::v1;

namespace {

// A value outside the two named ones still gets a label, so the detail then reads "Compacting
// context (unknown)".
const char* trigger_label(dovek_protocol::v1::CompactionTrigger trigger) {
  using dovek_protocol::v1::CompactionTrigger;
  switch (trigger) {
    case CompactionTrigger::Manual:
      return "manual";
    case CompactionTrigger::Auto:
      return "auto";
    default:
      return "unknown";
  }
}

}  // namespace

// Text arrives in pieces, so the search covers the whole buffer: after "**Rea" there is no title,
// after "ding**" it is "Reading". Once found, the title stays until reset_reasoning, and later
// headings do not replace it.
void LiveTurn::add_reasoning(std::string_view text) {
  reasoning_buffer_ += text;
  if (!reasoning_title_) {
    auto open = reasoning_buffer_.find("**");
    if (open != std::string::npos) {
      // Starting two past the opening marks keeps them from matching as the closing ones. For
      // "**Plan**", open is 0 and close is 6, so the title is the 4 characters from position 2.
      auto close = reasoning_buffer_.find("**", open + 2);
      if (close != std::string::npos) {
        auto title = std::string(
            dovek_text::trim_white_space(std::string_view(reasoning_buffer_).substr(open + 2, close - open - 2)));
        // A heading of nothing but white space leaves the title unset and the indicator's label as
        // it was.
        if (!title.empty()) reasoning_title_ = std::move(title);
      }
    }
  }
  // Checked on each call, not just when the title is found: tool input may have set the label to
  // "Working" since, and the next reasoning text brings the heading back.
  if (reasoning_title_ && *reasoning_title_ != working_indicator_.label())
    working_indicator_.set_label(*reasoning_title_);
}

// Both go together, or the old title would keep the next heading from being looked for. The
// indicator's label is left alone.
void LiveTurn::reset_reasoning() {
  reasoning_buffer_.clear();
  reasoning_title_.reset();
}

void LiveTurn::interrupt_steering(bool restore_into_composer) {
  if (!steering_) return;
  steering_->interrupted = true;
  // The flag is only raised here: a later call with false does not undo an earlier request to
  // restore.
  if (restore_into_composer) steering_->restore_into_composer = true;
}

void LiveTurn::install_approval_overlay(const event::Approval& request, uint16_t width) {
  // Without a request to show, an approval already open stays open and unanswered.
  if (!request.request) return;
  dovek_tui::approval::overlay::ApprovalOverlay overlay(*request.request, width);
  approval_.reset();  // the old request sees its reply dropped
  approval_.emplace(ApprovalPrompt{std::move(overlay), request.reply});
}

void LiveTurn::install_request_user_input(const event::UserInput& request, uint16_t width) {
  // The requester is replied to at once instead of being left waiting. Empty answers differ from
  // the nullopt that question_key sends when the user declines.
  if (request_user_input_ || !request.questions) {
    if (request.reply) (void)request.reply->send(dovek_tui::display::user_input::Answers{});
    return;
  }
  request_user_input_.emplace(UserInputPrompt{
      dovek_tui::request_user_input::RequestUserInputOverlay(*request.questions, width), request.reply});
}

void LiveTurn::close_request_user_input() {
  if (auto prompt = take_request_user_input()) prompt->answer(dovek_tui::display::user_input::Answers{});
}

void LiveTurn::fit_prompts(uint16_t width) {
  // The overlay is made again only when the width differs, so calling this repeatedly at one width
  // costs nothing but the comparison.
  if (approval_ && approval_->overlay.width() != width) approval_->overlay = approval_->overlay.rebuilt(width);
  if (request_user_input_ && request_user_input_->overlay.width() != width)
    request_user_input_->overlay.set_width(width);
}

// False means either that nothing was answered or that another key than Ctrl+C answered, so the
// result does not tell whether the prompt closed.
bool LiveTurn::approval_key(const dovek_tui::custom_terminal::input::Key& key) {
  namespace input = dovek_tui::custom_terminal::input;
  const bool ctrl = (key.modifiers & input::mods::kCtrl) != 0;
  const bool ctrl_c = ctrl && key.code == input::KeyCode::Char && (key.ch == U'c' || key.ch == U'C');
  std::optional<dovek_tui::approval::overlay::Answer> answer;
  if (approval_) {
    // Enter with no options answers nothing; the overlay's own handler would decline.
    if (!(key.code == input::KeyCode::Enter && !ctrl && approval_->overlay.choices().empty()))
      answer = approval_->overlay.handle_key(key);
  } else if (ctrl_c) {
    answer = dovek_tui::approval::overlay::Answer{dovek_tui::approval::overlay::PromptChoice::Decline, true};
  }
  if (!answer) return false;
  if (auto prompt = take_approval()) prompt->answer(answer->choice);
  return ctrl_c;
}

LiveTurn::QuestionKey LiveTurn::question_key(const dovek_tui::custom_terminal::input::Key& key) {
  namespace rui = dovek_tui::request_user_input;
  if (!request_user_input_) return QuestionKey::Open;
  auto out = request_user_input_->overlay.handle_key(key);
  // The key was used inside the overlay, so the prompt stays in its slot and the requester keeps
  // waiting.
  if (std::holds_alternative<rui::Continue>(out)) return QuestionKey::Open;
  // The slot was found filled at the top, so the optional can be dereferenced.
  auto prompt = *take_request_user_input();
  if (auto* s = std::get_if<rui::Submit>(&out)) {
    prompt.answer(std::move(s->answers));
    return QuestionKey::Answered;
  }
  prompt.answer(std::nullopt);
  return std::holds_alternative<rui::Interrupt>(out) ? QuestionKey::Interrupted : QuestionKey::Declined;
}

void LiveTurn::close_withdrawn_approval() {
  // A prompt without a reply sender counts as closed too, so it goes at the next tick or model
  // event.
  if (approval_ && approval_->closed()) approval_.reset();
}

void LiveTurn::close_withdrawn_prompts() {
  close_withdrawn_approval();
  if (request_user_input_ && request_user_input_->closed()) request_user_input_.reset();
}

void LiveTurn::on_streaming_tick() {
  // Runs before the timeout check so that a question whose requester has gone is dropped, not
  // answered automatically.
  close_withdrawn_prompts();
  // Unanswered in its window, the request answers itself; a requester gone meanwhile drops it.
  if (request_user_input_ &&
      request_user_input_->overlay.auto_resolve_due(dovek_tui::request_user_input::MonoClock::now())) {
    // Moving out of an optional leaves it engaged, so the reset is needed to really close the
    // prompt.
    auto prompt = std::move(*request_user_input_);
    request_user_input_.reset();
    prompt.answer(dovek_tui::display::user_input::Answers::auto_resolved(prompt.overlay.questions()));
  }
}

// Two switches look at the same kind: the first touches only the indicator, the second picks the
// outcome. Kinds with no case in the second return empty TailUnits.
RouteOutcome LiveTurn::route_model_event(const v1::TurnEvent& event, status_line::SessionStatus& status,
                                         drawing::ConversationView& conversation, voice_call::Voice& voice) {
  close_withdrawn_prompts();
  using E = v1::TurnEvent;
  const auto kind = event.kind.number();

  // The working indicator's detail.
  switch (kind) {
    case E::kToolInputProgress: {
      const auto& p = *event.tool_input_progress();
      if (working_indicator().label() != "Working") working_indicator().set_label("Working");
      if (p.call_id.empty()) {
        working_indicator().set_details(std::nullopt);
        break;
      }
      const bool edit = p.name == "write_file" || p.name == "apply_patch";
      std::string d = edit ? "Preparing edit" : "Preparing tool call";
      // Rounds up to whole kilobytes: 0 bytes give 0, 1 and 1024 give 1, 1025 gives 2.
      d += " · " + std::to_string((p.input_bytes + 1023) / 1024) + " KB received";
      if (!p.preview.empty()) d += " · " + p.preview;
      working_indicator().set_details(std::move(d));
      break;
    }
    case E::kCompactionStarted:
      working_indicator().set_details(std::string("Compacting context (") +
                                      trigger_label(event.compaction_started()->trigger) + ")");
      break;
    case E::kStreamRetry:
      working_indicator().set_details("Reconnecting... " + std::to_string(event.stream_retry()->retry) + "/" +
                                      std::to_string(event.stream_retry()->max_retries));
      break;
    case E::kToolCallStart:
    case E::kToolCallEnd:
    case E::kCompactionFinished:
      working_indicator().set_details(std::nullopt);
      break;
    default: {
      // Another event after a retry means the stream delivers again, so the reconnect detail goes.
      // Other details stay. The prefix must match the text built for kStreamRetry.
      const auto& d = working_indicator().detail();
      if (d && d->starts_with("Reconnecting... ")) working_indicator().set_details(std::nullopt);
    }
  }
  status.count(event);

  // These four kinds leave the edit anchor in place; any other event clears it, even one that
  // commits no lines.
  const bool keeps_anchor = kind == E::kCompactionStarted || kind == E::kSessionUsage ||
                            kind == E::kCompactionFinished || kind == E::kStreamRetry;
  if (!keeps_anchor) conversation.set_edit_anchor(std::nullopt);

  switch (kind) {
    case E::kAssistantText:
    case E::kCanvasReference:
      // A voice answer gathers its text over many events, and an event without assistant text adds
      // nothing.
      if (auto* answer = voice.answer()) answer->text += dovek_tui::tail::assistant_text(event).value_or("");
      return route::TailUnits{conversation.tail().feed(event)};
    case E::kBrowserCredentialFill:
    case E::kToolCallChunk:
      return route::TailUnits{conversation.tail().feed(event)};
    case E::kReasoningText: {
      add_reasoning(event.reasoning_text()->text);
      return route::ReasoningTitle{};
    }
    case E::kReasoningDone:
      reset_reasoning();
      return route::ReasoningReset{};
    case E::kEffectiveSpeed:
      if (event.effective_speed()->show_notice)
        return route::Notice{Line::raw("(Fast requested; gateway served Standard for this turn.)")};
      return route::TailUnits{};
    case E::kPlanUpdate: {
      const auto& plan = *event.plan_update();
      std::string details;
      // With several steps in progress the last one wins; with none the details stay empty.
      for (const auto& step : plan.plan)
        if (step.status == dovek_protocol::v1::PlanStepStatus::InProgress) details = step.step;  // the step in progress
      return route::PlanProgress{dovek_tui::plan_cell::updated_plan_lines(plan), std::move(details)};
    }
    case E::kProposedPlan: {
      const std::string& plan = event.proposed_plan()->plan;
      propose_plan(plan);
      // The cell a resumed session shows for the same plan.
      return route::PlanLines{dovek_tui::app::proposed_plan_lines(plan)};
    }
    case E::kCompactionStarted:
      return route::Nothing{};
    case E::kCompactionFinished:
      return route::CompactionDone{static_cast<uint8_t>(event.compaction_finished()->trigger)};
    case E::kToolCallStart:
      // What the model said before a tool call leads up to the answer; it is not the answer.
      if (auto* answer = voice.answer()) answer->text.clear();
      tool_started();
      return route::TailUnits{conversation.tail().feed(event)};
    case E::kToolCallEnd:
      tool_finished();
      return route::TailUnits{conversation.tail().feed(event)};
    default:
      return route::TailUnits{};
  }
}

}  // namespace dovek_chat::app::live_turn
