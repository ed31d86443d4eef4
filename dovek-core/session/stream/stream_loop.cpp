#include "dovek-core/session/stream/stream_loop.h"

#if defined(__GLIBC__)
#include <malloc.h>
#endif

#include <atomic>
#include <mutex>

#include "async/awaitable.h"
#include "async/race.h"
#include "async/runtime.h"
#include "async/task.h"

#include "dovek-core/gateway/chat/open_stream.h"
#include "dovek-core/session/blocking.h"
#include "dovek-core/session/budget/context_budget.h"
#include "dovek-core/session/chat_session.h"
#include "dovek-core/session/compaction/compact.h"
#include "dovek-core/session/compaction/compact_run.h"
#include "dovek-core/session/stream/model_telemetry.h"
#include "dovek-core/session/stream/stream_retry.h"
#include "dovek-core/session/stream/tool_call_assembly.h"
#include "dovek-core/session/tools/nested_instructions.h"
#include "dovek-core/session/tools/tool_calls.h"
#include "dovek-core/session/turns/steering.h"
#include "formats/record.h"
#include "log/log.h"

namespace dovek_core::session::stream_loop {

namespace {

using Clock = std::chrono::steady_clock;
using dovek_execution_contracts::cancel::CancelToken;
using dovek_session_store::compaction::CompactionTrigger;
namespace open_stream = gateway::chat::open_stream;
namespace msg = mirel_core::completion::message;

constexpr std::string_view kTarget = "dovek_core::session::stream_loop";

// Fires `open_cancel` when `deadline` passes before `opened` is cancelled and the state is still
// `pending`.
dovek_async::Async<void> watch_deadline(std::chrono::milliseconds deadline, CancelToken opened,
                                        std::shared_ptr<std::atomic<int>> state, CancelToken open_cancel, int pending,
                                        int expired) {
  auto race =
      dovek_async::first_of(dovek_async::quiet_sleep_for(deadline), dovek_async::quiet_until(opened.readiness()));
  auto first = co_await std::move(race);
  if (first == 0 && state->compare_exchange_strong(pending, expired)) open_cancel.cancel();
}

struct Opened {
  std::optional<std::expected<open_stream::ChatStream, DovekError>> stream;
  std::optional<CancelToken> reading_cancel;  // fires with the turn's token
  dovek_async::Subscription forward;
};

// The open runs under its own token, fired by the turn's token or by the deadline; a deadline
// that passed is a stream that stopped producing events. The deadline is a timer task of the
// runtime, so that the open needs no thread beside the turn's.
dovek_async::Async<void> open_under_deadline(ChatSession& session, const ChatRequest& request,
                                             const CancelToken& cancel, uint32_t& retries,
                                             const engine::EngineOptions& options, bool tool_followup, Opened& out) {
  CancelToken open_cancel;
  out.forward = cancel.on_cancel([open_cancel] { open_cancel.cancel(); });
  // Pending, then settled by whichever comes first: the open's end or the deadline.
  enum : int { kPending, kOpened, kExpired };
  auto state = std::make_shared<std::atomic<int>>(kPending);
  CancelToken opened;
  dovek_async::detach(options.runtime->executor(),
                      watch_deadline(options.open_deadline, opened, state, open_cancel, kPending, kExpired));
  auto opening = open_stream::open_with_retries_async(
      {session.http_client, session.provider_base_url, session.jwt, session.ollama}, request, open_cancel, retries,
      options.open_sleep);
  out.stream = co_await std::move(opening);
  int pending = kPending;
  bool expired = !state->compare_exchange_strong(pending, kOpened);
  opened.cancel();
  if (expired && !cancel.is_cancelled()) {
    auto secs = std::chrono::duration_cast<std::chrono::seconds>(options.open_deadline).count();
    dovek_log::warn(
        kTarget, "chat response-open deadline exceeded",
        {{"idle_secs", dovek_formats::describe_float(std::chrono::duration<double>(options.open_deadline).count())},
         {"is_tool_followup", tool_followup ? "true" : "false"}});
    out.stream =
        std::unexpected(DovekError(DovekError::StreamIdleTimeout{static_cast<uint64_t>(std::max<int64_t>(secs, 1))}));
  }
  out.reading_cancel = open_cancel;
}

// A request body is as large as the conversation. By default glibc answers each freed large
// block by raising its thresholds, after which up to twice that size stays resident at the top
// of the heap for good; fixed thresholds send large blocks to their own mappings and give the
// heap's free top back to the system. Set once, before the first request.
void fix_allocator_thresholds() {
#if defined(__GLIBC__)
  static std::once_flag once;
  std::call_once(once, [] {
    ::mallopt(M_MMAP_THRESHOLD, 1 << 20);
    ::mallopt(M_TRIM_THRESHOLD, 2 << 20);
  });
#endif
}

dovek_session_store::format::Speed stored_serving_speed(ServingMode mode) {
  return static_cast<dovek_session_store::format::Speed>(static_cast<uint8_t>(ServingMode::Value(mode)));
}

class Loop {
 public:
  Loop(const turn::TurnContext& turn, LoopReport& report, std::function<void()> first)
      : first_(std::move(first)),
        session_(*turn.session),
        cancel_(turn.cancel),
        dispatch_(turn.dispatch),
        sink_(*turn.sink),
        plan_mode_(turn.session->turn_plan_mode),
        produced_(report.produced_output),
        diagnostic_(report.diagnostic),
        input_recorded_(report.input_recorded),
        options_(*turn.options),
        tools_(turn.dispatch->shared_definitions()),
        compaction_{*tools_, plan_mode_, turn.cancel, *turn.sink, *turn.options} {
    budget_.compact = [this](ChatSession& s, CompactionTrigger trigger) {
      return compact::compact_history(s, compaction_, trigger);
    };
    budget_.model_list = turn.options->model_list;
  }

