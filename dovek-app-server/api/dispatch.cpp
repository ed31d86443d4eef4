#include "dovek-app-server/api/dispatch.h"

#include <expected>
#include <optional>
#include <utility>

#include "async/awaitable.h"
#include "async/lock.h"
#include "dovek-app-server/api/agent_catalog.h"
#include "dovek-app-server/api/answers.h"
#include "dovek-app-server/api/app_server.h"
#include "dovek-app-server/api/attachment_requests.h"
#include "dovek-app-server/api/client.h"
#include "dovek-app-server/api/external.h"
#include "dovek-app-server/api/fork_requests.h"
#include "dovek-app-server/api/model_listing.h"
#include "dovek-app-server/api/reads.h"
#include "dovek-app-server/api/session_requests.h"
#include "dovek-app-server/api/session_settings.h"
#include "dovek-app-server/api/shell_stop.h"
#include "dovek-app-server/api/side_requests.h"
#include "dovek-app-server/api/stage.h"
#include "dovek-app-server/api/suggestions.h"
#include "dovek-app-server/api/threads.h"
#include "dovek-app-server/api/turn_host.h"
#include "dovek-app-server/api/workspace_requests.h"
#include "dovek-app-server/backend/session.h"
#include "dovek-app-server/hub.h"
#include "dovek-app-server/hub/stop.h"
#include "dovek-app-server/live/browser_action.h"
#include "dovek-app-server/live/goals.h"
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

// The reply, filled by the handler into `out`, or the error that takes its place.
using Reply = std::expected<void, Error>;

