/*
 * Routes a decoded request to the call that serves it and stores a successful result in the
 * response. `handle` picks the case by the method's number, moves that method's body out of the
 * request and passes the pending call to `answer`, which awaits it and either gives the value to a
 * setter or passes the error on. The request is therefore spent after a call, and `request` and
 * `out` are held by reference, so both must outlive the returned coroutine.
 */
#include "dovek-app-server/api/workspace_requests.h"

#include <utility>

#include "async/awaitable.h"
#include "dovek-app-server/api/app_server.h"
#include "dovek-app-server/api/canvas_requests.h"
#include "dovek-app-server/api/dispatch.h"
#include "dovek-app-server/api/prompt_catalog.h"
#include "dovek-app-server/api/workspace_calls.h"

namespace dovek_app_server::api::workspace_requests {

namespace v1 = dovek_protocol::v1;
using Request = v1::Request;
using Reply = std::expected<void, v1::Error>;

namespace {

// The handler's reply put into the response by `set`.
template <class T, class Set>
dovek_async::Async<Reply> answer(workspace_calls::Reply<T> op, Set set) {
  auto r = co_await std::move(op);
  // Returning before `set` leaves the response as it came in when the call fails; the caller
  // learns of the error through the return value alone.
  if (!r) co_return std::unexpected(std::move(r.error()));
  set(std::move(*r));
  co_return Reply{};
}

}  // namespace

dovek_async::Async<Reply> handle(std::shared_ptr<AppServer> app, Request& request, v1::Response& out) {
  switch (request.method.number()) {
    case Request::kDirectoryListRequest: {
      // The setter lambda holds `out` by reference while the call is pending. That works because
      // this coroutine awaits `op` before it ends, as the other cases do too.
      auto op = answer(workspace_calls::list_directory(app, std::move(*request.directory_list_request())),
                       [&](v1::DirectoryListing r) { out.set_directory_listing() = std::move(r); });
      co_return co_await std::move(op);
    }
    case Request::kDirectoryCreateRequest: {
      auto op = answer(workspace_calls::create_directory(app, std::move(*request.directory_create_request())),
                       [&](v1::DirectoryListing r) { out.set_directory_listing() = std::move(r); });
      co_return co_await std::move(op);
    }
    case Request::kFileReadRequest: {
      auto op = answer(workspace_calls::read_file(app, std::move(*request.file_read_request())),
                       [&](v1::FileContent r) { out.set_file_content() = std::move(r); });
      co_return co_await std::move(op);
    }
    case Request::kProjectListRequest: {
      // This call takes no body, so nothing is moved out of the request here.
      auto op = answer(workspace_calls::list_projects(app),
                       [&](v1::ProjectListResponse r) { out.set_project_list_response() = std::move(r); });
      co_return co_await std::move(op);
    }
    case Request::kProjectCreateRequest: {
      auto op = answer(workspace_calls::create_project(app, std::move(*request.project_create_request())),
                       [&](v1::Project r) { out.set_project() = std::move(r); });
      co_return co_await std::move(op);
    }
    case Request::kProjectUpdateRequest: {
      auto op = answer(workspace_calls::update_project(app, std::move(*request.project_update_request())),
                       [&](v1::Project r) { out.set_project() = std::move(r); });
      co_return co_await std::move(op);
    }
    case Request::kProjectDeleteRequest: {
      auto op = answer(workspace_calls::delete_project(app, std::move(*request.project_delete_request())),
                       [&](v1::ProjectListResponse r) { out.set_project_list_response() = std::move(r); });
      co_return co_await std::move(op);
    }
    case Request::kWorkspaceChangesRequest: {
      auto op = answer(workspace_calls::workspace_changes(app, std::move(*request.workspace_changes_request())),
                       [&](v1::WorkspaceChanges r) { out.set_workspace_changes() = std::move(r); });
      co_return co_await std::move(op);
    }
    case Request::kCanvasListRequest: {
      auto op = answer(canvas_requests::list_canvases(app, std::move(*request.canvas_list_request())),
                       [&](v1::CanvasListResponse r) { out.set_canvas_list_response() = std::move(r); });
      co_return co_await std::move(op);
    }
    case Request::kCanvasOpen:
    case Request::kCanvasState:
    case Request::kCanvasStop: {
      const auto tag = request.method.number();
      // For kCanvasStop both comparisons fail and the last branch gives Stop. A further label
      // added to this group would land there as well, here and in the choice of body below.
      const auto action = tag == Request::kCanvasOpen    ? canvas_requests::Action::Open
                          : tag == Request::kCanvasState ? canvas_requests::Action::Inspect
                                                         : canvas_requests::Action::Stop;
      // Only the body of the matched method is moved out. Both choices rest on the same tag, so
      // the action cannot differ from the body it goes with.
      v1::CanvasRequest body = tag == Request::kCanvasOpen    ? std::move(*request.canvas_open())
                               : tag == Request::kCanvasState ? std::move(*request.canvas_state())
                                                              : std::move(*request.canvas_stop());
      auto op = answer(canvas_requests::handle_canvas_request(app, action, std::move(body)),
                       [&](v1::CanvasPreview r) { out.set_canvas_preview() = std::move(r); });
      co_return co_await std::move(op);
    }
    case Request::kPromptCatalogRequest: {
      auto op = answer(prompt_catalog::list_prompts(app, std::move(*request.prompt_catalog_request())),
                       [&](v1::PromptCatalogResponse r) { out.set_prompt_catalog_response() = std::move(r); });
      co_return co_await std::move(op);
    }
    // A method number with no case above ends here as an Internal error whose text `no_handler`
    // makes from the number; a new method needs its own case to be served.
    default:
      co_return std::unexpected(v1::Error{v1::ErrorCode::Internal, no_handler(request.method.number())});
  }
}

}  // namespace dovek_app_server::api::workspace_requests