  [[nodiscard]] dovek_async::Async<std::expected<void, DovekError>> run() {
    while (true) {
      uint64_t compactions = session_.compaction_count;
      ChatRequest request;
      if (pending_) {
        request = std::move(*pending_);
        pending_.reset();
      } else {
        auto preparing = blocking::run_in_turn(*options_.runtime, [this] {
          if (first_) std::exchange(first_, nullptr)();
          return budget_check::prepare_listed_request(session_, listed(), plan_mode_, cancel_, budget_);
        });
        auto prepared = co_await std::move(preparing);
        if (!prepared) co_return std::unexpected(std::move(prepared.error()));
        request = std::move(*prepared);
      }
      if (session_.compaction_count != compactions) produced_ = true;
      if (cancel_.is_cancelled()) {
        co_await settle_cancelled();
        co_return std::expected<void, DovekError>();
      }

      auto estimate = record_estimate(request);
      if (!estimate) co_return std::unexpected(std::move(estimate.error()));
      auto step = co_await cycle(std::move(request), *estimate);
      if (!step) co_return std::unexpected(std::move(step.error()));
      if (*step == Step::Done) co_return std::expected<void, DovekError>();
    }
  }

 private:
  enum class Step : uint8_t { Again, Done };

  // What the turn's requests list of its tools, shared with the turns before while it is the same.
  gateway::wire::ToolList listed() const { return session_.request_tools(tools_, plan_mode_); }

  dovek_async::Async<void> settle_cancelled() {
    if (session_.pending_steering) {
      co_await steering::rollback_uncommitted(session_, *options_.runtime);
      co_return;
    }
    if (!produced_) {
      auto rolling = blocking::run_in_turn(*options_.runtime, [this] { session_.rollback_user(); });
      co_await std::move(rolling);
    } else if (!last_tool_batch_) {
      auto committing = blocking::run_in_turn(*options_.runtime, [this] {
        return session_.commit_assistant("", {}, {}, /*stopped_early=*/true, /*dispatch=*/nullptr);
      });
      auto commit = co_await std::move(committing);
      emit_reply_images(commit);
    }
  }

