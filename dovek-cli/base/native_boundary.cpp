/*
 * Serves two one-shot commands over a pair of file descriptors: each reads one framed protobuf
 * request, calls the app server's code and writes one framed answer. read_request and write_answer
 * apply the framing and the size limits for both, and a failure at any step becomes the command's
 * one fixed error. The last function is separate from these and sets the project's skill folder.
 */
#include "dovek-cli/base/native_boundary.h"

#include <string>
#include <string_view>
#include <utility>

#include "dovek-app-server/session_catalog.h"
#include "dovek-app-server/session_update.h"
#include "dovek-cli/base/frame.h"
#include "dovek-protocol/v1/dovek.pb.h"
#include "dovek-runtime/skills.h"
#include "formats/protobuf.h"
#include "fs/file.h"

namespace velmora::cli {

namespace {

namespace v1 = dovek_protocol::v1;

// The one request of the input: a single frame and then the end of the input, decoded as `T`.
// Every failure is one and the same here: the commands hide their causes.
template <class T>
std::optional<T> read_request(int in) {
  auto body = read_request_frame(in, kNativeBoundaryFrameLimit);
  // Both layers are tested, since the read can succeed and still give no body.
  if (!body || !*body) return std::nullopt;
  char extra = 0;
  // Only a count of 0 proves the end of the input. The caller therefore has to close its end after
  // the frame, or this read goes on waiting on a pipe.
  auto more = dovek_fs::file::read_some(in, &extra, 1);
  if (!more || *more != 0) return std::nullopt;
  auto decoded = dovek_formats::protobuf::decode<T>(**body);
  if (!decoded) return std::nullopt;
  return std::move(*decoded);
}

// Checked against `limit` before anything is written, then written whole.
template <class T>
bool write_answer(int out, const T& answer, size_t limit) {
  // The limit applies to the message without its frame, and a message of exactly that size still
  // passes.
  if (dovek_formats::protobuf::encoded_size(answer) > limit) return false;
  return dovek_fs::file::write_all(out, frame(dovek_formats::protobuf::encode(answer))).has_value();
}

[[nodiscard]] std::expected<void, CliError> session_catalog(int in, int out) {
  auto failed = std::unexpected(CliError(kSessionCatalogFailed));
  auto request = read_request<v1::CatalogRequest>(in);
  if (!request) return failed;
  auto page = dovek_app_server::session_catalog::read(
      {.root = request->state_dir, .account = request->account_id, .cursor = request->before});
  if (!page || !write_answer(out, *page, kSessionCatalogAnswerLimit)) return failed;
  return {};
}

std::optional<dovek_app_server::session_update::SessionChange> change_of(const v1::SessionUpdateRequest& request) {
  namespace update = dovek_app_server::session_update;
  using R = v1::SessionUpdateRequest;
  // The number tells which member of the change is set, so the cases for title and filing can
  // dereference theirs.
  switch (request.change.number()) {
    case R::kTitle:
      return update::Title{*request.title()};
    case R::kArchive:
      return update::Archive{};
    case R::kDelete:
      return update::Delete{};
    case R::kFiling:
      return update::File{request.filing()->project_id};
    case R::kClearFiling:
      return update::ClearFiling{};
    default:
      // An unset or unknown change does not end the command here: the empty value is handed on to
      // update().
      return std::nullopt;
  }
}

[[nodiscard]] std::expected<void, CliError> session_update(int in, int out) {
  auto failed = std::unexpected(CliError(kSessionUpdateFailed));
  auto request = read_request<v1::SessionUpdateRequest>(in);
  if (!request) return failed;
  // The update runs before its answer is measured and written, so an error from this command does
  // not prove that nothing has changed.
  auto updated = dovek_app_server::session_update::update({.state_root = request->state_dir,
                                                           .account = request->account_id,
                                                           .session_id = request->session_id,
                                                           .change = change_of(*request)});
  if (!updated || !write_answer(out, *updated, kSessionUpdateAnswerLimit)) return failed;
  return {};
}

}  // namespace

// The outer optional says whether the command belongs here: none means that it was not handled and
// `in` was not read. The inner value is the outcome of a handled command.
std::optional<std::expected<void, CliError>> run_native_boundary(NativeBoundaryCommand command, int in, int out) {
  switch (command) {
    case NativeBoundaryCommand::SessionCatalog:
      return session_catalog(in, out);
    case NativeBoundaryCommand::SessionUpdate:
      return session_update(in, out);
    default:
      return std::nullopt;
  }
}

// Replaces the project folders instead of adding to them: the list ends with one entry, or with
// none when the folder cannot be resolved.
void use_project_skill_dir(dovek_runtime::skills::SkillPaths& paths, const std::filesystem::path& folder) {
  paths.project_dirs.clear();
  std::error_code ec;
  // canonical() needs the folder to exist, but `.agents/skills` is appended afterwards and its
  // existence is not checked.
  auto resolved = std::filesystem::canonical(folder, ec);
  if (ec) return;
  paths.project_dirs.push_back(resolved / ".agents" / "skills");
}

}  // namespace velmora::cli
