#include "dovek-app-server/live/turn_task.h"

#include <functional>
#include <utility>

#include "async/awaitable.h"
#include "async/runtime.h"
#include "async/task.h"
#include "dovek-app-server/approval.h"
#include "dovek-app-server/live/input.h"
#include "dovek-app-server/live/running_turn.h"
#include "dovek-app-server/live/session.h"
#include "dovek-app-server/live/turn_sink.h"
#include "dovek-app-server/user_input.h"
#include "dovek-auth/error.h"
#include "dovek-core/error.h"
#include "dovek-core/session/chat_session.h"
#include "dovek-core/session/engine_options.h"
#include "dovek-runtime/composite/dispatch.h"
#include "dovek-runtime/error.h"
#include "dovek-runtime/mcp.h"
#include "dovek-runtime/tools.h"
#include "dovek-runtime/turn.h"
#include "dovek-tools/workspace/shell_process/manager.h"
#include "formats/time.h"
#include "log/log.h"

namespace dovek_app_server::live {

namespace v1 = dovek_protocol::v1;
using dovek_execution_contracts::cancel::CancelToken;

int32_t failure_reason(const dovek_runtime::Error& error, std::optional<bool> message_kept) {
  using Auth = dovek_auth::error::AuthError;
  if (const Auth* auth = error.as_auth()) {
    const bool sign_in = auth->kind() == Auth::Kind::NotLoggedIn || auth->kind() == Auth::Kind::StableIdentityMissing ||
                         (auth->kind() == Auth::Kind::RefreshFailed && auth->permanent());
    if (!sign_in) return 0;
    return message_kept.value_or(true) ? 2 : 1;
  }
  const auto* engine = error.as_dovek();
  if (!engine) return 0;
  using E = dovek_core::error::DovekError;
  if (const auto* stream = engine->get<E::ModelStream>()) {
    switch (stream->kind) {
      case dovek_core::error::ModelStreamFailure::Idle:
        return 3;
      case dovek_core::error::ModelStreamFailure::InputLimit:
        return 4;
      case dovek_core::error::ModelStreamFailure::Provider:
        return 5;
    }
  }
  if (engine->get<E::StreamIdleTimeout>()) return 3;
  if (engine->get<E::StreamInterrupted>()) return 5;
  return 0;
}

TurnState::TurnState() = default;
TurnState::~TurnState() = default;

bool TurnState::running() const {
  std::lock_guard lock(mu_);
  return running_ != nullptr;
}

bool TurnState::interrupt(std::optional<std::string_view> turn_id) const {
  std::lock_guard lock(mu_);
  if (!running_ || (turn_id && *turn_id != running_->turn_id)) return false;
  running_->cancel.cancel();
  return true;
}

std::shared_ptr<dovek_tools::shell_process::ShellProcessManager> TurnState::shell_processes(
    const std::string& session_id) const {
  std::lock_guard lock(mu_);
  if (!shells_) shells_ = dovek_tools::shell_process::ShellProcessManager::for_session(session_id);
  return shells_;
}

dovek_async::Async<void> TurnState::close() const {
  std::optional<dovek_async::TaskHandle<void>> task;
  {
    auto locking = work_.lock();
    auto work = co_await std::move(locking);
    std::lock_guard lock(mu_);
    closed_ = true;
    if (running_) {
      running_->cancel.cancel();
      task = running_->task;
    }
  }
  if (task) {
    auto op = task->join();
    co_await std::move(op);
  }
}

namespace {

v1::ServerFrame notification_frame(v1::Notification n) {
  v1::ServerFrame f;
  f.set_notification() = std::move(n);
  return f;
}

// The built-in tools of one turn, in the session's folder, asking approvals and questions of
// its viewer; no MCP servers yet.
[[nodiscard]] std::expected<std::shared_ptr<const dovek_execution_contracts::dispatch::ToolDispatch>, std::string>
turn_tools(const LiveSession& session, const TurnHost& host, const CancelToken& cancel,
           std::shared_ptr<dovek_tools::shell_process::ShellProcessManager> shells) {
  dovek_runtime::tools::NativeToolServices services;
  auto& ctx = services.context;
  ctx.workspace_root = session.cwd();
  auto pool = host.runtime->blocking_executor();
  ctx.blocking = [pool](std::function<void()> f) { dovek_async::post(pool, std::move(f)); };
  ctx.state_root = host.paths->root();
  ctx.cancel = cancel;
  ctx.user_input = session.shared_questions();
  ctx.shell_processes = std::move(shells);
  auto registry = dovek_runtime::tools::build_native_registry(*host.paths, *host.config, std::move(services));
  if (!registry) return std::unexpected(registry.error().person_sentence());
  std::shared_ptr<const dovek_execution_contracts::dispatch::ToolDispatch> dispatch =
      dovek_runtime::mcp::build_composite_dispatch(std::move(*registry), nullptr, session.shared_approvals(),
                                                   host.config->integrations);
  return dispatch;
}

struct TurnRun {
  std::shared_ptr<const LiveSession> session;
  TurnHost host;
  std::string turn_id;
  dovek_core::session::UserInput input;
  CancelToken cancel;
  uint64_t created_at_unix_ms = 0;
  std::shared_ptr<dovek_tools::shell_process::ShellProcessManager> shells;
  // The conversation lock, taken at the start and held until the engine has ended.
  dovek_async::Mutex::Guard chat;
};

// The end of a turn: the outcome the viewers are told.
struct Outcome {
  bool ok = true;
  bool cancelled = false;
  std::string error;
  int32_t reason = 0;
};

dovek_async::Async<Outcome> run_engine(TurnRun& run) {
  const LiveSession& session = *run.session;
  auto& chat = session.chat(run.chat);
  auto pool = run.host.runtime->blocking_executor();
  auto prepare = dovek_async::run_blocking(pool, [&run, &chat] {
    if (chat.writer) chat.writer->begin_turn(run.turn_id, run.created_at_unix_ms);
    return turn_tools(*run.session, run.host, run.cancel, run.shells);
  });
  auto tools = co_await std::move(prepare);
  if (!tools) co_return Outcome{.ok = false, .cancelled = false, .error = std::move(tools.error()), .reason = 0};
  LiveTurnSink sink(session.thread_id(), run.turn_id, session.subscribers(), run.host.output_limit);
  const dovek_core::session::engine::EngineOptions options{.runtime = run.host.runtime};
  dovek_runtime::turn::TurnInputs inputs{.context = {.session = &chat,
                                                     .input = std::move(run.input),
                                                     .dispatch = std::move(*tools),
                                                     .sink = &sink,
                                                     .cancel = run.cancel,
                                                     .options = &options},
                                         .credentials = run.host.credentials,
                                         .account = session.account_id()};
  auto op = dovek_runtime::turn::run_turn(std::move(inputs));
  auto ended = co_await std::move(op);
  if (!ended) {
    // Whether the failed turn's message is still in the conversation; unknown when unreadable.
    std::optional<bool> kept;
    auto look = dovek_async::run_blocking(pool, [&chat, &run] { return chat.history_index_of_turn(run.turn_id); });
    if (auto at = co_await std::move(look)) kept = at->has_value();
    co_return Outcome{.ok = false,
                      .cancelled = false,
                      .error = ended.error().person_sentence(),
                      .reason = failure_reason(ended.error(), kept)};
  }
  co_return Outcome{.ok = true, .cancelled = run.cancel.is_cancelled(), .error = {}, .reason = 0};
}

}  // namespace

dovek_async::Async<std::expected<void, std::string>> run_engine_turn(
    std::shared_ptr<const LiveSession> session, TurnHost host, std::string turn_id,
    dovek_core::session::UserInput input, CancelToken cancel,
    std::shared_ptr<dovek_tools::shell_process::ShellProcessManager> shells, dovek_async::Mutex::Guard& chat) {
  TurnRun run{.session = std::move(session),
              .host = std::move(host),
              .turn_id = std::move(turn_id),
              .input = std::move(input),
              .cancel = std::move(cancel),
              .created_at_unix_ms = static_cast<uint64_t>(dovek_formats::Timestamp::now().unix_ms()),
              .shells = std::move(shells),
              .chat = std::move(chat)};
  auto op = run_engine(run);
  Outcome outcome = co_await std::move(op);
  run.session->publish_settings(run.chat);
  chat = std::move(run.chat);
  if (!outcome.ok) co_return std::unexpected(std::move(outcome.error));
  co_return std::expected<void, std::string>{};
}

// Begins turns under the slot's lock.
struct TurnStarter {
  static dovek_async::Async<void> task(TurnRun run) {
    const LiveSession& session = *run.session;
    v1::Notification started;
    auto& s = started.set_turn_started();
    s.thread_id = session.thread_id();
    s.turn_id = run.turn_id;
    s.set_user_message().text = run.input.text;
    s.created_at_unix_ms = run.created_at_unix_ms;
    (void)session.subscribers().send(notification_frame(std::move(started)));

    auto op = run_engine(run);
    Outcome outcome = co_await std::move(op);
    session.publish_settings(run.chat);
    run.chat.release();

    const TurnState& state = session.turns();
    {
      auto locking = state.work_.lock();
      auto work = co_await std::move(locking);
      std::lock_guard lock(state.mu_);
      if (state.running_ && state.running_->turn_id == run.turn_id) state.running_.reset();
    }
    if (outcome.ok && !outcome.cancelled && run.host.suggestion) session.suggestion().arm(run.turn_id);
    v1::Notification last;
    if (outcome.ok) {
      last.set_turn_completed() =
          v1::TurnCompleted{.thread_id = session.thread_id(), .turn_id = run.turn_id, .cancelled = outcome.cancelled};
    } else {
      dovek_log::warn("dovek_app_server::live", "Dovek turn failed", {{"error", outcome.error}});
      last.set_turn_failed() = v1::TurnFailed{.thread_id = session.thread_id(),
                                              .turn_id = run.turn_id,
                                              .error = std::move(outcome.error),
                                              .reason = outcome.reason};
    }
    (void)session.subscribers().send(notification_frame(std::move(last)));
  }