// What input for the viewed session passes before either engine sees it: the session must belong
// to the current account, and input that carries uploads finds the connection's uploads held
// under the account it is sent from.
dovek_async::Async<Reply> admit_input(std::shared_ptr<AppServer> app, hub::SessionHandle session,
                                      const std::optional<dovek_protocol::v1::TurnInput>& input) {
  auto checking = external::check_session_account(app->credentials(), external::owner_of(*session));
  if (auto checked = co_await std::move(checking); !checked) co_return std::unexpected(std::move(checked.error()));
  if (input && !input->attachments.empty()) {
    auto settling = attachment_requests::owner(app);
    if (auto owner = co_await std::move(settling); !owner) co_return std::unexpected(std::move(owner.error()));
  }
  co_return Reply{};
}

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
    case Request::kSessionListRequest: {
      auto op = session_requests::list_sessions(app, std::move(*request.session_list_request()));
      auto r = co_await std::move(op);
      if (!r) co_return std::unexpected(r.error());
      out.set_session_list_response() = std::move(*r);
      co_return Reply{};
    }
    case Request::kSessionChangeRequest: {
      auto op = session_requests::change_session(app, std::move(*request.session_change_request()));
      auto r = co_await std::move(op);
      if (!r) co_return std::unexpected(r.error());
      out.set_session_update_response() = std::move(*r);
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
    case Request::kHistoryReadRequest: {
      auto op = reads::read_history_page(app, std::move(*request.history_read_request()));
      auto r = co_await std::move(op);
      if (!r) co_return std::unexpected(r.error());
      out.set_history_read_response() = std::move(*r);
      co_return Reply{};
    }
    case Request::kToolResultReadRequest: {
      auto op = reads::read_tool_result(app, std::move(*request.tool_result_read_request()));
      auto r = co_await std::move(op);
      if (!r) co_return std::unexpected(r.error());
      out.set_text_page() = std::move(*r);
      co_return Reply{};
    }
    case Request::kSessionAttachmentReadRequest: {
      auto op = reads::read_session_attachment(app, std::move(*request.session_attachment_read_request()));
      auto r = co_await std::move(op);
      if (!r) co_return std::unexpected(r.error());
      out.set_session_attachment_page() = std::move(*r);
      co_return Reply{};
    }
    case Request::kAgentCatalogRequest: {
      auto op = agent_catalog::list_agents(app, std::move(*request.agent_catalog_request()));
      auto r = co_await std::move(op);
      if (!r) co_return std::unexpected(r.error());
      out.set_agent_catalog_response() = std::move(*r);
      co_return Reply{};
    }
    case Request::kModelCatalogRequest: {
      auto op = models::model_catalog(app);
      out.set_model_catalog_response() = co_await std::move(op);
      co_return Reply{};
    }
    case Request::kLiveSessionsRequest: {
      auto op = stage::list_stage(app, std::move(*request.live_sessions_request()), nullptr);
      auto r = co_await std::move(op);
      if (!r) co_return std::unexpected(r.error());
      out.set_live_sessions_response() = std::move(*r);
      co_return Reply{};
    }
    case Request::kThreadSettingsUpdateRequest: {
      auto op = session_settings::update_settings(app, std::move(*request.thread_settings_update_request()));
      auto r = co_await std::move(op);
      if (!r) co_return std::unexpected(r.error());
      out.set_thread_settings() = std::move(*r);
      co_return Reply{};
    }
    case Request::kThreadMcpReloadRequest: {
      auto op = session_settings::reload_mcp(app, std::move(*request.thread_mcp_reload_request()));
      auto r = co_await std::move(op);
      if (!r) co_return std::unexpected(r.error());
      out.set_thread_tools() = std::move(*r);
      co_return Reply{};
    }
    case Request::kThreadToolsReadRequest: {
      auto op = session_settings::read_tools(app, std::move(*request.thread_tools_read_request()));
      auto r = co_await std::move(op);
      if (!r) co_return std::unexpected(r.error());
      out.set_thread_tools() = std::move(*r);
      co_return Reply{};
    }
    case Request::kTurnStartRequest: {
      auto installed = app->installed_session();
      if (!installed)
        co_return std::unexpected(error(ErrorCode::Conflict, "no active thread; call thread/start first"));
      auto admitting = admit_input(app, installed, request.turn_start_request()->input);
      if (auto admitted = co_await std::move(admitting); !admitted) co_return admitted;
      const Requester from(*app);
      auto op = installed->start_turn(from, std::move(*request.turn_start_request()));
      auto r = co_await std::move(op);
      if (!r) co_return std::unexpected(r.error());
      out.set_turn_start_response() = std::move(*r);
      co_return Reply{};
    }
    case Request::kThreadCompactRequest: {
      auto session = app->native_session();
      if (!session) co_return std::unexpected(session.error());
      auto op = live::start_compaction(*session, turn_host(*app), std::move(*request.thread_compact_request()));
      auto r = co_await std::move(op);
      if (!r) co_return std::unexpected(r.error());
      out.set_turn_start_response() = std::move(*r);
      co_return Reply{};
    }
    case Request::kBrowserCredentialFillRequest: {
      auto session = app->native_session();
      if (!session) co_return std::unexpected(session.error());
      auto op = live::browser_action::fill_login(
          *session, turn_host(*app), std::move(*request.browser_credential_fill_request()), app->interactive());
      auto r = co_await std::move(op);
      if (!r) co_return std::unexpected(r.error());
      out.set_turn_start_response() = std::move(*r);
      co_return Reply{};
    }
    case Request::kShellRunRequest: {
      auto session = app->native_session();
      if (!session) co_return std::unexpected(session.error());
      auto op = live::run_user_shell(*session, turn_host(*app), std::move(*request.shell_run_request()));
      auto r = co_await std::move(op);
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
      auto installed = app->installed_session();
      if (!installed) co_return std::unexpected(error(ErrorCode::InvalidParams, "thread is not installed"));
      auto op = installed->interrupt_turn(std::move(*request.turn_interrupt_request()));
      auto r = co_await std::move(op);
      if (!r) co_return std::unexpected(r.error());
      out.set_accepted() = *r;
      co_return Reply{};
    }
    case Request::kTurnSteerRequest: {
      auto installed = app->installed_session();
      if (!installed) co_return std::unexpected(error(ErrorCode::Conflict, "no active thread"));
      auto admitting = admit_input(app, installed, request.turn_steer_request()->input);
      if (auto admitted = co_await std::move(admitting); !admitted) co_return admitted;
      const Requester from(*app);
      auto op = installed->steer_turn(from, std::move(*request.turn_steer_request()));
      auto r = co_await std::move(op);
      if (!r) co_return std::unexpected(r.error());
      out.set_accepted() = *r;
      co_return Reply{};
    }
    case Request::kThreadRewindRequest: {
      auto installed = app->installed_session();
      if (!installed) co_return std::unexpected(error(ErrorCode::InvalidParams, "thread is not installed"));
      auto admitting = admit_input(app, installed, request.thread_rewind_request()->replacement);
      if (auto admitted = co_await std::move(admitting); !admitted) co_return admitted;
      const Requester from(*app);
      auto op = installed->rewind_turn(from, std::move(*request.thread_rewind_request()));
      auto r = co_await std::move(op);
      if (!r) co_return std::unexpected(r.error());
      out.set_thread_info() = std::move(*r);
      co_return Reply{};
    }
    case Request::kThreadGoalRequest: {
      auto session = app->native_session();
      if (!session) co_return std::unexpected(session.error());
      auto op = live::goals::set_goal(*session, turn_host(*app), std::move(*request.thread_goal_request()),
                                      app->presentation());
      auto r = co_await std::move(op);
      if (!r) co_return std::unexpected(r.error());
      out.set_thread_settings() = std::move(*r);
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
    case Request::kDirectoryListRequest:
    case Request::kDirectoryCreateRequest:
    case Request::kFileReadRequest:
    case Request::kProjectListRequest:
    case Request::kProjectCreateRequest:
    case Request::kProjectUpdateRequest:
    case Request::kProjectDeleteRequest:
    case Request::kWorkspaceChangesRequest:
    case Request::kCanvasListRequest:
    case Request::kCanvasOpen:
    case Request::kCanvasState:
    case Request::kCanvasStop:
    case Request::kPromptCatalogRequest: {
      auto op = workspace_requests::handle(app, request, out);
      co_return co_await std::move(op);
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
  // A request on the viewed session uses it until its reply: a deletion meanwhile is refused.
  std::optional<dovek_async::RwLock::ReadGuard> in_use;
  if (!skips_viewer_check(request)) {
    if (auto installed = app->installed_session()) {
      if (!installed->subscribers().contains(app->subscriber_id()))
        co_return std::unexpected(error(ErrorCode::Conflict, kOtherViewer));
      auto using_session = installed->operation_lock().read();
      in_use = co_await std::move(using_session);
    }
  }
  auto op = run_handler(app, request, out);
  co_return co_await std::move(op);
}

}  // namespace

bool starts_work(uint32_t method) {
  switch (method) {
    case Request::kThreadStartRequest:
    case Request::kThreadResumeRequest:
    case Request::kTurnStartRequest:
    case Request::kThreadCompactRequest:
    case Request::kThreadClearRequest:
    case Request::kTurnSteerRequest:
    case Request::kShellRunRequest:
    case Request::kShellStopRequest:
    case Request::kThreadGoalRequest:
    case Request::kThreadForkRequest:
    case Request::kThreadSideOpenRequest:
    case Request::kBrowserCredentialFillRequest:
    case Request::kCanvasOpen:
    case Request::kCanvasState:
    case Request::kCanvasStop:
    case Request::kAttachmentImportBeginRequest:
    case Request::kAttachmentImportWriteRequest:
    case Request::kAttachmentImportFinishRequest:
      return true;
    default:
      return false;
  }
}

bool skips_viewer_check(const Request& request) {
  switch (request.method.number()) {
    case Request::kInitializeRequest:
    case Request::kThreadStartRequest:
    case Request::kThreadResumeRequest:
    case Request::kSessionListRequest:
    case Request::kSessionChangeRequest:
    case Request::kServerShutdownRequest:
    case Request::kModelCatalogRequest:
    case Request::kLiveSessionsRequest:
    case Request::kPromptSuggestionCancelRequest:
    case Request::kServerRetireRequest:
    case Request::kAgentCatalogRequest:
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