  void emit_reply_images(const std::optional<AssistantCommit>& commit) {
    sink_.emit(turn_events::ReplyImages{commit ? commit->images.images
                                               : std::vector<dovek_session_store::format::LinkedImage>{}});
  }

  // Stores the request's estimate on the session's usage snapshot and announces it; the
  // unscaled estimate is the response's.
  [[nodiscard]] std::expected<uint64_t, DovekError> record_estimate(const ChatRequest& request) {
    auto raw = session_.context_budget.raw(request);
    if (!raw) return raw;
    session_.usage.estimated_input_tokens = session_.context_budget.scaled(*raw);
    session_.usage.auto_compact_threshold = session_.auto_compact_threshold();
    sink_.emit(turn_events::UsageSnapshot{session_.usage});
    return raw;
  }

  stream_read::Sink reading_sink(uint64_t estimate) {
    stream_read::Sink sink;
    sink.text = [this](std::string_view t) {
      produced_ = true;
      sink_.emit(turn_events::AssistantText{std::string(t)});
    };
    sink.reasoning = [this](std::string_view t) {
      produced_ = true;
      sink_.emit(turn_events::ReasoningText{std::string(t)});
    };
    sink.reasoning_meta = [this] {
      produced_ = true;
      sink_.emit(turn_events::ReasoningMeta{});
    };
    sink.tool_input_progress = [this](const input_progress::ToolInputProgress& p) {
      produced_ = true;
      sink_.emit(p);
    };
    sink.usage = [this, estimate](const gateway::wire::UsageWire& u) {
      uint64_t input = stream_retry::account_usage(session_, u, estimate);
      unsaved_usage_.push_back(session_.usage);
      uint64_t add = context_budget::saturating_add(input, u.completion_tokens);
      session_.goal_turn_tokens = context_budget::saturating_add(session_.goal_turn_tokens, add);
      sink_.emit(turn_events::Usage{.snapshot = session_.usage,
                                    .cost_micros = u.cost_micros,
                                    .input_tokens = input,
                                    .completion_tokens = u.completion_tokens,
                                    .cache_creation_input_tokens = u.cache_creation_input_tokens,
                                    .cache_read_input_tokens = u.cache_read_input_tokens});
    };
    sink.finish = [this](const gateway::chat::FinishEvent& f) {
      if (f.serving_mode && emit_stream_status(session_, *f.serving_mode, speed_notice_shown_, sink_))
        unsaved_usage_.push_back(session_.usage);
    };
    return sink;
  }

  // The usage records of the response just read, in the order its reports came, before anything
  // the response leads to is written. The counts changed on this loop as the reports came; the
  // records' appends (a lock, a write and an fsync each) wait for the pool, not the loop.
  dovek_async::Async<void> save_usage() {
    if (unsaved_usage_.empty()) co_return;
    auto saving = blocking::run_in_turn(*options_.runtime, [this, records = std::exchange(unsaved_usage_, {})] {
      for (const auto& record : records) session_.persist_usage_snapshot(record);
    });
    co_await std::move(saving);
  }

  // Whether the failed request goes again, once its back-off has passed on this loop (which
  // serves other work meanwhile) and the turn was not cancelled during it.
  [[nodiscard]] dovek_async::Async<bool> retry(const DovekError& error, bool received_any_event) {
    stream_retry::RetryContext context{.retries = retries_,
                                       .retries_reported = retries_reported_,
                                       .standard_speed = session_.serving_mode == ServingMode::Standard,
                                       .announce = [this](uint32_t retry, uint32_t max) {
                                         sink_.emit(turn_events::StreamRetry{retry, max});
                                       }};
    auto delay = stream_retry::retry_before_first_event(error, received_any_event, context);
    if (!delay) co_return false;
    bool cancelled = false;
    if (options_.retry_wait) {
      cancelled = options_.retry_wait(*delay);
    } else {
      auto waiting = gateway::chat::open_stream::sleep_or_cancelled(*delay, cancel_);
      cancelled = co_await std::move(waiting);
    }
    co_return !cancelled && !cancel_.is_cancelled();
  }

