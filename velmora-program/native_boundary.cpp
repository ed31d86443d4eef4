/*
 * Runs single-shot commands that read one request from a descriptor, do one piece of work and
 * write one answer. run_native_boundary picks the command. Most exchange one protobuf frame each
 * way, while workspace_trust exchanges one text line. The session and project commands and
 * workspace_trust hide every cause behind a fixed text; the agent, prompt and workspace-changes
 * commands report specific errors through the "as_is" helpers. Input must end after the request,
 * and answers are checked for size before writing, so a refused answer leaves the output empty.
 */
#include "velmora-program/native_boundary.h"

#include <sys/stat.h>

#include <algorithm>
#include <string>
#include <string_view>
#include <utility>

#include "async/race.h"
#include "async/runtime.h"
#include "config/config.h"
#include "config/paths.h"
#include "dovek-app-server/api/agent_catalog.h"
#include "dovek-app-server/changes/changes.h"
#include "dovek-app-server/history.h"
#include "dovek-app-server/projects/boundary.h"
#include "dovek-app-server/prompt_catalog/slash_catalog.h"
#include "dovek-app-server/session_attachment.h"
#include "dovek-app-server/session_catalog.h"
#include "dovek-app-server/session_update.h"
#include "dovek-protocol/v1/dovek.pb.h"
#include "dovek-runtime/skills.h"
#include "env/environment.h"
#include "formats/protobuf.h"
#include "fs/entry.h"
#include "fs/file.h"
#include "fs/path.h"
#include "velmora-program/frame.h"
#include "velmora-program/run_trust.h"
#include "velmora-program/trust_boundary.h"

namespace velmora_program {

namespace {

namespace v1 = dovek_protocol::v1;

// The one request of the input: a single frame and then the end of the input, decoded as `T`.
// Every failure is one and the same here: the commands hide their causes.
template <class T>
std::optional<T> read_request(int in, size_t limit = kNativeBoundaryFrameLimit) {
  // The outer result fails on a broken frame and the inner one is empty when the input ended at
  // once; both mean no request here.
  auto body = read_request_frame(in, limit);
  if (!body || !*body) return std::nullopt;
  char extra = 0;
  // Only the end of input gives zero bytes, so a trailing byte refuses the request. The read waits
  // until the writer closes its side: a caller that keeps the pipe open gets no answer.
  auto more = dovek_fs::file::read_some(in, &extra, 1);
  if (!more || *more != 0) return std::nullopt;
  auto decoded = dovek_formats::protobuf::decode<T>(**body);
  if (!decoded) return std::nullopt;
  return std::move(*decoded);
}

// Checked against `limit` before anything is written, then written whole.
template <class T>
bool write_answer(int out, const T& answer, size_t limit) {
  // The limit covers the encoded message alone, without the 4-byte length that frame adds.
  if (dovek_formats::protobuf::encoded_size(answer) > limit) return false;
  return dovek_fs::file::write_all(out, frame(dovek_formats::protobuf::encode(answer))).has_value();
}

// The commands below share this shape: `failed` is prepared once and returned for a bad request,
// failed work or an answer that is too large or cannot be written.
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
  // The number tells which alternative of the change is set, so each accessor is dereferenced only
  // in its own case.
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
      // With no known change set, the empty value is passed on to the update call, and its result
      // decides the outcome.
      return std::nullopt;
  }
}

[[nodiscard]] std::expected<void, CliError> session_update(int in, int out) {
  auto failed = std::unexpected(CliError(kSessionUpdateFailed));
  auto request = read_request<v1::SessionUpdateRequest>(in);
  if (!request) return failed;
  auto updated = dovek_app_server::session_update::update({.state_root = request->state_dir,
                                                           .account = request->account_id,
                                                           .session_id = request->session_id,
                                                           .change = change_of(*request)});
  if (!updated || !write_answer(out, *updated, kSessionUpdateAnswerLimit)) return failed;
  return {};
}

