/*
 * Switches a session to another account or model, with the forced efforts kept in one lookup that
 * set_model consults.
 */
#include "dovek-core/session/side_conversations/side_setup.h"

#include "dovek-core/session/chat_session.h"

namespace dovek_core::session::side_setup {

std::optional<ReasoningEffort> forced_effort(std::string_view model) {
  if (model == "chat-model-fast") return ReasoningEffort::None;
  if (model == "chat-model-smart") return ReasoningEffort::Low;
  return std::nullopt;
}

void set_account_id(ChatSession& session, std::optional<std::string> account_id) {
  session.account_id = std::move(account_id);
}

void set_model(ChatSession& session, std::string_view model) {
  session.model.assign(model);
  session.capacity.reset();
  session.accepts_images.reset();
  session.context_budget.calibration.reset();
  session.usage.estimated_input_tokens.reset();
  // ReasoningEffort::None is a value, not an empty optional, so "chat-model-fast" enters this
  // branch and overwrites High with None, while "other-model" leaves High in place.
  if (auto forced = forced_effort(model)) session.effort = forced;
}

}  // namespace dovek_core::session::side_setup
