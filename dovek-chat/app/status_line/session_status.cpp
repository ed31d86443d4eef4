// What the status line counts from the session's model events, and the record its fields are
// drawn from.

#include "dovek-chat/app/status_line/session_status.h"

#include "dovek-protocol/v1/dovek.pb.h"
#include "env/environment.h"

namespace dovek_chat::app::status_line {

namespace v1 = dovek_protocol::v1;

namespace {

// Unsigned addition wraps, so a sum smaller than an operand means overflow: UINT64_MAX + 1 wraps
// to 0, and UINT64_MAX is returned.
uint64_t saturating_add(uint64_t a, uint64_t b) { return a + b < a ? UINT64_MAX : a + b; }

// Counts travel signed; a negative one counts as none.
uint64_t unsigned_of(int64_t n) { return n < 0 ? 0 : static_cast<uint64_t>(n); }

}  // namespace

void SessionStatus::Counters::count(const v1::TurnEvent& event) {
  if (const auto* u = event.usage()) {
    const uint64_t prompt = unsigned_of(u->prompt_tokens);
    const uint64_t cache_read = unsigned_of(u->cache_read_input_tokens);
    // The context is the size the latest event reports, while the totals below add up. After
    // prompts of 100 and 200 with cache reads of 50 and 0, context_tokens is 200, input_tokens 300
    // and cached_input_tokens 50.
    context_tokens = saturating_add(prompt, cache_read);
    // A reported size replaces the estimate made before it.
    estimated_context_tokens.reset();
    input_tokens = saturating_add(input_tokens, prompt);
    cached_input_tokens = saturating_add(cached_input_tokens, cache_read);
    output_tokens = saturating_add(output_tokens, unsigned_of(u->completion_tokens));
    // Stays empty until an event carries a cost, so an unknown cost differs from zero.
    if (u->cost_micros) session_cost = saturating_add(session_cost.value_or(0), unsigned_of(*u->cost_micros));
  } else if (const auto* s = event.session_usage()) {
    estimated_context_tokens = s->estimated_input_tokens;
    auto_compact_threshold = s->auto_compact_threshold;
  } else if (const auto* p = event.plan_update()) {
    // Counted afresh for each update instead of added to the last one; steps in other states count
    // only toward the total.
    dovek_tui::status_line::PlanProgress progress;
    for (const auto& step : p->plan) {
      ++progress.total;
      if (step.status == dovek_protocol::v1::PlanStepStatus::Completed) ++progress.completed;
      if (step.status == dovek_protocol::v1::PlanStepStatus::InProgress) ++progress.in_progress;
    }
    plan_progress = progress;
  }
}

dovek_tui::status_line::StatusLineState SessionStatus::line_state() const {
  const auto& status_line = status_line_;
  const auto& settings = settings_;
  dovek_tui::status_line::StatusLineState s;
  if (settings) {
    s.model_label = dovek_tui::status_line::model_label(settings->display_model(), settings->unattended);
    // The effort is checked before it is narrowed to a byte; a value outside the known range gets
    // the label of an unset one.
    if (settings->effort && *settings->effort >= dovek_protocol::v1::Effort::Unspecified &&
        *settings->effort <= dovek_protocol::v1::Effort::Max)
      s.reasoning = dovek_tui::status_line::reasoning_label(static_cast<uint8_t>(*settings->effort));
    else s.reasoning = dovek_tui::status_line::reasoning_label(std::nullopt);
  }
  const auto& c = counters();
  s.context_tokens = c.context_tokens;
  s.estimated_context_tokens = c.estimated_context_tokens;
  s.session_cost = c.session_cost;
  s.input_tokens = c.input_tokens;
  s.cached_input_tokens = c.cached_input_tokens;
  s.output_tokens = c.output_tokens;
  s.plan_progress = c.plan_progress;
  // Before the first turn reports one, the threshold the settings carry.
  s.auto_compact_threshold = c.auto_compact_threshold;
  if (!s.auto_compact_threshold && settings && settings->usage)
    s.auto_compact_threshold = settings->usage->auto_compact_threshold;
  // Serves while there is no host; fill below overwrites it with the host's own directory, so fill
  // must run later.
  s.cwd = workspace_root_.string();
  const auto env = dovek_env::Environment::capture_variable("HOME");
  if (auto home = env.get("HOME")) s.home = std::string(*home);
  if (status_line) status_line->fill(s);
  return s;
}

}  // namespace dovek_chat::app::status_line