[[nodiscard]] std::expected<void, CliError> session_history(int in, int out) {
  auto failed = std::unexpected(CliError(kSessionHistoryFailed));
  auto request = read_request<v1::SessionHistoryRequest>(in);
  if (!request) return failed;
  // The fields go through unchecked; the history reader decides which values it accepts.
  auto page = dovek_app_server::session_history::read({.state_dir = request->state_dir,
                                                       .account_id = request->account_id,
                                                       .session_id = request->session_id,
                                                       .cwd = request->cwd,
                                                       .record = request->record});
  if (!page || !write_answer(out, *page, kSessionHistoryAnswerLimit)) return failed;
  return {};
}

[[nodiscard]] std::expected<void, CliError> session_attachment(int in, int out) {
  auto failed = std::unexpected(CliError(kSessionAttachmentFailed));
  auto request = read_request<v1::SessionAttachmentRequest>(in);
  if (!request) return failed;
  // The reader takes the decoded request whole, so there is no field mapping to maintain here.
  auto page = dovek_app_server::session_attachment::read(*request);
  if (!page || !write_answer(out, *page, kSessionAttachmentAnswerLimit)) return failed;
  return {};
}

[[nodiscard]] std::expected<void, CliError> project_catalog(int in, int out) {
  auto failed = std::unexpected(CliError(kProjectCatalogFailed));
  auto request = read_request<v1::ProjectCatalogRequest>(in);
  if (!request) return failed;
  auto projects = dovek_app_server::projects::project_catalog::read(
      {.state_dir = std::move(request->state_dir), .account_id = std::move(request->account_id)});
  if (!projects) return failed;
  // The project list is wrapped in a response message, since an answer frame holds exactly one
  // message.
  v1::ProjectListResponse answer{.projects = std::move(*projects)};
  if (!write_answer(out, answer, kProjectAnswerLimit)) return failed;
  return {};
}

// Unlike change_of, this takes a mutable request and moves the chosen payload out. The caller must
// not read the request's change afterwards.
std::optional<dovek_app_server::projects::project_catalog::Change> project_change_of(
    v1::ProjectChangeRequest& request) {
  using R = v1::ProjectChangeRequest;
  switch (request.change.number()) {
    case R::kCreate:
      return std::move(*request.create());
    case R::kUpdate:
      return std::move(*request.update());
    case R::kDelete:
      return std::move(*request.delete_());
    default:
      return std::nullopt;
  }
}

[[nodiscard]] std::expected<void, CliError> project_update(int in, int out) {
  auto failed = std::unexpected(CliError(kProjectUpdateFailed));
  // Project changes have their own frame limit in place of the default of 16384 bytes.
  auto request = read_request<v1::ProjectChangeRequest>(in, kProjectUpdateFrameLimit);
  if (!request) return failed;
  // The change is taken out before the other fields are moved; the moves touch separate fields, so
  // none reads a value already taken.
  auto change = project_change_of(*request);
  auto changed = dovek_app_server::projects::project_catalog::change({.state_dir = std::move(request->state_dir),
                                                                      .account_id = std::move(request->account_id),
                                                                      .change = std::move(change)});
  if (!changed) return failed;
  v1::ProjectChangeResult answer;
  // The result is a project, a list of projects or an error message. That error is sent as a
  // normal answer and the command succeeds; only a missing result makes the command itself fail.
  if (auto* project = std::get_if<v1::Project>(&*changed)) answer.set_project() = std::move(*project);
  else if (auto* left = std::get_if<std::vector<v1::Project>>(&*changed))
    answer.set_projects().projects = std::move(*left);
  else answer.set_error() = std::move(std::get<v1::Error>(*changed));
  // This runs after the change call has returned and nothing is undone here, so a failure at this
  // point does not mean that the projects are unchanged.
  if (!write_answer(out, answer, kProjectAnswerLimit)) return failed;
  return {};
}