  // A failure that ends the response of a cancelled turn is none: the response ends with what
  // arrived. What it showed was committed as it broke off; one that showed nothing is settled as
  // an empty answer, so that a turn that kept nothing withdraws its input.
  [[nodiscard]] dovek_async::Async<std::expected<Step, DovekError>> end_failed(DovekError error, bool showed_output) {
    if (!cancel_.is_cancelled()) co_return std::unexpected(std::move(error));
    if (showed_output) co_return Step::Done;
    auto settling = after_answer(stream_read::Response{});
    co_return co_await std::move(settling);
  }

  [[nodiscard]] dovek_async::Async<std::expected<Step, DovekError>> cycle(ChatRequest request, uint64_t estimate) {
    auto started = Clock::now();
    auto telemetry = model_telemetry::start(session_.ollama, started);
    Opened opened;
    {
      // The gateway's attempts become children of this request.
      auto opening = dovek_telemetry::context::in_request(
          model_telemetry::request_context(telemetry),
          open_under_deadline(session_, request, cancel_, retries_, options_, tool_followup_, opened));
      co_await std::move(opening);
    }
    auto& stream = *opened.stream;
    if (!stream) {
      DovekError error = std::move(stream.error());
      model_telemetry::finish(telemetry, &error, cancel_.is_cancelled());
      if (session_.serving_mode == ServingMode::Standard && !overflow_done_ && !cancel_.is_cancelled() &&
          session_.auto_compact_enabled && !session_.history.empty() && compact::is_context_overflow_error(error)) {
        overflow_done_ = true;
        auto compacting = blocking::run_in_turn(*options_.runtime, [this] {
          return compact::compact_history(session_, compaction_, CompactionTrigger::Auto);
        });
        auto compacted = co_await std::move(compacting);
        if (!compacted) co_return std::unexpected(std::move(compacted.error()));
        if (*compacted == compact::CompactionResult::Compacted) {
          auto rebuilt = rebuild_after_compaction();
          if (!rebuilt) co_return std::unexpected(std::move(rebuilt.error()));
          pending_ = std::move(*rebuilt);
          co_return Step::Again;
        }
      }
      auto retrying = retry(error, /*received_any_event=*/false);
      if (co_await std::move(retrying)) {
        pending_ = std::move(request);
        co_return Step::Again;
      }
      diagnostic_ = stream_failure::StreamDiagnostic::capture(error, started, started, /*argument_fragments=*/0,
                                                              /*pending_calls=*/0, /*pending_bytes=*/0);
      auto ending = end_failed(std::move(error), /*showed_output=*/false);
      co_return co_await std::move(ending);
    }

    session_.response_record.reset();
    session_.response_records.clear();
    stream_read::Response response;
    response.last_activity = Clock::now();
    auto sink = reading_sink(estimate);
    sink.event = [&telemetry](const gateway::chat::ChatChunkEvent& e) { model_telemetry::observe(telemetry, e); };
    if (options_.read_pace) stream->pace_reads(options_.read_pace, options_.keep_paced_deltas);
    auto reading = stream_read::read_response_async(*stream, response, *opened.reading_cancel, sink,
                                                    options_.runtime->executor(), options_.windows, tool_followup_);
    auto error = co_await std::move(reading);
    co_await save_usage();
    model_telemetry::finish(telemetry, error ? &*error : nullptr, cancel_.is_cancelled());
    if (response.visible_output) produced_ = true;
    if (error) {
      // A retry resends this request after the partial answer is committed to the history.
      gateway::wire::own_texts(request.messages);
      uint64_t pending_bytes = 0;
      for (const auto& [_, c] : response.calls) pending_bytes += c.arguments.size();
      diagnostic_ = stream_failure::StreamDiagnostic::capture(
          *error, started, response.last_activity, response.argument_fragments, response.calls.size(), pending_bytes);
      if (response.visible_output) {
        auto committing = blocking::run_in_turn(*options_.runtime, [&] {
          return session_.commit_assistant(response.text, std::move(response.reasoning), {},
                                           /*stopped_early=*/true, /*dispatch=*/nullptr);
        });
        auto commit = co_await std::move(committing);
        emit_reply_images(commit);
      }
      auto retrying = retry(*error, response.received_any_event);
      if (co_await std::move(retrying)) {
        diagnostic_.reset();
        pending_ = std::move(request);
        co_return Step::Again;
      }
      auto ending = end_failed(std::move(*error), response.visible_output);
      co_return co_await std::move(ending);
    }

    auto calls = convert::assemble_tool_calls(std::move(response.calls));
    if (!calls.empty()) co_return co_await after_tool_calls(std::move(response), std::move(calls));
    co_return co_await after_answer(std::move(response));
  }

