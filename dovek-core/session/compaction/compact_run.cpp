/*
 * Replaces a session's history with a summary written by the model plus the parts kept verbatim.
 * compact_history works on a copy of the history, shortens it until the summary request fits, and
 * has read_summary collect the streamed reply. The summary becomes a hand-off, whose resulting
 * history is measured before anything is committed. Only after commit_compaction does the session
 * take the new history, and the token counts and nested instructions that belonged to the old one
 * are reset and built anew.
 */
#include "dovek-core/session/compaction/compact_run.h"

#include "async/awaitable.h"
#include "async/runtime.h"
#include "dovek-core/session/budget/context_budget.h"
#include "dovek-core/session/budget/image_retention.h"
#include "dovek-core/session/chat_session.h"
#include "dovek-core/session/compaction/compact.h"
#include "dovek-core/session/tools/nested_instructions.h"
#include "log/log.h"

namespace dovek_core::session::compact {

namespace {

using dovek_session_store::compaction::CompactionTrigger;
namespace open_stream = gateway::chat::open_stream;

constexpr std::string_view kTarget = "dovek_core::session::compact";

// Converts by number, so both enums must give a mode the same value.
dovek_session_store::format::Speed stored_speed(ServingMode mode) {
  return static_cast<dovek_session_store::format::Speed>(static_cast<uint8_t>(ServingMode::Value(mode)));
}

// Reads the summary; an error, or none when the stream ended (or the turn was cancelled).
[[nodiscard]] std::optional<DovekError> read_summary(ChatSession& session, const CompactionContext& context,
                                                     open_stream::ChatStream& stream, std::string& summary,
                                                     std::optional<uint64_t>& prompt_tokens, bool& notice_shown) {
  stream_read::Response response;
  stream_read::Sink sink;
  // Appends to the caller's string, which therefore has to be empty when a new try starts.
  sink.text = [&](std::string_view t) { summary += t; };
  sink.usage = [&](const gateway::wire::UsageWire& u) {
    dovek_log::emit(dovek_log::Level::Info, kTarget, "compaction usage",
                    {{"prompt_tokens", std::to_string(u.prompt_tokens)},
                     {"completion_tokens", std::to_string(u.completion_tokens)}});
    prompt_tokens = u.prompt_tokens;
    session.record_wire_usage(u);
    // Takes the larger of the two ways to count the input. With prompt 900, completion 400 and
    // total 1500 it is max(900, 1100) = 1100. The comparison keeps the unsigned subtraction from
    // wrapping when the total is missing or too small.
    uint64_t input =
        std::max(u.prompt_tokens, u.total_tokens > u.completion_tokens ? u.total_tokens - u.completion_tokens : 0);
    context.sink.emit(turn_events::Usage{.snapshot = session.usage,
                                         .cost_micros = u.cost_micros,
                                         .input_tokens = input,
                                         .completion_tokens = u.completion_tokens,
                                         .cache_creation_input_tokens = u.cache_creation_input_tokens,
                                         .cache_read_input_tokens = u.cache_read_input_tokens});
  };
  sink.finish = [&](const gateway::chat::FinishEvent& f) {
    if (!f.serving_mode) return;
    auto effective = stored_speed(*f.serving_mode);
    // Usage is persisted here only when the speed changed.
    if (session.usage.last_effective_speed != effective) {
      session.usage.last_effective_speed = effective;
      session.persist_usage();
    }
    // The notice is for a session that asked for Fast and was served Standard. The flag lives in
    // compact_history, so a summary request sent again after a trim does not repeat it.
    bool notice =
        *f.serving_mode == ServingMode::Standard && session.serving_mode == ServingMode::Fast && !notice_shown;
    context.sink.emit(turn_events::EffectiveSpeed{session.serving_mode, *f.serving_mode, notice});
    if (notice) notice_shown = true;
  };
  // The summary may take as long as the model needs: no inactivity window of the turn's. A
  // stream that ends without its finish report has given the whole summary.
  stream_read::Windows windows = context.options.windows;
  // Set on a local copy; the turn's own windows stay as configured.
  windows.unlimited = true;
  windows.marker_required = false;
  return stream_read::read_response(stream, response, context.cancel, sink, context.options.runtime->executor(),
                                    windows);
}

}  // namespace

// A return before commit_compaction leaves the history and compaction_count alone, but usage
// reported by a summary stream has been recorded by then.
std::expected<CompactionResult, DovekError> compact_history(ChatSession& session, const CompactionContext& context,
                                                            CompactionTrigger trigger) {
  if (session.history.empty()) return CompactionResult::NothingToCompact;
  auto resolved = capacity::resolve_context_capacity(session, context.cancel, context.options.model_list);
  if (!resolved) return std::unexpected(std::move(resolved.error()));
  if (*resolved == capacity::Resolution::Cancelled) return CompactionResult::Cancelled;
  // From here on an error or a cancel ends the run with a start event and no finish event.
  context.sink.emit(turn_events::CompactionStarted{trigger});

  // Trimming below touches this copy alone. The full session.history is still needed for the
  // hand-off and for the size before compaction.
  std::vector<Message> working = session.history;
  image_retention::bound_history(working);
  // Collected before any trim, so media in messages cut from the summary request can still be
  // carried into the new history.
  auto retained = media::retained_media(working);
  std::string summary;
  std::optional<uint64_t> compaction_prompt_tokens;
  bool notice_shown = false;

  // A pass either shortens the copy and starts over, or sends the request. The loop is left by
  // break once a stream was read without failure.
  while (true) {
    if (context.cancel.is_cancelled()) return CompactionResult::Cancelled;
    ChatRequest request = session.build_compaction_request(working);
    // The request's own output limit, else the session's reservation, which the request then carries.
    auto request_limits = session.request_limits(request);
    if (!request_limits) return std::unexpected(std::move(request_limits.error()));
    const uint64_t budget = request_limits->safe_input_tokens;
    auto estimate = session.context_budget.estimate(request);
    if (!estimate) return std::unexpected(std::move(estimate.error()));
    if (*estimate > budget) {
      // Trimmed at its conversation starts one after another until the estimate fits: the first
      // count of trims that fits is found by halving, each try one request, where trying every
      // count in turn would rebuild the request once per start, a cost square in the history.
      const std::vector<size_t> cuts = compaction_cut_points(working);
      // With no later user message to start from, nothing can be dropped.
      if (cuts.empty()) return std::unexpected(DovekError(DovekError::ContextBudget{*estimate, budget}));
      auto estimate_from = [&](size_t start) {
        std::vector<Message> rest(working.begin() + static_cast<std::ptrdiff_t>(start), working.end());
        return session.context_budget.estimate(session.build_compaction_request(rest));
      };
      // The deepest cut is tried first. If even that is over budget no other cut is tried, and if
      // it fits, the search below starts with a known answer at hi.
      auto shortest = estimate_from(cuts.back());
      if (!shortest) return std::unexpected(std::move(shortest.error()));
      if (*shortest > budget) return std::unexpected(DovekError(DovekError::ContextBudget{*shortest, budget}));
      // Looks for the earliest start that fits, taking it that a later start never gives a larger
      // estimate. With cuts {2, 4, 6, 8} where 4 is the first to fit: mid 1 fits, so hi = 1; mid 0
      // does not, so lo = 1; four messages are erased.
      size_t lo = 0, hi = cuts.size() - 1;  // cuts[hi] fits
      while (lo < hi) {
        if (context.cancel.is_cancelled()) return CompactionResult::Cancelled;
        const size_t mid = lo + (hi - lo) / 2;
        auto e = estimate_from(cuts[mid]);
        if (!e) return std::unexpected(std::move(e.error()));
        if (*e <= budget) hi = mid;
        else lo = mid + 1;
      }
      working.erase(working.begin(), working.begin() + static_cast<std::ptrdiff_t>(cuts[lo]));
      // The shortened request is built and checked again from the top. A cut is at least 1, so
      // every such pass removes a message and the loop cannot go on forever.
      continue;
    }
    // A failed try may have left part of a summary behind.
    summary.clear();
    uint32_t retries = 0;
    auto stream =
        open_stream::open_with_retries({session.http_client, session.provider_base_url, session.jwt, session.ollama},
                                       request, context.cancel, retries, context.options.open_sleep);
    std::optional<DovekError> failure;
    if (!stream) {
      failure = std::move(stream.error());
    } else {
      failure = read_summary(session, context, *stream, summary, compaction_prompt_tokens, notice_shown);
      // A failure after a cancel is dropped, so that the check after the loop reports Cancelled
      // instead of an error.
      if (failure && context.cancel.is_cancelled()) failure.reset();
    }
    if (!failure) break;
    // Outside the standard mode the failure goes straight to the caller, with no trim and no
    // second request.
    if (session.serving_mode != ServingMode::Standard) return std::unexpected(std::move(*failure));
    // The trim stands last because it changes the copy: it must run only for an overflow. It
    // returns false when there is no later start, and the gateway's error is then returned.
    if (working.size() > 1 && is_context_overflow_error(*failure) && trim_compaction_prefix(working)) continue;
    return std::unexpected(std::move(*failure));
  }
  // A cancelled stream looks like one that ended, so the summary may be cut short and must not be
  // used.
  if (context.cancel.is_cancelled()) return CompactionResult::Cancelled;

  auto normalized = normalize_summary(summary);
  if (!normalized) return std::unexpected(std::move(normalized.error()));
  // Built from the session rather than the trimmed copy, so user messages missing from the summary
  // request can still be retained.
  CompactionHandoff handoff = session.build_compaction_handoff(*normalized, session.compact_keep_recent_user_tokens);
  auto checkpoint = image_retention::checkpoint::snapshot(session.writer ? &*session.writer : nullptr, retained);
  if (!checkpoint)
    return std::unexpected(DovekError(
        DovekError::Storage{dovek_session_store::format::StorageError::invalid_data(std::move(checkpoint.error()))}));
  handoff.attachments = std::move(*checkpoint);
  // Appended before the new history is measured, so that the inventory counts toward its size.
  handoff.text += image_retention::checkpoint::inventory(handoff.attachments);

  bool automatic = trigger == CompactionTrigger::Auto;
  // A trial history for measuring. The retained media are not moved yet, as the history installed
  // after the commit needs them too.
  auto candidate = session.compacted_history(handoff.text, retained, automatic);
  ChatRequest after_request = session.build_request_with_history(context.tools, context.plan_mode, candidate.history);
  auto limits = session.request_limits(after_request);
  if (!limits) return std::unexpected(std::move(limits.error()));
  auto after = session.context_budget.estimate(after_request);
  if (!after) return std::unexpected(std::move(after.error()));
  // Same tools and plan mode as the request above, so the two estimates differ by the history
  // alone.
  ChatRequest before_request = session.build_request_with_history(context.tools, context.plan_mode, session.history);
  auto before = session.context_budget.estimate(before_request);
  if (!before) return std::unexpected(std::move(before.error()));
  if (*after > limits->safe_input_tokens)
    return std::unexpected(DovekError(DovekError::ContextBudget{*after, limits->safe_input_tokens}));
  // An automatic run has to shrink the request: 5000 tokens before and 5000 after is refused. A
  // manual one may even grow, as long as it passes the limit above.
  if (automatic && *after >= *before) return std::unexpected(DovekError(DovekError::CompactionDidNotReduce{}));

  // Read before the history is replaced; the commit and the log both need the old length.
  uint64_t original = session.history.size();
  dovek_session_store::compaction::CompactionEvidence evidence{handoff.attachments, handoff.user_messages,
                                                               handoff.tool_receipts};
  session.commit_compaction(trigger, *normalized, handoff.text, evidence, original, handoff.kept_recent_messages,
                            *before, *after);
  auto compacted = session.compacted_history(handoff.text, std::move(retained), automatic);
  session.history = std::move(compacted.history);
  // An existing boundary stays when the new history brings none.
  if (compacted.side_boundary) session.side_boundary = compacted.side_boundary;
  session.working_set.install(evidence);
  // Both counters stop at their maximum instead of wrapping to 0.
  if (session.compaction_count != UINT64_MAX) ++session.compaction_count;
  if (session.usage.revision != UINT64_MAX) ++session.usage.revision;
  // These figures and the calibration were taken with the old history in place and would misjudge
  // the new one.
  session.usage.context_tokens.reset();
  session.usage.last_prompt_tokens.reset();
  session.usage.estimated_input_tokens.reset();
  session.post_compaction_prompt_tokens.reset();
  session.context_budget.calibration.reset();
  session.persist_usage_snapshot(session.usage);

  // The list is moved out and then cleared, since a moved-from vector has no guaranteed content.
  // With the tracker reset as well, discovery starts afresh from the sources seen before.
  std::vector<std::string> observed = std::move(session.nested_instruction_sources);
  session.nested_instruction_sources.clear();
  session.nested_instructions.reset();
  if (session.nested_tracker) session.nested_tracker->reset();
  nested_instructions::discover_nested_instructions(std::move(observed), session, *context.options.runtime,
                                                    context.cancel);

  // Both were reset above and now take the estimate that passed the limit check.
  session.post_compaction_prompt_tokens = *after;
  session.usage.estimated_input_tokens = *after;
  {
    std::string t = automatic ? "auto" : "manual", o = std::to_string(original),
                k = std::to_string(handoff.kept_recent_messages), b = std::to_string(*before),
                a = std::to_string(*after);
    // The summary's prompt tokens are named only when a usage report gave them.
    if (compaction_prompt_tokens) {
      std::string c = std::to_string(*compaction_prompt_tokens);
      dovek_log::emit(dovek_log::Level::Info, kTarget, "context compacted",
                      {{"trigger", t},
                       {"original_messages", o},
                       {"kept_recent_messages", k},
                       {"compact_prompt_tokens", c},
                       {"prompt_tokens_before", b},
                       {"prompt_tokens_after", a}});
    } else {
      dovek_log::emit(dovek_log::Level::Info, kTarget, "context compacted",
                      {{"trigger", t},
                       {"original_messages", o},
                       {"kept_recent_messages", k},
                       {"prompt_tokens_before", b},
                       {"prompt_tokens_after", a}});
    }
  }
  // Set before the events and the second persist, so they carry the threshold and the new
  // estimate, which the first persist did not have.
  session.usage.auto_compact_threshold = session.auto_compact_threshold();
  context.sink.emit(turn_events::UsageSnapshot{session.usage});
  session.persist_usage_snapshot(session.usage);
  context.sink.emit(turn_events::CompactionFinished{session.usage, trigger});
  return CompactionResult::Compacted;
}

}  // namespace dovek_core::session::compact