// The commands that report their failures as they are read their request with these texts.
template <class T>
[[nodiscard]] std::expected<T, CliError> read_request_as_is(int in) {
  // Follows the same steps as read_request, but each step has its own text. The input must
  // likewise be closed after the frame.
  auto body = read_request_frame(in, kNativeBoundaryFrameLimit);
  if (!body) {
    switch (body.error()) {
      case FrameReadError::Empty:
        return std::unexpected(CliError("app-server frame is empty"));
      case FrameReadError::TooLarge:
        return std::unexpected(CliError("app-server frame exceeds its size limit"));
      case FrameReadError::Io:
        break;
    }
    return std::unexpected(CliError("app-server input read failed"));
  }
  // The input ended before the first byte of a frame, which is kept apart from a frame cut short.
  if (!*body) return std::unexpected(CliError("missing input"));
  char extra = 0;
  auto more = dovek_fs::file::read_some(in, &extra, 1);
  if (!more) return std::unexpected(CliError(more.error().message()));
  if (*more != 0) return std::unexpected(CliError("invalid input"));
  auto decoded = dovek_formats::protobuf::decode<T>(**body);
  if (!decoded) return std::unexpected(CliError("app-server frame is not a valid message"));
  return std::move(*decoded);
}

template <class T>
[[nodiscard]] std::expected<void, CliError> write_answer_as_is(int out, const T& answer, size_t limit) {
  // An answer over the limit gets the same text as an oversized request, though here the message
  // arose on this side.
  if (dovek_formats::protobuf::encoded_size(answer) > limit)
    return std::unexpected(CliError("app-server frame exceeds its size limit"));
  auto written = dovek_fs::file::write_all(out, frame(dovek_formats::protobuf::encode(answer)));
  if (!written) return std::unexpected(CliError(written.error().message()));
  return {};
}

[[nodiscard]] std::expected<void, CliError> agent_catalog(int in, int out, const dovek_env::Environment& env) {
  auto request = read_request_as_is<v1::Request>(in);
  if (!request) return std::unexpected(std::move(request.error()));
  // The frame holds a general request that can carry other kinds, so the pointer is null for
  // anything but an agent catalog request.
  const auto* asked = request->agent_catalog_request();
  if (!asked) return std::unexpected(CliError("Expected an agent catalog request"));
  dovek_async::Runtime runtime(2, 2);
  // `loaded` is filled by the awaited work. block_on returns only when that work is done, so the
  // optional holds a value below and `!*loaded` tests the load's own success.
  std::optional<std::expected<v1::AgentCatalogResponse, std::string>> loaded;
  dovek_async::block_on(runtime.executor(),
                        dovek_async::into(dovek_app_server::api::agent_catalog::load(asked->include_native_models, env,
                                                                                     runtime.blocking_executor()),
                                          loaded));
  if (!*loaded) return std::unexpected(CliError(loaded->error()));
  return write_answer_as_is(out, **loaded, kAgentCatalogAnswerLimit);
}

// Without a folder the catalog draws on the state root and the configuration alone. With one, the
// folder must be absolute, existing and already canonical, and its skill folders join only if it
// is trusted.
[[nodiscard]] std::expected<void, CliError> prompt_catalog(int in, int out, const dovek_env::Environment& env) {
  auto request = read_request_as_is<v1::PromptCatalogProject>(in);
  if (!request) return std::unexpected(std::move(request.error()));
  if (request->backend != v1::Backend{1}) return std::unexpected(CliError("Expected a Velmora project"));
  auto paths = dovek_config::paths::Paths::discover(env);
  if (!paths) return std::unexpected(CliError(paths.error().to_string()));
  auto config = dovek_config::Config::load(*paths);
  if (!config) return std::unexpected(CliError(config.error().to_string()));
  // The project list starts empty and is filled only in the trusted case below.
  dovek_runtime::skills::SkillPaths skills{paths->root(), {}};
  if (request->cwd) {
    const std::filesystem::path cwd(*request->cwd);
    auto not_canonical = [] { return std::unexpected(CliError("Select a canonical project folder")); };
    if (request->cwd->empty() || !request->cwd->starts_with('/')) return not_canonical();
    auto canonical = dovek_fs::file::real_path(cwd);
    if (!canonical) return std::unexpected(CliError(canonical.error().message()));
    // A path through a symbolic link is refused rather than followed: if /work/link resolves to
    // /srv/app, the components differ and the caller has to send /srv/app.
    if (!dovek_fs::path::same_components(*canonical, cwd)) return not_canonical();
    auto target = dovek_config::trust::resolve_trust_target(cwd, env);
    if (!target) return std::unexpected(CliError(target.error().to_string()));
    // The decision is looked up for the resolved trust target, not for the folder text. A folder
    // without trust is no error; the answer simply lacks its project skills.
    if (config->trust_decision(*target) == dovek_config::trust::TrustLevel::Trusted)
      project_skill_dirs(skills, *canonical);
  }
  return write_answer_as_is(out, dovek_app_server::prompt_catalog::read(skills, *config), kPromptCatalogAnswerLimit);
}

