/*
 * Answers clients' requests to list canvases and to open, inspect or stop the preview of one. A
 * request for one canvas looks its id up in the account's visual library; with no account, no
 * library kept or no such visual, control passes through no_visual to chat_canvas, which searches
 * the references saved in the connected session's transcript. File work goes through canvas_job to
 * the blocking pool, and refusals travel back as v1::Error values. Two holds order the preview
 * work: the hub's admission for library previews and the session's canvas hold for chat previews,
 * each kept until its kind of report is built.
 */
#include "dovek-app-server/api/canvas_requests.h"

#include <algorithm>
#include <chrono>
#include <exception>
#include <filesystem>
#include <map>
#include <optional>
#include <set>
#include <utility>

#include "async/race.h"
#include "async/runtime.h"
#include "async/task.h"
#include "dovek-app-server/api/app_server.h"
#include "dovek-app-server/api/errors.h"
#include "dovek-app-server/api/identity.h"
#include "dovek-app-server/canvas_recovery.h"
#include "dovek-app-server/hub.h"
#include "dovek-app-server/live/session.h"
#include "dovek-app-server/saved_canvases.h"
#include "dovek-core/session/chat_session.h"
#include "dovek-runtime/credentials.h"
#include "dovek-tools/path_policy.h"
#include "dovek-tools/workspace/canvas/manager.h"
#include "fs/path.h"
#include "session-store/writer.h"
#include "text/utf8.h"

