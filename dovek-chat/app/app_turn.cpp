// The App while a turn runs: committing what the turn's routed events ask for and what the tail
// finished.

#include "async/awaitable.h"
#include "dovek-chat/app/app.h"
#include "dovek-chat/app/overloaded.h"
#include "dovek-chat/session/turn_event.h"
#include "dovek-protocol/v1/dovek.pb.h"
#include "dovek-tui/style.h"
#include "text/utf8.h"

namespace dovek_chat::app::turn {

namespace buf = dovek_tui::custom_terminal::buffer;

namespace {

std::string trimmed(std::string_view s) { return std::string(dovek_text::trim_white_space(s)); }

Line dim_line(std::string text) { return Line({buf::Span{std::move(text), buf::Style{.add = buf::modifier::kDim}}}); }

// Unsigned addition wraps, so a sum smaller than an operand marks an overflow: UINT64_MAX + 1
// gives 0, which is less than UINT64_MAX, and the result is held at UINT64_MAX.
uint64_t saturating_add(uint64_t a, uint64_t b) { return a + b < a ? UINT64_MAX : a + b; }

// Counts travel signed; a negative one counts as none.
uint64_t unsigned_of(int64_t n) { return n < 0 ? 0 : static_cast<uint64_t>(n); }

}  // namespace

}  // namespace dovek_chat::app::turn