[[nodiscard]] std::expected<void, CliError> workspace_changes(int in, int out) {
  auto request = read_request_as_is<v1::WorkspaceChangesRequest>(in);
  if (!request) return std::unexpected(std::move(request.error()));
  const std::string& cwd = request->cwd;
  // An empty or relative path is not looked up at all, so the result does not depend on this
  // process's working folder.
  auto st = cwd.empty() || !cwd.starts_with('/') ? std::nullopt : std::optional(dovek_fs::file::status(cwd));
  // The three tests run in order: a path was looked up, the lookup succeeded, and it is a
  // directory. Each guards the dereference in the next.
  const bool folder = st && *st && S_ISDIR((*st)->st_mode);
  if (!folder) return std::unexpected(CliError("Changes need an existing project folder"));
  dovek_async::Runtime runtime(1, 2);
  using Read =
      std::expected<std::optional<dovek_app_server::changes::Changes>, dovek_app_server::changes::ChangesError>;
  // Three layers: the outer optional is filled once block_on returns, the expected holds a
  // collection error, and the inner optional is empty when there is no repository.
  std::optional<Read> read;
  dovek_async::block_on(
      runtime.executor(),
      dovek_async::into(
          dovek_app_server::changes::collect(runtime.blocking_executor(), cwd, kWorkspaceChangesByteLimit), read));
  if (!*read) return std::unexpected(CliError((*read).error().text));
  v1::WorkspaceChanges answer;
  if (!**read) {
    // Outside any repository, as the server answers it.
    answer.set_unavailable();
    return write_answer_as_is(out, answer, kWorkspaceChangesAnswerLimit);
  }
  auto& patch = answer.set_patch();
  patch.root = std::move((**read)->root);
  patch.patch = std::move((**read)->diff);
  // The reader needs this mark to tell a shortened diff from a complete one.
  patch.truncated = (**read)->truncated;
  return write_answer_as_is(out, answer, kWorkspaceChangesAnswerLimit);
}

