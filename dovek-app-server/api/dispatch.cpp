#include "dovek-app-server/api/dispatch.h"

#include <expected>
#include <optional>
#include <utility>

#include "async/admission.h"
#include "async/awaitable.h"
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
#include "dovek-app-server/session_list.h"
#include "dovek-runtime/credentials.h"

namespace dovek_app_server::api {

namespace {

using dovek_protocol::v1::Error;
using dovek_protocol::v1::ErrorCode;
using dovek_protocol::v1::Request;
using dovek_protocol::v1::Response;
namespace v1 = dovek_protocol::v1;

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

template <class T>
using Answer = dovek_async::Async<std::expected<T, Error>>;
using App = std::shared_ptr<AppServer>;

// The handlers that do not take the connection and the request's body alone, in the shape of
// those that do.

Answer<v1::InitializeResponse> initialize(App app, v1::InitializeRequest request) {
  auto op = client::initialize(*app, std::move(request));
  co_return co_await std::move(op);
}

Answer<v1::ModelCatalogResponse> model_catalog(App app, v1::ModelCatalogRequest) {
  auto op = models::model_catalog(app);
  co_return co_await std::move(op);
}

Answer<v1::LiveSessionsResponse> list_stage(App app, v1::LiveSessionsRequest request) {
  auto op = stage::list_stage(app, std::move(request),
                              [](const std::filesystem::path& transcript, const std::string& account) {
                                std::optional<stage::TranscriptSummary> out;
                                if (auto saved = session_list::summary_of_transcript(transcript, account))
                                  out = stage::TranscriptSummary{.title = std::move(saved->title),
                                                                 .recency_at_unix_ms = saved->recency_at_unix_ms};
                                return out;
                              });
  co_return co_await std::move(op);
}

Answer<v1::TurnStartResponse> start_turn(App app, v1::TurnStartRequest request) {
  auto installed = app->installed_session();
  if (!installed) co_return std::unexpected(error(ErrorCode::Conflict, "no active thread; call thread/start first"));
  auto admitting = admit_input(app, installed, request.input);
  if (auto admitted = co_await std::move(admitting); !admitted) co_return std::unexpected(admitted.error());
  const Requester from(*app);
  auto op = installed->start_turn(from, std::move(request));
  co_return co_await std::move(op);
}

Answer<v1::TurnStartResponse> compact(App app, v1::ThreadCompactRequest request) {
  auto session = app->native_session();
  if (!session) co_return std::unexpected(session.error());
  auto op = live::start_compaction(*session, turn_host(*app), std::move(request));
  co_return co_await std::move(op);
}

Answer<v1::TurnStartResponse> fill_login(App app, v1::BrowserCredentialFillRequest request) {
  auto session = app->native_session();
  if (!session) co_return std::unexpected(session.error());
  auto op = live::browser_action::fill_login(*session, turn_host(*app), std::move(request), app->interactive());
  co_return co_await std::move(op);
}

Answer<v1::TurnStartResponse> run_shell(App app, v1::ShellRunRequest request) {
  auto session = app->native_session();
  if (!session) co_return std::unexpected(session.error());
  auto op = live::run_user_shell(*session, turn_host(*app), std::move(request));
  co_return co_await std::move(op);
}

Answer<v1::ShellProcesses> list_shells(App app, v1::ShellListRequest request) {
  auto session = app->native_session();
  if (!session) co_return std::unexpected(session.error());
  co_return live::shell_snapshot(**session, request);
}

Answer<v1::Accepted> interrupt_turn(App app, v1::TurnInterruptRequest request) {
  auto installed = app->installed_session();
  // An interrupt never fails: with no thread there is nothing it could stop.
  if (!installed) co_return v1::Accepted{.accepted = false};
  auto op = installed->interrupt_turn(std::move(request));
  co_return co_await std::move(op);
}

Answer<v1::Accepted> steer_turn(App app, v1::TurnSteerRequest request) {
  auto installed = app->installed_session();
  if (!installed) co_return std::unexpected(error(ErrorCode::Conflict, "no active thread"));
  auto admitting = admit_input(app, installed, request.input);
  if (auto admitted = co_await std::move(admitting); !admitted) co_return std::unexpected(admitted.error());
  const Requester from(*app);
  auto op = installed->steer_turn(from, std::move(request));
  co_return co_await std::move(op);
}

Answer<v1::ThreadInfo> rewind_turn(App app, v1::ThreadRewindRequest request) {
  auto installed = app->installed_session();
  if (!installed) co_return std::unexpected(error(ErrorCode::InvalidParams, "thread is not installed"));
  auto admitting = admit_input(app, installed, request.replacement);
  if (auto admitted = co_await std::move(admitting); !admitted) co_return std::unexpected(admitted.error());
  const Requester from(*app);
  auto op = installed->rewind_turn(from, std::move(request));
  co_return co_await std::move(op);
}

Answer<v1::ThreadSettings> set_goal(App app, v1::ThreadGoalRequest request) {
  auto session = app->native_session();
  if (!session) co_return std::unexpected(session.error());
  auto op = live::goals::set_goal(*session, turn_host(*app), std::move(request), app->presentation());
  co_return co_await std::move(op);
}

Answer<v1::Accepted> respond_user_input(App app, v1::UserInputRespondRequest request) {
  auto op = answers::respond_user_input(app, std::move(request));
  co_return co_await std::move(op);
}

Answer<v1::ServerShutdownResponse> stop_server(App app, v1::ServerShutdownRequest request) {
  auto op = hub::stop_server(hub::stop_view(app->hub()), app->remote(), app->paths(), std::move(request));
  co_return co_await std::move(op);
}

Answer<v1::ServerRetireResponse> retire_server(App app, v1::ServerRetireRequest) {
  auto op = hub::retire_server(hub::stop_view(app->hub()), app->remote(), app->paths());
  co_return co_await std::move(op);
}

Answer<v1::Accepted> cancel_suggestion(App app, v1::PromptSuggestionCancelRequest request) {
  // Nothing to cancel is no failure: the client only wants no later suggestion.
  app->suggestions().cancel(static_cast<uint64_t>(request.request_id));
  co_return v1::Accepted{.accepted = true};
}

Answer<v1::Accepted> update_daemon(App, v1::DaemonUpdateRequest) {
  co_return std::unexpected(error(ErrorCode::Forbidden, kDaemonUpdate));
}

// One method: the handler, the request's body it takes and the reply's place in the response.
template <class Handler>
struct BodyOf;
template <class Out, class Body>
struct BodyOf<Answer<Out> (*)(App, Body)> {
  using type = Body;
};
template <auto kHandler>
using Take = typename BodyOf<decltype(kHandler)>::type* (Request::*)();

template <auto kHandler, Take<kHandler> kBody, auto kReply>
dovek_async::Async<Reply> serve(App app, Request& request, Response& out) {
  auto op = kHandler(std::move(app), std::move(*(request.*kBody)()));
  auto r = co_await std::move(op);
  if (!r) co_return std::unexpected(std::move(r.error()));
  (out.*kReply)() = std::move(*r);
  co_return Reply{};
}

// The workspace's, the projects' and the canvases' requests, and the prompt catalog, answer
// themselves.
dovek_async::Async<Reply> serve_workspace(App app, Request& request, Response& out) {
  auto op = workspace_requests::handle(std::move(app), request, out);
  co_return co_await std::move(op);
}

struct Method {
  uint32_t number;
  dovek_async::Async<Reply> (*serve)(App, Request&, Response&);
};

// Every method this server answers.
constexpr Method kMethods[] = {
    {Request::kInitializeRequest, serve<initialize, &Request::initialize_request, &Response::set_initialize_response>},
    {Request::kThreadStartRequest,
     serve<threads::start_thread, &Request::thread_start_request, &Response::set_thread_info>},
    {Request::kThreadResumeRequest,
     serve<threads::resume_thread, &Request::thread_resume_request, &Response::set_thread_info>},
    {Request::kThreadClearRequest,
     serve<threads::clear_thread, &Request::thread_clear_request, &Response::set_thread_info>},
    {Request::kSessionListRequest,
     serve<session_requests::list_sessions, &Request::session_list_request, &Response::set_session_list_response>},
    {Request::kSessionChangeRequest,
     serve<session_requests::change_session, &Request::session_change_request, &Response::set_session_update_response>},
    {Request::kThreadForkOptionsRequest,
     serve<fork::fork_options, &Request::thread_fork_options_request, &Response::set_thread_fork_options>},
    {Request::kThreadForkRequest, serve<fork::fork_thread, &Request::thread_fork_request, &Response::set_thread_info>},
    {Request::kThreadSideOpenRequest,
     serve<side::open_side, &Request::thread_side_open_request, &Response::set_thread_info>},
    {Request::kThreadSideCloseRequest,
     serve<side::close_side_request, &Request::thread_side_close_request, &Response::set_accepted>},
    {Request::kHistoryReadRequest,
     serve<reads::read_history_page, &Request::history_read_request, &Response::set_history_read_response>},
    {Request::kToolResultReadRequest,
     serve<reads::read_tool_result, &Request::tool_result_read_request, &Response::set_text_page>},
    {Request::kSessionAttachmentReadRequest,
     serve<reads::read_session_attachment, &Request::session_attachment_read_request,
           &Response::set_session_attachment_page>},
    {Request::kAgentCatalogRequest,
     serve<agent_catalog::list_agents, &Request::agent_catalog_request, &Response::set_agent_catalog_response>},
    {Request::kModelCatalogRequest,
     serve<model_catalog, &Request::model_catalog_request, &Response::set_model_catalog_response>},
    {Request::kLiveSessionsRequest,
     serve<list_stage, &Request::live_sessions_request, &Response::set_live_sessions_response>},
    {Request::kThreadSettingsUpdateRequest,
     serve<session_settings::update_settings, &Request::thread_settings_update_request,
           &Response::set_thread_settings>},
    {Request::kThreadMcpReloadRequest,
     serve<session_settings::reload_mcp, &Request::thread_mcp_reload_request, &Response::set_thread_tools>},
    {Request::kThreadToolsReadRequest,
     serve<session_settings::read_tools, &Request::thread_tools_read_request, &Response::set_thread_tools>},
    {Request::kTurnStartRequest, serve<start_turn, &Request::turn_start_request, &Response::set_turn_start_response>},
    {Request::kThreadCompactRequest,
     serve<compact, &Request::thread_compact_request, &Response::set_turn_start_response>},
    {Request::kBrowserCredentialFillRequest,
     serve<fill_login, &Request::browser_credential_fill_request, &Response::set_turn_start_response>},
    {Request::kShellRunRequest, serve<run_shell, &Request::shell_run_request, &Response::set_turn_start_response>},
    {Request::kShellListRequest, serve<list_shells, &Request::shell_list_request, &Response::set_shell_processes>},
    {Request::kShellStopRequest,
     serve<shells::stop_shell_processes, &Request::shell_stop_request, &Response::set_shell_stopped>},
    {Request::kTurnInterruptRequest, serve<interrupt_turn, &Request::turn_interrupt_request, &Response::set_accepted>},
    {Request::kTurnSteerRequest, serve<steer_turn, &Request::turn_steer_request, &Response::set_accepted>},
    {Request::kThreadRewindRequest, serve<rewind_turn, &Request::thread_rewind_request, &Response::set_thread_info>},
    {Request::kThreadGoalRequest, serve<set_goal, &Request::thread_goal_request, &Response::set_thread_settings>},
    {Request::kApprovalRespondRequest,
     serve<answers::respond_approval, &Request::approval_respond_request, &Response::set_accepted>},
    {Request::kUserInputRespondRequest,
     serve<respond_user_input, &Request::user_input_respond_request, &Response::set_accepted>},
    {Request::kServerShutdownRequest,
     serve<stop_server, &Request::server_shutdown_request, &Response::set_server_shutdown_response>},
    {Request::kServerRetireRequest,
     serve<retire_server, &Request::server_retire_request, &Response::set_server_retire_response>},
    {Request::kDirectoryListRequest, serve_workspace},
    {Request::kDirectoryCreateRequest, serve_workspace},
    {Request::kFileReadRequest, serve_workspace},
    {Request::kProjectListRequest, serve_workspace},
    {Request::kProjectCreateRequest, serve_workspace},
    {Request::kProjectUpdateRequest, serve_workspace},
    {Request::kProjectDeleteRequest, serve_workspace},
    {Request::kWorkspaceChangesRequest, serve_workspace},
    {Request::kCanvasListRequest, serve_workspace},
    {Request::kCanvasOpen, serve_workspace},
    {Request::kCanvasState, serve_workspace},
    {Request::kCanvasStop, serve_workspace},
    {Request::kPromptCatalogRequest, serve_workspace},
    {Request::kPromptSuggestionCancelRequest,
     serve<cancel_suggestion, &Request::prompt_suggestion_cancel_request, &Response::set_accepted>},
    {Request::kPromptSuggestionRequest, serve<suggestions::suggest_prompt, &Request::prompt_suggestion_request,
                                              &Response::set_prompt_suggestion_response>},
    {Request::kAttachmentImportBeginRequest,
     serve<attachment_requests::begin, &Request::attachment_import_begin_request,
           &Response::set_attachment_import_progress>},
    {Request::kAttachmentImportWriteRequest,
     serve<attachment_requests::write, &Request::attachment_import_write_request,
           &Response::set_attachment_import_progress>},
    {Request::kAttachmentImportFinishRequest,
     serve<attachment_requests::finish, &Request::attachment_import_finish_request,
           &Response::set_attachment_import_ready>},
    {Request::kAttachmentImportCancelRequest,
     serve<attachment_requests::cancel, &Request::attachment_import_cancel_request, &Response::set_accepted>},
    {Request::kDaemonUpdateRequest, serve<update_daemon, &Request::daemon_update_request, &Response::set_accepted>},
};

dovek_async::Async<Reply> run_handler(App app, Request& request, Response& out) {
  const uint32_t number = request.method.number();
  for (const Method& method : kMethods) {
    if (method.number != number) continue;
    auto op = method.serve(std::move(app), request, out);
    co_return co_await std::move(op);
  }
  co_return std::unexpected(Error{ErrorCode::Internal, no_handler(number)});
}

// Admission, then the handler; the gate permit is held until the reply is made.
dovek_async::Async<Reply> dispatch(std::shared_ptr<AppServer> app, Request& request, Response& out) {
  const uint32_t method = request.method.number();
  if (method != Request::kInitializeRequest && !app->is_initialized())
    co_return std::unexpected(error(ErrorCode::NotInitialized, kNotInitialized));
  if (app->remote()) {
    auto op = app->credentials().credential(std::nullopt);
    auto credential = co_await std::move(op);
    if (!credential) co_return std::unexpected(error(ErrorCode::Forbidden, kHostSignIn));
  }
  std::optional<dovek_async::Admission::Ticket> permit;
  if (starts_work(method) && app->hub()) {
    auto op = app->hub()->admit();
    permit = co_await std::move(op);
    if (!permit) co_return std::unexpected(error(ErrorCode::Conflict, kStopping));
  }
  // A request on the viewed session uses it until its reply: a deletion meanwhile is refused.
  std::optional<backend::Session::Use> in_use;
  if (!skips_viewer_check(request)) {
    if (auto installed = app->installed_session()) {
      // Taken first: a viewer being attached meanwhile is then in place when this connection's
      // subscription is looked at.
      auto using_session = installed->begin_use();
      in_use.emplace(co_await std::move(using_session));
      if (!installed->subscribers().contains(app->subscriber_id())) {
        // What this connection staged for the session's next message will never be sent with it;
        // the clean-up only logs a failure.
        auto abandoning = app->imports().abandon_session_imports();
        co_await std::move(abandoning);
        co_return std::unexpected(error(ErrorCode::Conflict, kOtherViewer));
      }
    }
  }
  auto op = run_handler(app, request, out);
  co_return co_await std::move(op);
}

}  // namespace

std::string no_handler(uint32_t method) {
  return "Internal error: the server has no handler for request method " + std::to_string(method);
}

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