  [[nodiscard]] std::expected<ChatRequest, DovekError> rebuild_after_compaction() {
    ChatRequest request = session_.build_listed_request(listed(), plan_mode_, session_.history, true);
    auto limits = session_.request_limits(request);
    if (!limits) return std::unexpected(std::move(limits.error()));
    auto estimate = session_.context_budget.estimate(request);
    if (!estimate) return std::unexpected(std::move(estimate.error()));
    session_.record_request_budget(*estimate, limits->threshold, limits->safe_input_tokens);
    if (*estimate > limits->safe_input_tokens)
      return std::unexpected(DovekError(DovekError::ContextBudget{*estimate, limits->safe_input_tokens}));
    last_tool_batch_ = false;
    produced_ = true;
    return request;
  }

  [[nodiscard]] dovek_async::Async<std::expected<Step, DovekError>> after_tool_calls(stream_read::Response response,
                                                                                     std::vector<msg::ToolCall> calls) {
    std::vector<msg::AssistantContent> contents(calls.begin(), calls.end());
    auto committing = blocking::run_in_turn(*options_.runtime, [&] {
      return session_.commit_assistant(response.text, std::move(response.reasoning), std::move(contents),
                                       cancel_.is_cancelled(), dispatch_.get());
    });
    auto commit = co_await std::move(committing);
    emit_reply_images(commit);
    co_await steering::rollback_uncommitted(session_, *options_.runtime);
    tool_followup_ = true;
    last_tool_batch_ = true;
    overflow_done_ = false;

    tool_calls::BatchOptions batch{options_.runtime, options_.flush_period};
    auto running = tool_calls::run_tool_calls(calls, session_, dispatch_, cancel_, sink_, plan_mode_, batch);
    auto outcomes = co_await std::move(running);
    std::vector<std::string> touched;
    auto committing_results = blocking::run_in_turn(*options_.runtime, [&] {
      std::vector<ToolResultToCommit> results;
      results.reserve(calls.size());
      for (size_t i = 0; i < calls.size(); ++i) results.push_back({calls[i].id, &outcomes[i]});
      auto commits = session_.commit_tool_results(results);
      for (size_t i = 0; i < calls.size(); ++i) {
        const auto& outcome = outcomes[i];
        auto& committed = commits[i];
        if (outcome.canvas && committed.canvas_written) sink_.emit(turn_events::Canvas{*outcome.canvas});
        // With what the commit kept of them, none when it kept none.
        if (!outcome.images.empty()) sink_.emit(turn_events::ToolImages{calls[i].id, std::move(committed.snapshots)});
        for (const auto& p : outcome.touched_paths) touched.push_back(p.string());
      }
    });
    co_await std::move(committing_results);
    auto discovering = blocking::run_in_turn(*options_.runtime, [&] {
      nested_instructions::discover_nested_instructions(std::move(touched), session_, *options_.runtime, cancel_);
    });
    co_await std::move(discovering);
    if (cancel_.is_cancelled()) co_return Step::Done;

    uint64_t compactions = session_.compaction_count;
    auto preparing = blocking::run_in_turn(*options_.runtime, [this] {
      return budget_check::prepare_listed_request(session_, listed(), plan_mode_, cancel_, budget_);
    });
    auto prepared = co_await std::move(preparing);
    if (!prepared) co_return std::unexpected(std::move(prepared.error()));
    if (session_.compaction_count != compactions) {
      produced_ = true;
      last_tool_batch_ = false;
      pending_ = std::move(*prepared);
      co_return Step::Again;
    }
    auto took = co_await steering::take_steering_input(session_, cancel_, *options_.runtime, input_recorded_);
    if (!took) co_return std::unexpected(std::move(took.error()));
    if (!*took) {
      // The steering source was handed the session and may have changed its history.
      if (session_.turn_input) gateway::wire::own_texts(prepared->messages);
      pending_ = std::move(*prepared);
    }
    co_return Step::Again;
  }