// Takes one line ending in a line feed, followed by the end of input. The line is parsed into an
// inspect, grant or revoke request, and the report goes back as one line.
[[nodiscard]] std::expected<void, CliError> workspace_trust(int in, int out, const dovek_env::Environment& env) {
  auto failed = std::unexpected(CliError(kWorkspaceTrustFailed));
  std::string line;
  char buf[4096];
  while (line.size() <= kWorkspaceTrustLineLimit) {
    // At most one byte beyond the limit is read in total. A line of exactly the limit, line feed
    // included, passes; one more byte ends the loop and is refused below.
    auto got = dovek_fs::file::read_some(in, buf, std::min(sizeof buf, kWorkspaceTrustLineLimit + 1 - line.size()));
    if (!got) return failed;
    if (*got == 0) break;
    line.append(buf, *got);
  }
  // The first line feed must also be the last byte: "a\n" passes, while "a", "a\nb" and "a\nb\n"
  // are refused.
  if (line.empty() || line.size() > kWorkspaceTrustLineLimit || line.back() != '\n' ||
      line.find('\n') != line.size() - 1)
    return failed;
  auto request = trust_boundary::read_trust_request(line);
  if (!request) return failed;
  auto paths = dovek_config::paths::Paths::discover(env);
  if (!paths) return failed;
  std::expected<trust_boundary::TrustReport, CliError> report = std::unexpected(CliError(kWorkspaceTrustFailed));
  // Inspecting loads the configuration and only reports on it. Granting and revoking share
  // change_trust, which also gets the root the caller expects, and differ in the flag alone.
  if (auto* inspect = std::get_if<trust_boundary::TrustRequest::Inspect>(&request->value)) {
    auto target = trust_boundary::canonical_trust_target(inspect->path, env);
    if (!target) return failed;
    auto config = dovek_config::Config::load(*paths);
    if (!config) return failed;
    report = trust_boundary::inspect_trust(*config, *target);
  } else if (auto* grant = std::get_if<trust_boundary::TrustRequest::Grant>(&request->value)) {
    report = trust_boundary::change_trust(*paths, grant->path, grant->expected_root, true, env);
  } else {
    const auto& revoke = std::get<trust_boundary::TrustRequest::Revoke>(request->value);
    report = trust_boundary::change_trust(*paths, revoke.path, revoke.expected_root, false, env);
  }
  if (!report) return failed;
  std::string text = trust_boundary::write_trust_report(*report);
  // The comparison includes equality because the line feed is still to come: a text one byte below
  // the limit fills it exactly.
  if (text.size() >= kWorkspaceTrustLineLimit) return failed;
  text.push_back('\n');
  if (!dovek_fs::file::write_all(out, text)) return failed;
  return {};
}

}  // namespace

// Appends to the project folders already listed. The folder must be canonical on entry, as it is
// not resolved here.
void project_skill_dirs(dovek_runtime::skills::SkillPaths& paths, const std::filesystem::path& canonical_folder) {
  for (auto& dir : run_trust::skill_roots_from(canonical_folder)) paths.project_dirs.push_back(std::move(dir));
}

std::optional<std::expected<void, CliError>> run_native_boundary(NativeBoundaryCommand command, int in, int out) {
  // Takes the process environment once and hands it on, so the whole command works from a single
  // snapshot.
  return run_native_boundary(command, in, out, dovek_env::Environment::capture());
}

// The outer optional says whether the command belongs here, and the inner result how it went.
// Callers must test both, since an engaged optional can hold an error.
std::optional<std::expected<void, CliError>> run_native_boundary(NativeBoundaryCommand command, int in, int out,
                                                                 const dovek_env::Environment& env) {
  switch (command) {
    case NativeBoundaryCommand::SessionCatalog:
      return session_catalog(in, out);
    case NativeBoundaryCommand::SessionUpdate:
      return session_update(in, out);
    case NativeBoundaryCommand::SessionHistory:
      return session_history(in, out);
    case NativeBoundaryCommand::SessionAttachment:
      return session_attachment(in, out);
    case NativeBoundaryCommand::ProjectCatalog:
      return project_catalog(in, out);
    case NativeBoundaryCommand::ProjectUpdate:
      return project_update(in, out);
    case NativeBoundaryCommand::AgentCatalog:
      return agent_catalog(in, out, env);
    case NativeBoundaryCommand::PromptCatalog:
      return prompt_catalog(in, out, env);
    case NativeBoundaryCommand::WorkspaceTrust:
      return workspace_trust(in, out, env);
    case NativeBoundaryCommand::WorkspaceChanges:
      return workspace_changes(in, out);
    default:
      // An unhandled command returns before anything is read, so the input is left untouched for
      // the caller.
      return std::nullopt;
  }
}

void use_project_skill_dir(dovek_runtime::skills::SkillPaths& paths, const std::filesystem::path& folder) {
  // Replaces the list, where project_skill_dirs adds to it. Clearing comes before resolving, so a
  // folder that does not exist or cannot be resolved leaves no project folders rather than the
  // previous ones.
  paths.project_dirs.clear();
  std::error_code ec;
  auto resolved = std::filesystem::canonical(folder, ec);
  if (ec) return;
  // Only the folder's own skills directory is added, and it is not checked for existence here.
  paths.project_dirs.push_back(resolved / ".agents" / "skills");
}

}  // namespace velmora_program
