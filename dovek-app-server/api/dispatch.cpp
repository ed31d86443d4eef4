#include "dovek-app-server/api/dispatch.h"

#include <expected>
#include <optional>
#include <utility>

#include "async/awaitable.h"
#include "async/lock.h"
#include "dovek-app-server/api/answers.h"
#include "dovek-app-server/api/app_server.h"
#include "dovek-app-server/api/attachment_requests.h"
#include "dovek-app-server/api/client.h"
#include "dovek-app-server/api/fork_requests.h"
#include "dovek-app-server/api/shell_stop.h"
#include "dovek-app-server/api/side_requests.h"
#include "dovek-app-server/api/suggestions.h"
#include "dovek-app-server/api/threads.h"
#include "dovek-app-server/api/turn_preparation.h"
#include "dovek-app-server/backend/session.h"
#include "dovek-app-server/hub.h"
#include "dovek-app-server/hub/stop.h"
#include "dovek-app-server/live/browser_action.h"
#include "dovek-app-server/live/session.h"
#include "dovek-app-server/live/shell_requests.h"
#include "dovek-app-server/live/turn_sink.h"
#include "dovek-app-server/live/turn_task.h"
#include "dovek-runtime/credentials.h"

namespace dovek_app_server::api {

namespace {

using dovek_protocol::v1::Error;
using dovek_protocol::v1::ErrorCode;
using dovek_protocol::v1::Request;
using dovek_protocol::v1::Response;

Error error(ErrorCode code, const char* message) { return Error{code, message}; }

// What the connection's turns need of the server.
live::TurnHost turn_host(const AppServer& app) {
  return live::TurnHost{.runtime = app.origin().runtime,
                        .credentials = app.credential_provider(),
                        .config = app.shared_config(),
                        .paths = app.paths(),
                        .output_limit = app.interactive() ? live::kInteractiveOutputLimit : live::kOutputLimit,
                        .suggestion = app.interactive()};
}

// The reply, filled by the handler into `out`, or the error that takes its place.
using Reply = std::expected<void, Error>;

dovek_async::Async<Reply> run_handler(std::shared_ptr<AppServer> app, Request& request, Response& out) {
  switch (request.method.number()) {
    case Request::kInitializeRequest: {
      auto op = client::initialize(*app, std::move(*request.initialize_request()));
      auto r = co_await std::move(op);
      if (!r) co_return std::unexpected(r.error());
      out.set_initialize_response() = std::move(*r);
      co_return Reply{};
    }
    case Request::kThreadStartRequest: {
      auto op = threads::start_thread(app, std::move(*request.thread_start_request()));
      auto r = co_await std::move(op);
      if (!r) co_return std::unexpected(r.error());
      out.set_thread_info() = std::move(*r);
      co_return Reply{};
    }
    case Request::kThreadResumeRequest: {
      auto op = threads::resume_thread(app, std::move(*request.thread_resume_request()));
      auto r = co_await std::move(op);
      if (!r) co_return std::unexpected(r.error());
      out.set_thread_info() = std::move(*r);
      co_return Reply{};
    }
    case Request::kThreadClearRequest: {
      auto op = threads::clear_thread(app, std::move(*request.thread_clear_request()));
      auto r = co_await std::move(op);
      if (!r) co_return std::unexpected(r.error());
      out.set_thread_info() = std::move(*r);
      co_return Reply{};
    }
    case Request::kThreadForkOptionsRequest: {
      auto op = fork::fork_options(app, std::move(*request.thread_fork_options_request()));
      auto r = co_await std::move(op);
      if (!r) co_return std::unexpected(r.error());
      out.set_thread_fork_options() = std::move(*r);
      co_return Reply{};
    }
    case Request::kThreadForkRequest: {
      auto op = fork::fork_thread(app, std::move(*request.thread_fork_request()));
      auto r = co_await std::move(op);
      if (!r) co_return std::unexpected(r.error());
      out.set_thread_info() = std::move(*r);
      co_return Reply{};
    }
    case Request::kThreadSideOpenRequest: {
      auto op = side::open_side(app, std::move(*request.thread_side_open_request()));
      auto r = co_await std::move(op);
      if (!r) co_return std::unexpected(r.error());
      out.set_thread_info() = std::move(*r);
      co_return Reply{};
    }
    case Request::kThreadSideCloseRequest: {
      auto op = side::close_side_request(app, std::move(*request.thread_side_close_request()));
      auto r = co_await std::move(op);
      if (!r) co_return std::unexpected(r.error());
      out.set_accepted() = *r;
      co_return Reply{};
    }
    case Request::kTurnStartRequest: {
      if (!app->installed_session())
        co_return std::unexpected(error(ErrorCode::Conflict, "no active thread; call thread/start first"));
      auto session = app->native_session();
      if (!session) co_return std::unexpected(session.error());
      auto preparing = turn_preparation::prepare(app, **session, *request.turn_start_request());
      auto prepared = co_await std::move(preparing);
      if (!prepared) co_return std::unexpected(prepared.error());
      const bool carries_files = !prepared->files.empty();
      auto r = live::start_turn_request(*session, turn_host(*app), *request.turn_start_request(), std::move(*prepared));
      if (!r) co_return std::unexpected(r.error());
      // The message's uploads went into the turn; a failed start keeps them for a retry.
      if (carries_files) {
        auto releasing = app->imports().release_message_imports(request.turn_start_request()->input->id);
        co_await std::move(releasing);
      }
      out.set_turn_start_response() = std::move(*r);
      co_return Reply{};
    }
    case Request::kBrowserCredentialFillRequest: {
      auto session = app->native_session();
      if (!session) co_return std::unexpected(session.error());
      auto r = live::browser_action::fill_login(*session, turn_host(*app), *request.browser_credential_fill_request(),
                                                app->interactive());
      if (!r) co_return std::unexpected(r.error());
      out.set_turn_start_response() = std::move(*r);
      co_return Reply{};
    }
    case Request::kShellRunRequest: {
      auto session = app->native_session();
      if (!session) co_return std::unexpected(session.error());
      auto r = live::run_user_shell(*session, turn_host(*app), *request.shell_run_request());
      if (!r) co_return std::unexpected(r.error());
      out.set_turn_start_response() = std::move(*r);
      co_return Reply{};
    }
    case Request::kShellListRequest: {
      auto session = app->native_session();
      if (!session) co_return std::unexpected(session.error());
      auto r = live::shell_snapshot(**session, *request.shell_list_request());
      if (!r) co_return std::unexpected(r.error());
      out.set_shell_processes() = std::move(*r);
      co_return Reply{};
    }
    case Request::kShellStopRequest: {
      auto op = shells::stop_shell_processes(app, std::move(*request.shell_stop_request()));
      auto r = co_await std::move(op);
      if (!r) co_return std::unexpected(r.error());
      out.set_shell_stopped() = *r;
      co_return Reply{};
    }
    case Request::kTurnInterruptRequest: {
      auto session = app->native_session();
      if (!session) co_return std::unexpected(session.error());
      const auto& interrupt = *request.turn_interrupt_request();
      if (interrupt.thread_id != (*session)->thread_id())
        co_return std::unexpected(error(ErrorCode::InvalidParams, "unknown thread_id"));
      std::optional<std::string_view> turn;
      if (interrupt.turn_id) turn = *interrupt.turn_id;
      out.set_accepted().accepted = (*session)->turns().interrupt(turn);
      co_return Reply{};
    }
    case Request::kApprovalRespondRequest: {
      auto op = answers::respond_approval(app, std::move(*request.approval_respond_request()));
      auto r = co_await std::move(op);
      if (!r) co_return std::unexpected(r.error());
      out.set_accepted() = *r;
      co_return Reply{};
    }
    case Request::kUserInputRespondRequest: {
      auto op = answers::respond_user_input(app, std::move(*request.user_input_respond_request()));
      out.set_accepted() = co_await std::move(op);
      co_return Reply{};
    }
    case Request::kServerShutdownRequest: {
      auto op = hub::stop_server(hub::stop_view(app->hub()), app->remote(), app->paths(),
                                 std::move(*request.server_shutdown_request()));
      auto r = co_await std::move(op);
      if (!r) co_return std::unexpected(r.error());
      out.set_server_shutdown_response() = std::move(*r);
      co_return Reply{};
    }
    case Request::kServerRetireRequest: {
      auto op = hub::retire_server(hub::stop_view(app->hub()), app->remote(), app->paths());
      auto r = co_await std::move(op);
      if (!r) co_return std::unexpected(r.error());
      out.set_server_retire_response() = *r;
      co_return Reply{};
    }
    case Request::kPromptSuggestionCancelRequest:
      // Nothing to cancel is no failure: the client only wants no later suggestion.
      app->suggestions().cancel(static_cast<uint64_t>(request.prompt_suggestion_cancel_request()->request_id));
      out.set_accepted().accepted = true;
      co_return Reply{};
    case Request::kPromptSuggestionRequest: {
      auto op = suggestions::suggest_prompt(app, std::move(*request.prompt_suggestion_request()));
      auto r = co_await std::move(op);
      if (!r) co_return std::unexpected(r.error());
      out.set_prompt_suggestion_response() = std::move(*r);
      co_return Reply{};
    }
    case Request::kAttachmentImportBeginRequest: {
      auto op = attachment_requests::begin(app, std::move(*request.attachment_import_begin_request()));
      auto r = co_await std::move(op);
      if (!r) co_return std::unexpected(r.error());
      out.set_attachment_import_progress() = *r;
      co_return Reply{};
    }
    case Request::kAttachmentImportWriteRequest: {
      auto op = attachment_requests::write(app, std::move(*request.attachment_import_write_request()));
      auto r = co_await std::move(op);
      if (!r) co_return std::unexpected(r.error());
      out.set_attachment_import_progress() = *r;
      co_return Reply{};
    }
    case Request::kAttachmentImportFinishRequest: {
      auto op = attachment_requests::finish(app, std::move(*request.attachment_import_finish_request()));
      auto r = co_await std::move(op);
      if (!r) co_return std::unexpected(r.error());
      out.set_attachment_import_ready() = std::move(*r);
      co_return Reply{};
    }
    case Request::kAttachmentImportCancelRequest: {
      auto op = attachment_requests::cancel(app, std::move(*request.attachment_import_cancel_request()));
      auto r = co_await std::move(op);
      if (!r) co_return std::unexpected(r.error());
      out.set_accepted() = *r;
      co_return Reply{};
    }
    case Request::kDaemonUpdateRequest:
      co_return std::unexpected(error(ErrorCode::Forbidden, kDaemonUpdate));
    default:
      co_return std::unexpected(error(ErrorCode::Internal, kNotServed));
  }
}

// Admission, then the handler; the gate permit is held until the reply is made.
dovek_async::Async<Reply> dispatch(std::shared_ptr<AppServer> app, Request& request, Response& out) {
  const uint32_t method = request.method.number();
  if (method != Request::kInitializeRequest && !app->is_initialized())
    co_return std::unexpected(error(ErrorCode::NotInitialized, kNotInitialized));
  if (app->remote()) {
    auto op = app->credential_provider()->credential(std::nullopt);
    auto credential = co_await std::move(op);
    if (!credential) co_return std::unexpected(error(ErrorCode::Forbidden, kHostSignIn));
  }
  std::optional<dovek_async::RwLock::ReadGuard> permit;
  if (starts_work(method) && app->hub()) {
    auto op = app->hub()->admit();
    permit = co_await std::move(op);
    if (!permit) co_return std::unexpected(error(ErrorCode::Conflict, kStopping));
  }
  if (!skips_viewer_check(request)) {
    if (auto installed = app->installed_session();
        installed && !installed->subscribers().contains(app->subscriber_id()))
      co_return std::unexpected(error(ErrorCode::Conflict, kOtherViewer));
  }
  auto op = run_handler(app, request, out);
  co_return co_await std::move(op);
}

}  // namespace

bool starts_work(uint32_t method) {
  switch (method) {
    case 3:
    case 4:
    case 8:
    case 19:
    case 20:
    case 21:
    case 26:
    case 28:
    case 30:
    case 40:
    case 42:
    case 45:
    case 47:
    case 48:
    case 49:
    case 51:
    case 52:
    case 53:
      return true;
    default:
      return false;
  }
}

bool skips_viewer_check(const Request& request) {
  switch (request.method.number()) {
    case 2:
    case 3:
    case 4:
    case 7:
    case 16:
    case 32:
    case 33:
    case 34:
    case 36:
    case 38:
    case 44:
      return true;
    case Request::kPromptCatalogRequest:
      return request.prompt_catalog_request()->scope.number() != dovek_protocol::v1::PromptCatalogRequest::kThreadId;
    default:
      return false;
  }
}

dovek_async::Async<Response> handle_request(std::shared_ptr<AppServer> app, Request request) {
  Response response;
  response.id = request.id;
  if (!request.method) {
    response.set_error() = error(ErrorCode::InvalidRequest, kNoKnownMethod);
    co_return response;
  }
  auto op = dispatch(std::move(app), request, response);
  auto reply = co_await std::move(op);
  if (!reply) response.set_error() = std::move(reply.error());
  co_return response;
}

}  // namespace dovek_app_server::api
