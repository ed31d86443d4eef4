/*
 * Turns a key pressed on the open plan offer into its effect on the input area. The overlay
 * interprets the key; a decision then either queues a PlanDecision for later or prepares the
 * composer, and nothing is sent from here.
 */
#include "dovek-chat/app/plan_decision/offer_keys.h"

#include "log/log.h"

namespace dovek_chat::app::plan_decision {

namespace input = dovek_tui::custom_terminal::input;

namespace {

// The decisions of the offer, by its option's kind.
enum Decision : uint8_t { kDecideImplement = 0, kDecideRevise = 1, kDecideClearAndImplement = 2, kDecideStay = 3 };

bool blank_plan(std::string_view text) { return text.find_first_not_of(" \t\r\n\v\f") == std::string_view::npos; }

}  // namespace

void handle_key(dialogs::Overlays& overlays, composer::InputArea& input, const input::Key& key) {
  if (!overlays.plan_decision()) return;
  using K = dovek_tui::plan_decision::overlay::KeyOutcome::Kind;
  auto outcome = overlays.plan_decision()->handle_key(key);
  if (outcome.kind == K::Close) {
    overlays.close_plan_decision();
    return;
  }
  if (outcome.kind != K::Decide) return;
  // Taken once ahead of the switch, so every decision consumes the body, though only
  // kDecideClearAndImplement passes it on.
  auto body = overlays.take_plan_decision_body();
  switch (outcome.decision) {
    case kDecideImplement:
      // The offer made at a turn's end does not send the plan along: the model has it already.
      input.queue().push_back(composer::queue::queued::PlanDecision{.body = {}, .clear_context = false});
      break;
    case kDecideRevise:
      // A draft the user has already typed is kept; the starter text goes into an empty composer
      // only.
      if (input.composer().buffer().empty()) input.composer().set_buffer(std::string(kReviseStart));
      break;
    case kDecideClearAndImplement:
      // A blank body is logged but still queued: "  \n" is reported as 3 bytes and travels on
      // unchanged.
      if (blank_plan(body)) {
        const std::string bytes = std::to_string(body.size());
        dovek_log::warn("dovek_tui::app::plan_decision_host",
                        "ClearAndImplement dispatched with empty plan body \u2014 install gate should have blocked "
                        "this; submitting bare prefix",
                        {{"bytes", bytes}});
      }
      input.queue().push_back(composer::queue::queued::PlanDecision{.body = std::move(body), .clear_context = true});
      break;
    default:
      break;
  }
}

}  // namespace dovek_chat::app::plan_decision