namespace dovek_chat::app {

namespace buf = dovek_tui::custom_terminal::buffer;
namespace v1 = dovek_protocol::v1;

void status_line::SessionStatus::Counters::count(const v1::TurnEvent& event) {
  if (const auto* u = event.usage()) {
    const uint64_t prompt = turn::unsigned_of(u->prompt_tokens);
    const uint64_t cache_read = turn::unsigned_of(u->cache_read_input_tokens);
    // The context size is replaced by each usage event while the totals below add up: with 1000
    // prompt and 200 cache-read tokens it becomes 1200 whatever it was before, and the input and
    // cached totals grow by 1000 and 200.
    context_tokens = turn::saturating_add(prompt, cache_read);
    // The count just reported takes the place of an estimate; a later session usage event can set
    // one again.
    estimated_context_tokens.reset();
    input_tokens = turn::saturating_add(input_tokens, prompt);
    cached_input_tokens = turn::saturating_add(cached_input_tokens, cache_read);
    output_tokens = turn::saturating_add(output_tokens, turn::unsigned_of(u->completion_tokens));
    // The cost stays unset until an event carries one, so an unknown cost remains distinct from a
    // cost of zero.
    if (u->cost_micros)
      session_cost = turn::saturating_add(session_cost.value_or(0), turn::unsigned_of(*u->cost_micros));
  } else if (const auto* s = event.session_usage()) {
    estimated_context_tokens = s->estimated_input_tokens;
    auto_compact_threshold = s->auto_compact_threshold;
  } else if (const auto* p = event.plan_update()) {
    // Counted from zero for each update, so a new plan replaces the old progress instead of adding
    // to it. A step that is neither completed nor in progress shows up in the total alone: one
    // done, one running and one other give total 3, completed 1, in_progress 1.
    dovek_tui::status_line::PlanProgress progress;
    for (const auto& step : p->plan) {
      ++progress.total;
      if (step.status == dovek_protocol::v1::PlanStepStatus::Completed) ++progress.completed;
      if (step.status == dovek_protocol::v1::PlanStepStatus::InProgress) ++progress.in_progress;
    }
    plan_progress = progress;
  }
}

// Dereferences ex_, so the App must have its executor before a turn starts. The turn reports back
// through events_tx.
void App::start_turn() {
  (void)send(ui::ev::SuggestionDropped{});
  (void)send(ui::ev::TurnBegun{.executor = *ex_, .events = events_tx});
}

// Takes the outcome by value so that the handlers can move its lines out. The last, generic
// handler accepts the alternatives that have none of their own and commits nothing, so an
// alternative added later compiles without a handler here and has no effect.
IoResult App::apply_route_outcome(turn::RouteOutcome outcome, Terminal& terminal) {
  return std::visit(
      Overloaded{
          [&](turn::route::PlanLines& p) -> IoResult {
            (void)send(ui::ev::IndicatorDetails{std::nullopt});
            return commit(BlockKind::Plan, std::move(p.lines), terminal);
          },
          [&](turn::route::TailUnits& t) -> IoResult { return commit_tail_units(std::move(t.units), terminal); },
          [&](turn::route::PlanProgress& p) -> IoResult {
            // Details of nothing but white space clear the indicator's details instead of showing
            // a blank one.
            auto d = turn::trimmed(p.details);
            (void)send(ui::ev::IndicatorDetails{d.empty() ? std::nullopt : std::optional<std::string>(d)});
            return commit(BlockKind::PlanProgress, std::move(p.lines), terminal);
          },
          [&](turn::route::Notice& n) -> IoResult { return commit(BlockKind::Notice, {std::move(n.line)}, terminal); },
          [&](turn::route::CompactionDone& c) -> IoResult {
            (void)send(ui::ev::Compacted{dovek_protocol::v1::CompactionTrigger{c.trigger} ==
                                         dovek_protocol::v1::CompactionTrigger::Auto});
            return commit(BlockKind::Notice, {dovek_tui::style::compaction_line(c.trigger)}, terminal);
          },
          [&](auto&) -> IoResult { return {}; },
      },
      outcome);
}

// Writes the units in their order and stops at the first failure; units already written stay, the
// rest are dropped with the vector.
IoResult App::commit_tail_units(std::vector<dovek_tui::commit::TailUnit> units, Terminal& terminal) {
  for (auto& u : units) {
    // The dim rule is a commit of its own, ahead of the unit, and so comes before the target below
    // is worked out.
    if (u.kind == BlockKind::AssistantAfterTools)
      if (auto r = commit(BlockKind::Notice, {turn::dim_line("─")}, terminal); !r) return r;
    // Held lines are placed when they are inserted: no viewport height is needed before.
    const uint16_t target =
        state_.conversation.transcript().holding ? 0 : target_height(terminal.viewport_area().width);
    // The target is read before this send, so it reflects the holding state and height from before
    // the unit is recorded.
    if (auto r = write_history(send(ui::ev::TailUnitCommitted{std::move(u)}).write, target, terminal); !r) return r;
  }
  return {};
}

IoResult App::handle_turn_app_event(event::AppEvent routed, Terminal& terminal) {
  // While the chat's own turn runs, unwrapped model events and questions are that turn's: a
  // watched turn's come wrapped, and taking them for the newest watched turn would move the own
  // reply behind it.
  const bool own_turns = !state_.watch.current() && (std::holds_alternative<event::TurnEvent>(routed) ||
                                                     std::holds_alternative<event::UserInput>(routed));
  // The own turn's events skip the watch routing; anything else goes through WatchRouted, whose
  // answer holds the event still to be handled here, or nothing.
  std::optional<event::AppEvent> kept =
      own_turns ? std::optional(std::move(routed)) : std::move(send(ui::ev::WatchRouted{std::move(routed)}).routed);
  if (!kept) return {};
  auto& event = *kept;
  if (auto* m = std::get_if<event::TurnEvent>(&event)) {
    if (!m->event) return {};
    // Relies on the answer to ModelEventRouted carrying a route. The model event ends here and
    // does not reach the common handling below.
    return apply_route_outcome(std::move(*send(ui::ev::ModelEventRouted{m->event}).route), terminal);
  }
  // A wake advances the streaming and then still falls through to the common handling.
  if (std::holds_alternative<event::Wake>(event)) (void)send(ui::ev::StreamingTick{});
  // The out parameter is needed for the call; its value plays no part during a turn.
  bool handled = false;
  return apply_common_event(event, terminal, handled);
}

}  // namespace dovek_chat::app
