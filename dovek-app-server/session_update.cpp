/*
 * Carries one change to a saved session from a request down to the files on disk. apply does the
 * work: it finds the account's transcript, settles what can be refused early, then reads, alters
 * and writes the overlay under the metadata lock. A deletion is finished before that lock is
 * taken. Failures travel as ReadError texts, which change_for_client compares word for word to
 * choose the sentence a person sees, so the texts made here and those comparisons must change
 * together.
 */
#include "dovek-app-server/session_update.h"

#include <algorithm>

#include "config/paths.h"
#include "dovek-app-server/api/errors.h"
#include "dovek-app-server/session_list.h"
#include "session-store/index.h"
#include "session-store/overlay.h"

namespace dovek_app_server::session_update {

namespace {

namespace v1 = dovek_protocol::v1;
namespace overlay = dovek_session_store::overlay;

ReadError invalid_update(std::string what) { return ReadError::invalid_data(std::move(what)); }

// Joins several lambdas into one callable for std::visit. Without the using line the call
// operators of the different bases would not overload each other, and the call would be ambiguous.
template <class... F>
struct Visit : F... {
  using F::operator()...;
};

// Refusals that come before the overlay is touched; a deletion is carried out here whole.
[[nodiscard]] std::expected<std::optional<v1::SessionUpdateResponse>, ReadError> before_overlay(
    const std::filesystem::path& state_root, std::string_view account, std::string_view session_id,
    const std::filesystem::path& transcript, const SessionChange& change) {
  // Only a filing that names a project needs the catalog; one without an id means filed under none
  // and skips the read.
  if (const auto* file = std::get_if<File>(&change); file && file->project_id) {
    auto projects = session_list::account_projects(state_root, account);
    if (!projects) return std::unexpected(invalid_update("could not read projects"));
    if (std::none_of(projects->begin(), projects->end(),
                     [&](const v1::Project& p) { return p.id == *file->project_id; }))
      return std::unexpected(invalid_update("project does not exist"));
  }
  if (std::holds_alternative<Delete>(change)) {
    auto paths = dovek_config::paths::Paths::from_root(state_root);
    if (!paths) return std::unexpected(invalid_update("invalid session root"));
    auto deleted = dovek_session_store::index::delete_session(*paths, session_id, transcript);
    if (!deleted) return std::unexpected(ReadError(std::move(deleted.error())));
    // A false result is the store's refusal, not a failure: the session is still open.
    // change_for_client turns this text into a Conflict.
    if (!*deleted) return std::unexpected(invalid_update("session is active"));
    return v1::SessionUpdateResponse{
        .session_id = std::string(session_id), .title = std::nullopt, .archived = false, .deleted = true};
  }
  return std::nullopt;
}

}  // namespace

std::expected<v1::SessionUpdateResponse, ReadError> apply(const std::filesystem::path& state_root,
                                                          std::string_view account, std::string_view session_id,
                                                          const SessionChange& change) {
  std::filesystem::path transcript;
  {
    std::string buffer;
    auto owned = dovek_session_store::read::open_owned_session(state_root, account, session_id, buffer);
    if (!owned) return std::unexpected(std::move(owned.error()));
    transcript = std::move(owned->path);
  }
  std::optional<std::string> title;
  if (const auto* t = std::get_if<Title>(&change)) {
    // Normalized before the overlay is read, so a bad title changes nothing. "  Release notes  "
    // becomes "Release notes", while a title of blanks gives none and is refused.
    title = overlay::normalize_title(t->text);
    if (!title) return std::unexpected(invalid_update("invalid session title"));
  }
  auto early = before_overlay(state_root, account, session_id, transcript, change);
  if (!early) return std::unexpected(std::move(early.error()));
  // The first star opens the expected, the second the optional. A Delete never gets past this
  // line, so its arm in the visit below only completes the set.
  if (*early) return std::move(**early);

  // Taken before the read and kept until the function returns, so no other holder can write
  // between read_overlay and write_overlay and have its change overwritten.
  auto lock = overlay::metadata_lock(transcript);
  if (!lock) return std::unexpected(ReadError(std::move(lock.error())));
  // Checked under the lock because the path was resolved before the lock was held.
  if (auto file = overlay::check_session_file(transcript); !file) return std::unexpected(ReadError(file.error()));
  auto meta = overlay::read_overlay(transcript);
  if (!meta) return std::unexpected(ReadError(std::move(meta.error())));
  // Each arm edits the overlay in memory and says whether it must be written. Fields it does not
  // touch keep the values just read, so archiving a session keeps its title.
  const bool write = std::visit(Visit{[&](const Title&) {
                                        meta->title = std::move(title);
                                        return true;
                                      },
                                      [&](const File& f) {
                                        // Unfiled is a stored choice; ClearFiling instead removes
                                        // the filing altogether.
                                        meta->filing = f.project_id ? overlay::Filing::under(*f.project_id)
                                                                    : overlay::Filing::unfiled();
                                        return true;
                                      },
                                      [&](const ClearFiling&) {
                                        meta->filing.reset();
                                        return true;
                                      },
                                      [&](const MarkRead& m) {
                                        // A request must not clear the marker of another turn:
                                        // with turn-2 stored, turn-1 leaves it alone. An empty
                                        // marker also differs from any id, so marking a session
                                        // that is already read succeeds without a write.
                                        if (meta->unread_completed_turn_id != m.turn_id) return false;
                                        meta->unread_completed_turn_id.reset();
                                        return true;
                                      },
                                      [&](const Archive&) {
                                        meta->archived = true;
                                        return true;
                                      },
                                      [](const Delete&) { return false; }},
                                change);
  if (write) {
    if (auto written = overlay::write_overlay(transcript, *meta); !written)
      return std::unexpected(ReadError(std::move(written.error())));
  }
  // Built from the overlay in memory, so a change that wrote nothing still answers with the stored
  // title and archive mark.
  return v1::SessionUpdateResponse{
      .session_id = std::string(session_id), .title = meta->title, .archived = meta->archived, .deleted = false};
}

std::expected<v1::SessionUpdateResponse, ReadError> update(const BoundaryRequest& request) {
  if (!request.change) return std::unexpected(invalid_update("missing session change"));
  return apply(request.state_root, request.account, request.session_id, *request.change);
}

std::optional<SessionChange> from_request(const v1::SessionChangeRequest& request) {
  using R = v1::SessionChangeRequest;
  // The number says which member is set, so each case may dereference only its own accessor.
  switch (request.change.number()) {
    case R::kTitle:
      return Title{*request.title()};
    case R::kArchive:
      return Archive{};
    case R::kDelete:
      return Delete{};
    case R::kReadTurnId:
      return MarkRead{*request.read_turn_id()};
    case R::kFiling:
      return File{request.filing()->project_id};
    case R::kClearFiling:
      return ClearFiling{};
    // Covers a request with no change and also a number that has no case here.
    default:
      return std::nullopt;
  }
}

std::expected<v1::SessionUpdateResponse, v1::Error> change_for_client(const std::filesystem::path& state_root,
                                                                      std::string_view account,
                                                                      const v1::SessionChangeRequest& request) {
  auto change = from_request(request);
  if (!change) return std::unexpected(v1::Error{v1::ErrorCode::InvalidParams, "session change is missing"});
  auto applied = apply(state_root, account, request.session_id, *change);
  if (applied) return std::move(*applied);
  const auto* data = std::get_if<ReadError::InvalidData>(&applied.error().variant());
  if (data == nullptr) return std::unexpected(api::read_error(applied.error()));
  const std::string& what = data->what;
  if (what == "session is active")
    return std::unexpected(v1::Error{v1::ErrorCode::Conflict, "Close this session on its machine before deleting it"});
  if (what == "invalid session title" || what == "invalid session identity" || what == "session identity mismatch")
    return std::unexpected(v1::Error{v1::ErrorCode::InvalidParams, "That session or title is not valid"});
  if (what == "project does not exist")
    return std::unexpected(v1::Error{v1::ErrorCode::InvalidParams, "That project no longer exists"});
  // Texts without a sentence of their own end here, such as "could not read projects" and "invalid
  // session root".
  return std::unexpected(v1::Error{v1::ErrorCode::Internal, "This session's saved data could not be read"});
}

}  // namespace dovek_app_server::session_update
