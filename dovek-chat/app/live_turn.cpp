/*
 * Keeps the state of a running turn that the interface shows: the reasoning title on the working
 * indicator, the steering flags, and one slot each for an approval and a question prompt. Requests
 * fill the slots; an answer, a withdrawal or the streaming tick empties them.
 */
#include "dovek-chat/app/live_turn.h"

#include "dovek-chat/app/event.h"
#include "text/utf8.h"

namespace dovek_chat::app {

// Text arrives in pieces, so it is gathered until a full pair of ** is found: `**Plan` then
// `ning**` gives the title `Planning`. Once set, the title stays until reset_reasoning. A blank
// one is not taken.
void LiveTurn::add_reasoning(std::string_view text) {
  reasoning_buffer_ += text;
  if (!reasoning_title_) {
    auto open = reasoning_buffer_.find("**");
    if (open != std::string::npos) {
      auto close = reasoning_buffer_.find("**", open + 2);
      if (close != std::string::npos) {
        auto title = std::string(
            dovek_text::trim_white_space(std::string_view(reasoning_buffer_).substr(open + 2, close - open - 2)));
        if (!title.empty()) reasoning_title_ = std::move(title);
      }
    }
  }
  if (reasoning_title_ && *reasoning_title_ != working_indicator_.label())
    working_indicator_.set_label(*reasoning_title_);
}

void LiveTurn::reset_reasoning() {
  reasoning_buffer_.clear();
  reasoning_title_.reset();
}

// The restore flag is only ever raised here: a later call with false leaves an earlier true
// standing.
void LiveTurn::interrupt_steering(bool restore_into_composer) {
  if (!steering_) return;
  steering_->interrupted = true;
  if (restore_into_composer) steering_->restore_into_composer = true;
}

// A new approval replaces the one shown, while a second question request is turned away.
void LiveTurn::install_approval_overlay(const event::Approval& request, uint16_t width) {
  if (!request.request) return;
  dovek_tui::approval::overlay::ApprovalOverlay overlay(*request.request, width);
  approval_.reset();  // the old request sees its reply dropped
  approval_.emplace(ApprovalPrompt{std::move(overlay), request.reply});
}

void LiveTurn::install_request_user_input(const event::UserInput& request, uint16_t width) {
  if (request_user_input_ || !request.questions) {
    // The requester gets empty answers at once, so it is not left waiting for a prompt that will
    // not be shown.
    if (request.reply) (void)request.reply->send(dovek_tui::display::user_input::Answers{});
    return;
  }
  request_user_input_.emplace(UserInputPrompt{
      dovek_tui::request_user_input::RequestUserInputOverlay(*request.questions, width), request.reply});
}

void LiveTurn::close_request_user_input() {
  if (auto prompt = take_request_user_input()) prompt->answer(dovek_tui::display::user_input::Answers{});
}

void LiveTurn::close_withdrawn_approval() {
  if (approval_ && approval_->closed()) approval_.reset();
}

void LiveTurn::close_withdrawn_prompts() {
  close_withdrawn_approval();
  if (request_user_input_ && request_user_input_->closed()) request_user_input_.reset();
}

// Withdrawn prompts go first, so the time limit is checked just for a request still waited on.
void LiveTurn::on_streaming_tick() {
  close_withdrawn_prompts();
  // Unanswered in its window, the request answers itself; a requester gone meanwhile drops it.
  if (request_user_input_ &&
      request_user_input_->overlay.auto_resolve_due(dovek_tui::request_user_input::MonoClock::now())) {
    // Moved out and the slot emptied before answering, so the slot is already free when the reply
    // goes out.
    auto prompt = std::move(*request_user_input_);
    request_user_input_.reset();
    prompt.answer(dovek_tui::display::user_input::Answers::auto_resolved(prompt.overlay.questions()));
  }
}

}  // namespace dovek_chat::app