  [[nodiscard]] static std::expected<v1::TurnStartResponse, v1::Error> start(
      const std::shared_ptr<const LiveSession>& session, const TurnHost& host, const v1::TurnStartRequest& request,
      PreparedInput prepared) {
    auto input = checked_input(session->thread_id(), request.thread_id, request.input);
    if (!input) return std::unexpected(input.error());
    const TurnState& state = session->turns();
    std::lock_guard lock(state.mu_);
    if (state.closed_) return std::unexpected(v1::Error{v1::ErrorCode::Conflict, kSessionClosed});
    if (state.running_) return std::unexpected(v1::Error{v1::ErrorCode::Conflict, kTurnRunning});
    // A fork holding the work lock, or a brief reader of the conversation: nothing waits here.
    auto work = state.work_.try_lock();
    if (!work) return std::unexpected(v1::Error{v1::ErrorCode::Conflict, kSessionBusy});
    auto chat = session->conversation_lock().try_lock();
    if (!chat) return std::unexpected(v1::Error{v1::ErrorCode::Conflict, kSessionBusy});
    if (auto claimed = session->input_ids().claim(input->id); !claimed) return std::unexpected(claimed.error());
    if (request.model) {
      if (auto switched = session->switch_model(*chat, *request.model); !switched)
        return std::unexpected(switched.error());
    }
    if (!host.runtime || !host.config || !host.paths)
      return std::unexpected(v1::Error{v1::ErrorCode::Internal, "This server cannot run turns"});
    session->suggestion().invalidate();
    if (!state.shells_)
      state.shells_ = dovek_tools::shell_process::ShellProcessManager::for_session(session->session_id());
    TurnRun run{.session = session,
                .host = host,
                .turn_id = input->id,
                .input = {},
                .cancel = CancelToken(),
                .created_at_unix_ms = static_cast<uint64_t>(dovek_formats::Timestamp::now().unix_ms()),
                .shells = state.shells_,
                .chat = std::move(*chat)};
    run.input.text = input->text;
    run.input.skill_contexts = std::move(prepared.skills.contexts);
    run.input.skill_mentions = std::move(prepared.skills.mentions);
    for (auto& file : prepared.files) {
      if (auto* image = std::get_if<attachments::Image>(&file)) {
        run.input.images.push_back(
            {.bytes = std::move(image->bytes), .mime = std::move(image->media_type), .detail = {}});
      } else {
        auto& doc = std::get<attachments::Document>(file);
        run.input.documents.push_back(
            {.mime = std::move(doc.media_type), .bytes = std::move(doc.bytes), .name = std::move(doc.name)});
      }
    }
    auto running = std::make_unique<TurnState::Running>();
    running->turn_id = input->id;
    running->cancel = run.cancel;
    running->task = dovek_async::spawn(host.runtime->executor(), task(std::move(run)));
    state.running_ = std::move(running);
    return v1::TurnStartResponse{.turn_id = input->id};
  }
};

std::expected<v1::TurnStartResponse, v1::Error> start_turn_request(const std::shared_ptr<const LiveSession>& session,
                                                                   const TurnHost& host,
                                                                   const v1::TurnStartRequest& request,
                                                                   PreparedInput prepared) {
  return TurnStarter::start(session, host, request, std::move(prepared));
}

}  // namespace dovek_app_server::live