  void commit_answer(stream_read::Response& response) {
    auto commit = session_.commit_assistant(response.text, std::move(response.reasoning), {}, cancel_.is_cancelled(),
                                            /*dispatch=*/nullptr);
    emit_reply_images(commit);
  }

  [[nodiscard]] dovek_async::Async<std::expected<Step, DovekError>> after_answer(stream_read::Response response) {
    bool empty = response.text.empty() && response.reasoning.empty();
    auto committing = blocking::run_in_turn(*options_.runtime, [&] {
      if (!session_.pending_steering) {
        if (!empty) {
          commit_answer(response);
        } else if (!produced_) {
          session_.rollback_user();
        } else if (last_tool_batch_) {
          session_.complete_turn_without_assistant();
        } else {
          commit_answer(response);
        }
      } else if (!empty || response.visible_output) {
        commit_answer(response);
      }
    });
    co_await std::move(committing);
    co_await steering::rollback_uncommitted(session_, *options_.runtime);
    if (empty || cancel_.is_cancelled()) co_return Step::Done;
    auto took = co_await steering::take_steering_input(session_, cancel_, *options_.runtime, input_recorded_);
    if (!took) co_return std::unexpected(std::move(took.error()));
    if (!*took) co_return Step::Done;
    tool_followup_ = false;
    last_tool_batch_ = false;
    co_return Step::Again;
  }

  std::function<void()> first_;  // run once, before the first request is prepared
  ChatSession& session_;
  const CancelToken& cancel_;
  const std::shared_ptr<const dovek_execution_contracts::dispatch::ToolDispatch>& dispatch_;
  turn_events::TurnSink& sink_;
  bool plan_mode_;
  bool& produced_;
  std::optional<stream_failure::StreamDiagnostic>& diagnostic_;
  std::function<void()>* input_recorded_;
  const engine::EngineOptions& options_;
  // The turn's tools, as its dispatch shares them.
  std::shared_ptr<const std::vector<mirel_core::completion::request::ToolDefinition>> tools_;
  compact::CompactionContext compaction_;
  budget_check::BudgetOptions budget_;
  uint32_t retries_ = 0;
  uint32_t retries_reported_ = 0;
  bool tool_followup_ = false;
  bool last_tool_batch_ = false;
  bool overflow_done_ = false;
  bool speed_notice_shown_ = false;
  std::optional<ChatRequest> pending_;
  std::vector<SessionUsage> unsaved_usage_;
};

}  // namespace

bool emit_stream_status(ChatSession& session, ServingMode effective, bool& fallback_marked,
                        turn_events::TurnSink& sink) {
  auto stored = stored_serving_speed(effective);
  bool changed = session.usage.last_effective_speed != stored;
  if (changed) session.usage.last_effective_speed = stored;
  bool mark = effective == ServingMode::Standard && session.serving_mode == ServingMode::Fast && !fallback_marked;
  if (mark) fallback_marked = true;
  sink.emit(turn_events::EffectiveSpeed{session.serving_mode, effective, mark});
  return changed;
}

dovek_async::Async<std::expected<void, DovekError>> run_stream_loop(const turn::TurnContext& turn, LoopReport& report,
                                                                    std::function<void()> first) {
  fix_allocator_thresholds();
  Loop loop(turn, report, std::move(first));
  co_return co_await loop.run();
}

}  // namespace dovek_core::session::stream_loop