namespace dovek_app_server::api::canvas_requests {

namespace v1 = dovek_protocol::v1;
using dovek_session_store::canvas::CanvasReference;

namespace {

using LiveHandle = std::shared_ptr<const live::LiveSession>;

v1::Error canvas_error(v1::ErrorCode code, std::string text) { return v1::Error{code, std::move(text)}; }

// `job` on the blocking pool in a task of its own; a job that throws gives `failed`.
template <class T, class F>
[[nodiscard]] dovek_async::Async<std::expected<T, v1::Error>> canvas_job(const AppServer& app, F job,
                                                                         const char* failed) {
  // The shape of the result depends on T. With T = AdmittedFolder the job's own v1::Error becomes
  // the error of the result. With T = Read, Page or Found, which are expected types themselves,
  // the job's answer is nested whole, so the outer error then means that the job threw and callers
  // must test the inner one too.
  auto ex_op = dovek_async::current_executor();
  auto ex = co_await std::move(ex_op);
  auto task = dovek_async::spawn(ex, dovek_async::run_blocking(app.blocking(), std::move(job)));
  try {
    // The job's exception comes out of this await, so the join must stay inside the try. The
    // exception's own text is dropped and the client sees `failed`.
    auto join = task.join();
    co_return co_await std::move(join);
  } catch (const std::exception&) {
    co_return std::unexpected(canvas_error(v1::ErrorCode::Internal, failed));
  }
}

// The connection's installed session when it carries `thread_id`.
[[nodiscard]] std::expected<LiveHandle, v1::Error> thread_session(const AppServer& app, const std::string& thread_id) {
  // The lookup's own error is passed on unchanged, so a connection without a session and a session
  // of another thread give different messages. An empty thread_id is compared like any other here;
  // callers that allow a request without a thread must test for it first.
  auto session = app.native_session();
  if (!session) return std::unexpected(std::move(session.error()));
  if ((*session)->thread_id() != thread_id)
    return std::unexpected(canvas_error(v1::ErrorCode::InvalidParams, "unknown thread_id"));
  return std::move(*session);
}

// The account whose visual library is used: the listing account, else the credential's.
[[nodiscard]] dovek_async::Async<std::expected<std::string, v1::Error>> canvas_account(std::shared_ptr<AppServer> app) {
  // The credential is asked for only when no listing account is found. A failure here ends a
  // library listing, while handle_canvas_request takes it as a reason to try the chat's canvases.
  auto finding = find_listing_account(*app);
  if (auto account = co_await std::move(finding)) co_return std::move(*account);
  auto asking = app->credentials().credential(std::nullopt);
  auto credential = co_await std::move(asking);
  if (!credential) co_return std::unexpected(canvas_error(v1::ErrorCode::Internal, credential.error().to_string()));
  co_return std::move(credential->account);
}

// Refuses a library visual asked for through a chat of another account. An empty thread_id passes,
// because a visual may be opened from the library with no chat involved; a thread_id that is given
// must be the connection's own session.
[[nodiscard]] std::expected<void, v1::Error> check_visual_account(const AppServer& app, const std::string& thread_id,
                                                                  const std::string& account) {
  if (thread_id.empty()) return {};
  auto session = thread_session(app, thread_id);
  if (!session) return std::unexpected(std::move(session.error()));
  if ((*session)->account_id() != account)
    return std::unexpected(canvas_error(v1::ErrorCode::Forbidden, "This visual belongs to a different account."));
  return {};
}

// Where the chat's saved data is read from: the transcript, and whether it is known to be on disk.
struct SavedChat {
  std::filesystem::path transcript;
  // True when the path was taken under the conversation hold after has_saved_transcript agreed.
  // False when it was taken beside a running turn, where the file may not exist yet and the reader
  // must look first.
  bool written = false;
};

// The chat's transcript; none when it has saved nothing. A brief holder of the conversation (a
// fork, a settings change) is waited out; a turn, which holds it for its whole run, is not: the
// transcript is then read beside it, as far as the turn has written it.
[[nodiscard]] dovek_async::Async<std::optional<SavedChat>> saved_chat(const live::LiveSession& session) {
  for (;;) {
    // Tested again on each pass, before the hold is tried. If a turn starts during the sleep
    // below, the next pass leaves through this branch instead of waiting for the whole turn to
    // end.
    if (session.turns().running()) {
      if (const auto& transcript = session.transcript_path()) co_return SavedChat{.transcript = *transcript};
      co_return std::nullopt;
    }
    // The hold covers the two questions put to the session and ends with this block. The path is
    // copied into SavedChat, so the transcript itself is read later, without the hold.
    auto trying = session.conversation_hold().try_hold();
    if (auto held = co_await std::move(trying)) {
      if (!session.has_saved_transcript(*held)) co_return std::nullopt;
      co_return SavedChat{.transcript = session.chat(*held).writer->path(), .written = true};
    }
    // Something other than a turn had the conversation when it was tried, so the next try comes 5
    // ms later. There is no limit on the number of tries.
    auto waiting = dovek_async::sleep_for(std::chrono::milliseconds(5));
    co_await std::move(waiting);
  }
}

// The chat's saved canvas references, in transcript order.
[[nodiscard]] dovek_async::Async<std::expected<std::vector<CanvasReference>, v1::Error>> read_chat_references(
    std::shared_ptr<AppServer> app, LiveHandle session) {
  // saved_chat takes the session by reference and may sleep many times. The `session` handle in
  // this coroutine's frame is what keeps that reference valid.
  auto finding = saved_chat(*session);
  auto saved = co_await std::move(finding);
  // Two cases share this refusal: the session has no transcript to offer, or a running turn has
  // named one whose file is not there yet.
  const v1::Error unsaved = canvas_error(v1::ErrorCode::InvalidParams, "This chat has no saved Canvas references.");
  if (!saved) co_return std::unexpected(unsaved);
  // None: a running turn has not written the transcript's first line yet.
  using Read = std::expected<std::optional<std::vector<CanvasReference>>, dovek_session_store::read::ReadError>;
  auto reading = canvas_job<Read>(
      *app,
      [saved = std::move(*saved), id = session->session_id(), account = session->account_id()]() -> Read {
        // The error_code overload keeps a failed lookup from throwing. symlink_status does not
        // follow a link, so a link whose target is missing still counts as existing and goes on to
        // read_references. A transcript marked as written skips this test.
        std::error_code ec;
        if (!saved.written && !std::filesystem::exists(std::filesystem::symlink_status(saved.transcript, ec)))
          return std::nullopt;
        return dovek_app_server::canvas::read_references(saved.transcript, id, account);
      },
      "Could not read this chat's Canvas collection.");
  auto read = co_await std::move(reading);
  // The result has three layers. `!read` means the job threw, `!*read` means read_references
  // returned an error, and `!**read` below means the file is not there yet. The first two give the
  // client the same text, and the ReadError's detail is not sent.
  if (!read || !*read)
    co_return std::unexpected(canvas_error(v1::ErrorCode::Internal, "Could not read this chat's Canvas collection."));
  if (!**read) co_return std::unexpected(unsaved);
  co_return std::move(***read);
}

// A visual is put into the chat's reference type first, so both kinds of canvas reach the wire
// through the same to_wire.
v1::CanvasReference visual_to_wire(const visuals::Item& item) {
  return dovek_app_server::canvas::to_wire(CanvasReference{.id = item.id, .title = item.title, .path = item.path});
}

// Without a state `running` stays unset, which is how a client sees that no preview is up. Both
// the library path and chat_canvas report through here.
void set_state(v1::CanvasPreview& out, const std::optional<visuals::PreviewState>& state) {
  if (!state) return;
  auto& running = out.set_running();
  running.url = state->url;
  running.rendered_revision = state->rendered_revision;
  // The wire enum keeps its zero for Unspecified, so the internal value is moved up by one:
  // source_status 0 goes out as 1, which is Current. An absent status goes out as Unspecified. A
  // new internal status needs its wire value at the same offset.
  running.source_status = state->source_status
                              ? static_cast<v1::CanvasSourceStatus>(static_cast<int32_t>(*state->source_status) + 1)
                              : v1::CanvasSourceStatus::Unspecified;
}

// A chat canvas's folder as the server's workspace admits it, with the policy of the session's
// working folder that confines its preview.
struct AdmittedFolder {
  dovek_tools::path_policy::PathPolicy policy;
  std::filesystem::path folder;
};

// The blocking part of opening a chat canvas's preview: its folder must be admitted and the
// session's working folder must give a path policy.
[[nodiscard]] std::expected<AdmittedFolder, v1::Error> admit_canvas_folder(const AppServer& app,
                                                                           const LiveHandle& session,
                                                                           const CanvasReference& reference) {
  auto ws = app.workspace();
  if (!ws) return std::unexpected(std::move(ws.error()));
  // The resolved path is both the one tested by admits and the one returned for opening. Testing
  // one path and opening another would let the two disagree.
  auto real = workspace::resolve_existing(dovek_text::lossy_utf8(reference.path.native()));
  if (!real || !ws->admits(*real))
    return std::unexpected(
        canvas_error(v1::ErrorCode::Forbidden, "This Canvas folder is outside the allowed workspace."));
  // The policy is built from the session's working folder, not from the canvas folder. The two
  // tests are separate: a folder the workspace does not admit is Forbidden, a working folder that
  // gives no policy is InvalidParams.
  auto policy = dovek_tools::path_policy::PathPolicy::create(session->cwd(), std::nullopt);
  if (!policy)
    return std::unexpected(canvas_error(v1::ErrorCode::InvalidParams, "The Canvas workspace is unavailable."));
  return AdmittedFolder{.policy = std::move(*policy), .folder = std::move(*real)};
}

// Whether a previous server process had the canvas's preview open.
[[nodiscard]] dovek_async::Async<std::expected<bool, v1::Error>> handed_over(std::shared_ptr<AppServer> app,
                                                                             LiveHandle session,
                                                                             CanvasReference reference) {
  // Without a handoff there is nothing to take over, so Inspect reports the state as it is and
  // opens nothing.
  const auto handoff = app->hub()->handoff();
  if (!handoff) co_return false;
  // Declared outside the try so that it can be read after it. The catch returns, so past that
  // point it holds a value, and `*pending` below is the inner expected, not the answer itself.
  std::optional<std::expected<bool, error::Error>> pending;
  auto asking = handoff->pending(app->paths(), session->session_id(), session->account_id(), reference.id);
  try {
    pending = co_await std::move(asking);
  } catch (const std::exception&) {
    co_return std::unexpected(canvas_error(v1::ErrorCode::Internal, "Could not read the Canvas handoff."));
  }
  if (!*pending) co_return std::unexpected(canvas_error(v1::ErrorCode::Internal, pending->error().to_string()));
  co_return **pending;
}

// Opens the chat canvas's preview with the session's own canvas manager, then forgets the
// server's handoff record of it. A session without a manager has no canvas toolchain: its
// refusal is the toolchain's own.
[[nodiscard]] dovek_async::Async<std::expected<void, v1::Error>> resolve_canvas_folder(std::shared_ptr<AppServer> app,
                                                                                       LiveHandle session,
                                                                                       CanvasReference reference) {
  using Done = std::expected<void, v1::Error>;
  // The job runs on another thread and captures copies of both shared handles and of the
  // reference, so it depends on nothing in this coroutine's frame.
  auto admitting = canvas_job<AdmittedFolder>(
      *app, [app, session, reference]() { return admit_canvas_folder(*app, session, reference); },
      "This Canvas folder is outside the allowed workspace.");
  auto admitted = co_await std::move(admitting);
  if (!admitted) co_return std::unexpected(std::move(admitted.error()));
  // Looked at after the folder, so a folder outside the workspace is refused as Forbidden whether
  // or not the session has a manager. The reference points into the session, which the `session`
  // parameter keeps alive across the awaits below.
  const auto& manager = session->parts().services.canvas;
  if (!manager)
    co_return std::unexpected(
        canvas_error(v1::ErrorCode::InvalidParams, std::string(dovek_tools::canvas::kMissingNorvBundle)));
  // Nobody cancels a client's open: it ends ready, failed or timed out.
  auto opening = dovek_tools::canvas::run_canvas_command(
      manager, std::move(admitted->policy), std::move(admitted->folder), reference.id,
      dovek_execution_contracts::cancel::CancelToken(),
      [pool = app->blocking()](std::function<void()> work) { dovek_async::post(pool, std::move(work)); });
  if (auto opened = co_await std::move(opening); !opened)
    co_return std::unexpected(canvas_error(v1::ErrorCode::InvalidParams, opened.error().message()));
  // The record is cleared after the open has succeeded, never before. A failed open returns above
  // and leaves the record in place, so a later Inspect that still finds it pending tries again.
  const auto handoff = app->hub()->handoff();
  if (!handoff) co_return Done{};
  std::optional<std::expected<void, error::Error>> cleared;
  auto clearing = handoff->clear(app->paths(), session->session_id(), session->account_id(), reference.id);
  try {
    cleared = co_await std::move(clearing);
  } catch (const std::exception&) {
    co_return std::unexpected(canvas_error(v1::ErrorCode::Internal, "Could not update the Canvas handoff."));
  }
  if (!*cleared) co_return std::unexpected(canvas_error(v1::ErrorCode::Internal, cleared->error().to_string()));
  co_return Done{};
}

// A chat canvas: its reference found among the chat's, then the action on the chat's canvas
// manager, then the report.
[[nodiscard]] dovek_async::Async<std::expected<v1::CanvasPreview, v1::Error>> chat_canvas(
    std::shared_ptr<AppServer> app, Action action, v1::CanvasRequest request) {
  auto session = thread_session(*app, request.thread_id);
  if (!session) co_return std::unexpected(std::move(session.error()));
  // One action at a time on a chat's previews, and none while a clear moves the chat's processes
  // or a shell stop runs: held until the report is made.
  auto holding = (*session)->canvas_hold().hold();
  auto canvas_held = co_await std::move(holding);
  auto reading = read_chat_references(app, *session);
  auto references = co_await std::move(reading);
  if (!references) co_return std::unexpected(std::move(references.error()));
  // No break in the loop: the references come in transcript order, so the last one with the id
  // wins. With a at /x, b at /y and then a at /z, a request for a uses /z.
  std::optional<CanvasReference> found;
  for (const auto& r : *references)
    if (r.id == request.canvas_id) found = r;
  auto reference = api::canvas::require_registered_canvas(std::move(found));
  if (!reference) co_return std::unexpected(std::move(reference.error()));
  const auto manager = (*session)->parts().services.canvas;
  bool open = action == Action::Open;
  // With no manager there is no preview to stop, so Stop goes straight to the report and succeeds.
  if (action == Action::Stop && manager) {
    auto stopping = dovek_tools::canvas::stop_preview(manager, reference->id, /*cancel_recovery=*/true);
    if (auto stopped = co_await std::move(stopping); !stopped)
      co_return std::unexpected(canvas_error(v1::ErrorCode::Internal, stopped.error().message()));
  } else if (action == Action::Inspect) {
    // A preview the previous server handed over is opened again.
    auto asking = handed_over(app, *session, *reference);
    auto pending = co_await std::move(asking);
    if (!pending) co_return std::unexpected(std::move(pending.error()));
    // A pending handoff turns an Inspect into an Open. Since opening clears the record, the next
    // Inspect finds nothing pending from it and just reports.
    open = *pending;
  }
  if (open) {
    auto opening = resolve_canvas_folder(app, *session, *reference);
    if (auto opened = co_await std::move(opening); !opened) co_return std::unexpected(std::move(opened.error()));
  }
  v1::CanvasPreview out;
  out.canvas = dovek_app_server::canvas::to_wire(*reference);
  // The state is asked for after the action, so an Open carries its url and a Stop shows what is
  // left. Without a manager the report holds the canvas alone. `library_format` stays unset for a
  // chat canvas.
  if (manager) {
    auto state = dovek_tools::canvas::running_preview(manager, reference->id);
    if (auto ready = co_await std::move(state))
      set_state(out, visuals::PreviewState{.url = std::move(ready->url),
                                           .rendered_revision = ready->revision,
                                           .source_status = static_cast<uint8_t>(ready->status)});
  }
  co_return out;
}

// No visual of that id for the account: a copy cannot be registered, else the chat's canvas.
Reply<v1::CanvasPreview> no_visual(std::shared_ptr<AppServer> app, Action action, v1::CanvasRequest request) {
  // Registering a copy needs a visual library, and each way into this function means that none
  // serves the request. Falling through would open the chat's canvas of that id instead of the
  // copied folder.
  if (request.register_copy_folder)
    co_return std::unexpected(
        canvas_error(v1::ErrorCode::Forbidden, "Sign in to this host to register a copied visual."));
  auto chat = chat_canvas(std::move(app), action, std::move(request));
  co_return co_await std::move(chat);
}

}  // namespace

v1::CanvasListResponse library_page(const visuals::Listing& listing, const std::optional<std::string>& project,
                                    const std::optional<std::string>& after_id) {
  // Built from the whole listing before any filter, so a clash is named even when the other folder
  // belongs to another project or falls outside the page. For a in one, b in two and a in three,
  // folders[a] is one, three.
  std::map<std::string, std::vector<std::string>> folders;
  for (const auto& item : listing.items) {
    if (auto name = dovek_fs::path::file_name(item.path); name && !name->empty() && *name != "." && *name != "..")
      folders[item.id].push_back(dovek_text::lossy_utf8(*name));
  }
  std::set<std::string> seen;
  std::vector<const visuals::Item*> eligible;
  for (const auto& item : listing.items) {
    // The filter must come before the `seen` test. The other way round, an item of another project
    // would use up its id and hide a later item of the wanted project with the same id.
    if (project && item.project != project) continue;
    if (!seen.insert(item.id).second) continue;
    eligible.push_back(&item);
  }
  size_t start = 0;
  if (after_id) {
    auto it = std::ranges::find_if(eligible, [&](const visuals::Item* i) { return i->id == *after_id; });
    // The page starts just after the named item. An id that is not among the eligible ones,
    // perhaps removed since the last page, gives start = size: an empty page with no next_id, not
    // the first page over again.
    start = it == eligible.end() ? eligible.size() : static_cast<size_t>(it - eligible.begin()) + 1;
  }
  v1::CanvasListResponse out;
  const size_t end = std::min(eligible.size(), start + kLibraryPage);
  for (size_t k = start; k < end; ++k) {
    const auto& item = *eligible[k];
    v1::VisualLibraryItem wire;
    wire.visual = visual_to_wire(item);
    // Moved up by one like the source status: an item's format 1 goes out as wire value 2, which
    // is VisualFormat::Canvas.
    wire.format = static_cast<v1::VisualFormat>(static_cast<int32_t>(item.format) + 1);
    wire.project = item.project.value_or("");
    wire.origin_session_id = item.origin_session_id.value_or("");
    wire.modified_at_ms = std::max<int64_t>(item.modified_at_ms, 0);
    // One folder is the normal case and is not reported. The names were collected in listing
    // order, so the first belongs to the first item with the id, which under a project filter may
    // not be the item shown.
    if (const auto& names = folders[item.id]; names.size() >= 2) wire.conflicting_folders = names;
    out.visuals.push_back(std::move(wire));
  }
  // next_id is the id of the last item sent and is set while more remain. With 65 items, v0 to
  // v64, the first page ends at v63 and names it; the next has start = 64, end = 65, and names
  // none. With exactly 64 there is no second page to ask for.
  if (end < eligible.size() && end > start) out.next_id = eligible[end - 1]->id;
  // Counted over the whole listing, so it is the same on each page and does not follow the project
  // filter.
  out.unreadable_items = listing.unreadable;
  return out;
}

Reply<v1::CanvasListResponse> list_canvases(std::shared_ptr<AppServer> app, v1::CanvasListRequest request) {
  if (!request.library) {
    auto session = thread_session(*app, request.thread_id);
    if (!session) co_return std::unexpected(std::move(session.error()));
    auto reading = read_chat_references(app, *session);
    auto references = co_await std::move(reading);
    if (!references) co_return std::unexpected(std::move(references.error()));
    v1::CanvasListResponse out;
    // Walks backwards, so the latest references come first and the oldest are dropped beyond the
    // limit: of 70 references, the last 64 are sent. An id saved twice is listed twice.
    for (auto it = references->rbegin(); it != references->rend() && out.canvases.size() < kChatCanvases; ++it)
      out.canvases.push_back(dovek_app_server::canvas::to_wire(*it));
    co_return out;
  }
  auto asking = canvas_account(app);
  auto account = co_await std::move(asking);
  if (!account) co_return std::unexpected(std::move(account.error()));
  auto finding_library = app->find_visual_library(*account);
  auto library = co_await std::move(finding_library);
  if (!library) co_return std::unexpected(std::move(library.error()));
  using Page = std::expected<v1::CanvasListResponse, v1::Error>;
  auto paging = canvas_job<Page>(
      *app,
      [library = std::move(*library), query = std::move(*request.library)]() -> Page {
        auto listing = library->list();
        if (!listing) return std::unexpected(canvas_error(v1::ErrorCode::Internal, std::move(listing.error())));
        return library_page(*listing, query.project, query.after_id);
      },
      "Could not list visuals.");
  auto page = co_await std::move(paging);
  if (!page) co_return std::unexpected(std::move(page.error()));
  // `*page` is itself an expected, so an error from list() inside the job leaves here as the
  // reply's error.
  co_return std::move(*page);
}

Reply<v1::CanvasPreview> handle_canvas_request(std::shared_ptr<AppServer> app, Action action,
                                               v1::CanvasRequest request) {
  // Comes before the account and the library are looked up, so a remote client's request does no
  // work and learns nothing about the id.
  if (app->remote())
    co_return std::unexpected(
        canvas_error(v1::ErrorCode::Forbidden, "Canvas previews currently open on the computer hosting this chat."));
  const bool copy = request.register_copy_folder.has_value();
  if (copy && action != Action::Open)
    co_return std::unexpected(canvas_error(v1::ErrorCode::InvalidParams, "Register a copied folder through Open."));
  auto asking = canvas_account(app);
  auto account = co_await std::move(asking);
  // An account is not needed for a chat's canvases, so its error is dropped here and the chat's
  // own answer, or refusal, is given.
  if (!account) {
    auto fallback = no_visual(app, action, std::move(request));
    co_return co_await std::move(fallback);
  }
  // A server that keeps no visual library still serves the chat's canvases.
  if (!app->origin().visuals) {
    auto fallback = no_visual(app, action, std::move(request));
    co_return co_await std::move(fallback);
  }
  auto finding_library = app->find_visual_library(*account);
  auto library = co_await std::move(finding_library);
  // Unlike a server that keeps no library, one whose library cannot be made ends the request here;
  // the chat's canvases are not tried.
  if (!library) co_return std::unexpected(std::move(library.error()));
  // The libraries stay as they are until the visual's report is made: a stop or a retirement
  // that would end their previews waits. The request already holds the gate, so it is not waited
  // for here: a retirement in line for the gate is about to end these previews.
  auto libraries = app->hub()->try_admit();
  if (!libraries) co_return std::unexpected(canvas_error(v1::ErrorCode::Internal, kRestarting));
  if (copy) {
    // The account is checked before the copy's preview is retired and the folder registered,
    // because both act on the library. For other requests the check waits until the visual is
    // found.
    if (auto checked = check_visual_account(*app, request.thread_id, *account); !checked)
      co_return std::unexpected(std::move(checked.error()));
    // Must finish before register_copy runs below; if it fails, nothing is registered.
    auto retiring = (*library)->retire_copy_preview(request.canvas_id, *request.register_copy_folder);
    if (auto retired = co_await std::move(retiring); !retired)
      co_return std::unexpected(canvas_error(v1::ErrorCode::InvalidParams, std::move(retired.error())));
  }
  using Found = std::expected<std::optional<visuals::Item>, std::string>;
  auto looking = canvas_job<Found>(
      *app,
      [library = *library, folder = request.register_copy_folder, id = request.canvas_id]() -> Found {
        if (folder) {
          auto copy = library->register_copy(id, *folder);
          if (!copy) return std::unexpected(std::move(copy.error()));
          return std::optional<visuals::Item>(std::move(*copy));
        }
        return library->resolve(id);
      },
      "Could not read visual.");
  auto looked = co_await std::move(looking);
  if (!looked) co_return std::unexpected(std::move(looked.error()));
  // The outer error above means that the job threw; this one is the library's own refusal, as when
  // register_copy rejects the id. An id that is merely unknown is no error but an empty optional,
  // handled next.
  if (!*looked) co_return std::unexpected(canvas_error(v1::ErrorCode::InvalidParams, std::move(looked->error())));
  if (!**looked) {
    // The chat's canvas uses no library and may wait on the canvas hold and on a preview opening.
    // Giving the admission up first keeps that wait from delaying a stop or retirement of the
    // libraries.
    libraries.reset();
    auto fallback = no_visual(app, action, std::move(request));
    co_return co_await std::move(fallback);
  }
  const visuals::Item item = std::move(***looked);
  // Placed after the lookup so that an id unknown to the library reaches the chat path without
  // this check.
  if (auto checked = check_visual_account(*app, request.thread_id, *account); !checked)
    co_return std::unexpected(std::move(checked.error()));
  // Inspect has no branch, since the report below is its whole work.
  if (action == Action::Open) {
    auto opening = (*library)->open_preview(item);
    if (auto opened = co_await std::move(opening); !opened)
      co_return std::unexpected(canvas_error(v1::ErrorCode::InvalidParams, std::move(opened.error())));
  } else if (action == Action::Stop) {
    auto stopping = (*library)->stop_preview(item.id);
    if (auto stopped = co_await std::move(stopping); !stopped)
      co_return std::unexpected(canvas_error(v1::ErrorCode::Internal, std::move(stopped.error())));
  }
  v1::CanvasPreview out;
  out.canvas = visual_to_wire(item);
  // Read after the action and while `libraries` is still held, so the report shows the outcome of
  // this request.
  auto reading = (*library)->preview_state(item.id);
  set_state(out, co_await std::move(reading));
  out.library_format = static_cast<v1::VisualFormat>(static_cast<int32_t>(item.format) + 1);
  co_return out;
}

}  // namespace dovek_app_server::api::canvas_requests
