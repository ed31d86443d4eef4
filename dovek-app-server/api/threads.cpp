#include "dovek-app-server/api/threads.h"

#include <algorithm>
#include <limits>
#include <optional>
#include <string>
#include <string_view>
#include <unordered_set>
#include <utility>
#include <vector>

#include "async/awaitable.h"
#include "async/race.h"
#include "async/task.h"
#include "dovek-app-server/agents/session_agents.h"
#include "dovek-app-server/api/app_server.h"
#include "dovek-app-server/api/errors.h"
#include "dovek-app-server/api/external.h"
#include "dovek-app-server/api/identity.h"
#include "dovek-app-server/api/model_listing.h"
#include "dovek-app-server/api/native_launch.h"
#include "dovek-app-server/api/resume.h"
#include "dovek-app-server/api/session_loading.h"
#include "dovek-app-server/api/viewer.h"
#include "dovek-app-server/backend/external/driver_agent.h"
#include "dovek-app-server/backend/external/rewind.h"
#include "dovek-app-server/backend/external/rules.h"
#include "dovek-app-server/backend/external/session.h"
#include "dovek-app-server/backend/external/settings.h"
#include "dovek-app-server/error.h"
#include "dovek-app-server/hub.h"
#include "dovek-app-server/live/next.h"
#include "dovek-app-server/live/own_work.h"
#include "dovek-app-server/live/session.h"
#include "dovek-app-server/live/settings.h"
#include "dovek-app-server/live/settings_rules.h"
#include "dovek-app-server/protocol/conversions.h"
#include "dovek-app-server/protocol/errors.h"
#include "dovek-app-server/tooling/saved_session.h"
#include "dovek-app-server/tooling/tool_set.h"
#include "dovek-app-server/workspace/allowed_roots.h"
#include "dovek-app-server/workspace/error.h"
#include "dovek-app-server/workspace/workspace.h"
#include "dovek-protocol/v1/backend.h"
#include "dovek-runtime/cloud_tasks/host.h"
#include "dovek-runtime/credentials.h"
#include "dovek-runtime/session.h"
#include "dovek-tools/workspace/canvas/manager.h"
#include "dovek-tools/workspace/shell_process/manager.h"
#include "env/environment.h"
#include "formats/uuid.h"
#include "fs/entry.h"
#include "log/log.h"
#include "session-store/format/external.h"
#include "session-store/index.h"
#include "session-store/overlay.h"
#include "session-store/reader.h"
#include "session-store/root_agents.h"

namespace dovek_app_server::api::threads {

namespace {

namespace v1 = dovek_protocol::v1;
using dovek_config::model_options::ReasoningEffort;
using dovek_core::session::ChatSession;
using dovek_core::session::SessionPurpose;

v1::Error invalid(std::string text) { return v1::Error{v1::ErrorCode::InvalidParams, std::move(text)}; }
v1::Error internal_error(std::string text) { return v1::Error{v1::ErrorCode::Internal, std::move(text)}; }

// The client's effort and serving mode are taken as asked; the model's own limits are checked
// where a turn is run.
class AsAsked final : public identity::SettingsRules {
 public:
  dovek_async::Async<std::expected<std::optional<ReasoningEffort>, v1::Error>> check_reasoning_effort(
      const identity::RuleTarget&, std::optional<ReasoningEffort> effort) const override {
    co_return effort;
  }
  dovek_async::Async<std::expected<identity::Speed, v1::Error>> check_serving_mode(
      const identity::RuleTarget&, identity::Speed mode) const override {
    co_return mode;
  }
};

bool keyless(std::string_view account) { return account.starts_with("local:"); }

// The token a session of `account` talks with; none is needed for a keyless one.
[[nodiscard]] dovek_async::Async<std::expected<std::string, v1::Error>> token_for(const AppServer& app,
                                                                                  std::string account) {
  if (keyless(account)) co_return std::string();
  auto asking = app.credentials().credential(std::nullopt);
  auto credential = co_await std::move(asking);
  if (!credential) co_return std::unexpected(internal_error(credential.error().to_string()));
  auto token = std::move(*credential).for_account(account);
  if (!token) co_return std::unexpected(internal_error(token.error().to_string()));
  co_return std::move(*token);
}

// A folder the server may work in, made canonical; without one, a new scratch folder. The roots,
// the folder's checks and its canonical form are file work, done on the blocking pool.
[[nodiscard]] dovek_async::Async<std::expected<std::filesystem::path, v1::Error>> working_folder(
    const AppServer& app, std::optional<std::string> cwd) {
  auto resolving = dovek_async::run_blocking(
      app.blocking(), [&app, cwd = std::move(cwd)]() -> std::expected<std::filesystem::path, v1::Error> {
        auto roots = app.workspace();
        if (!roots) return std::unexpected(std::move(roots.error()));
        auto folder = roots->thread_cwd(cwd);
        if (!folder) return std::unexpected(protocol::workspace_error(folder.error()));
        auto real = dovek_fs::file::real_path(*folder);
        if (!real) return std::unexpected(internal_error(real.error().message()));
        return std::move(*real);
      });
  co_return co_await std::move(resolving);
}

// Subscribes the connection to `session` on the session's loop, one attachment at a time, once
// the requests in flight for the session have replied. A read-only conflict recorded before is
// forgotten: the connection now views another thread.
template <class S>
[[nodiscard]] dovek_async::Async<ThreadReply> subscribe_on_loop(const AppServer& app, const S& session) {
  app.readonly_conflicts().clear();
  auto waiting = session.begin_attach();
  auto attachment = co_await std::move(waiting);
  const auto client = app.subscriber_id();
  const auto& outbound = app.outbound();
  auto watcher = app.watcher();
  auto subscribing =
      session.loop().call([&]() -> ThreadReply { return session.subscribe(client, outbound, std::move(watcher)); });
  co_return co_await std::move(subscribing);
}

// Attaches the connection to `session`, first letting go of the thread it viewed before.
[[nodiscard]] dovek_async::Async<ThreadReply> attach(AppServer& app, std::shared_ptr<const live::LiveSession> session,
                                                     dovek_async::Executor ex) {
  if (auto before = app.installed_session(); before && before != session) {
    auto detaching = app.detach_session(ex);
    co_await std::move(detaching);
  }
  auto attaching = subscribe_on_loop(app, *session);
  auto info = co_await std::move(attaching);
  if (info) app.install_session(session);
  // A new viewer learns the session's children as they stand.
  if (info)
    if (const auto& agents = session->parts().services.session_agents) {
      auto op = agents->catch_up(app.subscriber_id());
      co_await std::move(op);
    }
  co_return info;
}

// Whether attaching this connection to `session` would leave the main session it views without a
// viewer: its side conversation would then close under the new attachment.
dovek_async::Async<bool> leaves_side_unwatched(const AppServer& app, std::shared_ptr<const live::LiveSession> session) {
  auto main = app.installed_session();
  if (!main) co_return false;
  auto looking = main->side_conversation();
  if (co_await std::move(looking) != session) co_return false;
  const auto& viewers = main->subscribers();
  co_return viewers.is_empty() || viewers.contains(app.subscriber_id());
}

// Attaches the connection to an external agent's session, first letting go of the thread it
// viewed before.
[[nodiscard]] dovek_async::Async<ThreadReply> attach_external(
    AppServer& app, std::shared_ptr<const backend::external::ExternalSession> session, dovek_async::Executor ex) {
  if (auto before = app.installed_session(); before && before != session) {
    auto detaching = app.detach_session(ex);
    co_await std::move(detaching);
  }
  auto attaching = subscribe_on_loop(app, *session);
  auto info = co_await std::move(attaching);
  if (info) app.install_session(session);
  co_return info;
}

using FolderCheck = std::expected<std::filesystem::path, workspace::WorkspaceError>;

// A saved session's recorded folder, as the workspace admits it. On the blocking pool.
[[nodiscard]] dovek_async::Async<FolderCheck> saved_folder(const AppServer& app, std::filesystem::path recorded) {
  auto resolving = dovek_async::run_blocking(app.blocking(), [&app, recorded = std::move(recorded)]() -> FolderCheck {
    auto roots = app.workspace();
    if (!roots)
      return std::unexpected(
          workspace::WorkspaceError{workspace::WorkspaceError::Kind::Unreadable, roots.error().message});
    return workspace::check_working_folder(*roots, recorded.string());
  });
  co_return co_await std::move(resolving);
}

// The folder a saved session is loaded in: its own, as the workspace checks it; on a server fixed
// to one folder, that folder when the session's own does not lie inside it. On the blocking pool.
[[nodiscard]] dovek_async::Async<FolderCheck> resume_folder(const AppServer& app, std::filesystem::path recorded) {
  auto resolving = dovek_async::run_blocking(app.blocking(), [&app, recorded = std::move(recorded)]() -> FolderCheck {
    auto roots = app.workspace();
    if (!roots)
      return std::unexpected(
          workspace::WorkspaceError{workspace::WorkspaceError::Kind::Unreadable, roots.error().message});
    if (const auto* fixed = std::get_if<workspace::Workspace::Fixed>(&roots->form())) {
      auto real = dovek_fs::file::real_path(recorded);
      if (!roots->admits(real ? *real : recorded)) return fixed->root;
    }
    return workspace::check_working_folder(*roots, recorded.string());
  });
  co_return co_await std::move(resolving);
}

// A loaded session being resumed, as the folder check sees it.
class LoadedFolder final : public resume::FolderTarget {
 public:
  LoadedFolder(std::shared_ptr<AppServer> app, AppServer::SessionHandle session, std::filesystem::path cwd,
               const tooling::SavedSession* saved, std::string owner, dovek_async::Executor ex)
      : app_(std::move(app)),
        session_(std::move(session)),
        cwd_(std::move(cwd)),
        saved_(saved),
        owner_(std::move(owner)),
        ex_(std::move(ex)) {}
  dovek_async::Async<std::expected<std::filesystem::path, workspace::WorkspaceError>> resolve_folder() override {
    auto finding_folder = saved_folder(*app_, cwd_);
    co_return co_await std::move(finding_folder);
  }
  dovek_async::Async<void> detach_if_installed() override {
    if (app_->installed_session() == session_) {
      auto detaching = app_->detach_session(ex_);
      co_await std::move(detaching);
    }
  }
  std::optional<resume::OpenedSaved> open_saved() override {
    if (saved_ == nullptr) return std::nullopt;
    return resume::OpenedSaved{saved_->session_id, saved_->path, saved_->header};
  }
  std::string owner_key() const override { return owner_; }

 private:
  std::shared_ptr<AppServer> app_;
  AppServer::SessionHandle session_;
  std::filesystem::path cwd_;
  const tooling::SavedSession* saved_;  // none when the transcript could not be opened
  std::string owner_;
  dovek_async::Executor ex_;
};

[[nodiscard]] std::expected<void, v1::Error> check_replace(const AppServer& app) {
  auto viewed = app.installed_session();
  return viewer::replace_thread(viewed.get(), *app.hub());
}

}  // namespace

const identity::SettingsRules& client_rules() {
  static const AsAsked rules;
  return rules;
}

dovek_async::Async<std::expected<std::string, v1::Error>> session_token(const AppServer& app, std::string account) {
  auto asking = token_for(app, std::move(account));
  co_return co_await std::move(asking);
}

namespace {

// A session whose turns an external coding agent runs: the checks that need no agent, then the
// agent's launch.
dovek_async::Async<ThreadReply> start_external(std::shared_ptr<AppServer> app, v1::ThreadStartRequest request) {
  if (request.profile == v1::SessionProfile::Ask)
    co_return std::unexpected(invalid("Ask uses the Velmora runtime; choose a Velmora model provider"));
  if (auto ok = app->external_client(); !ok) co_return std::unexpected(ok.error());
  if (auto ok = external::external_mode(request.mode, request.unattended); !ok) co_return std::unexpected(ok.error());
  if (request.provider || request.speed)
    co_return std::unexpected(
        invalid("External agent uses its native configuration; Velmora provider and speed settings do not apply"));
  auto backend = external::native_backend(request.backend);
  if (!backend) co_return std::unexpected(backend.error());
  auto finding_folder = working_folder(*app, request.cwd);
  auto folder = co_await std::move(finding_folder);
  if (!folder) co_return std::unexpected(folder.error());
  auto asking = external::current_account(app->credentials());
  auto account = co_await std::move(asking);
  if (!account) co_return std::unexpected(account.error());
  namespace ext = backend::external;
  const auto agent_kind = *backend;
  std::optional<int32_t> asked_mode;
  if (request.permission_mode) asked_mode = static_cast<int32_t>(*request.permission_mode);
  auto mode = ext::permissions::permission_mode(asked_mode, agent_kind);
  if (!mode) co_return std::unexpected(mode.error());
  std::optional<int32_t> effort;
  if (request.effort && request.effort->effort) effort = static_cast<int32_t>(*request.effort->effort);
  auto effort_name = ext::model::native_effort(effort);
  if (!effort_name) co_return std::unexpected(effort_name.error());
  if (request.model && !ext::model::valid_model(*request.model))
    co_return std::unexpected(invalid("Invalid native model"));

  auto ex = co_await dovek_async::current_executor();
  auto launching = external::launch_native(
      ex,
      {.agent = agent_kind, .native_id = std::nullopt, .model = request.model, .cwd = *folder, .permission = *mode});
  auto launched = co_await std::move(launching);
  if (!launched) co_return std::unexpected(internal_error(launched.error().text()));
  std::shared_ptr<ext::DriverAgent> agent = std::move(*launched);
  auto stop_agent = [&]() -> dovek_async::Async<void> {
    auto stopping = agent->shutdown();
    co_await std::move(stopping);
  };
  // A chosen effort is put into the agent before anything of the session is saved: an effort the
  // agent refuses leaves no transcript behind.
  if (effort) {
    auto applying = ext::model::apply_native_settings(request.model.value_or(agent->model()), *agent, *effort_name);
    if (auto applied = co_await std::move(applying); !applied) {
      co_await stop_agent();
      co_return std::unexpected(applied.error());
    }
  }

  // The transcript starts with the native conversation it mirrors and the mode it runs under.
  // Making it, registering the session and writing its first records are file work, done on the
  // blocking pool; what a failure leaves is let go there too.
  namespace fmt = dovek_session_store::format;
  namespace ra = dovek_session_store::root_agents;
  using dovek_session_store::writer::SessionWriter;
  struct Made {
    std::optional<SessionWriter> writer;
    std::optional<ra::ActiveRoot> root;
    std::optional<v1::Error> failure;
  };
  auto making = dovek_async::run_blocking(
      app->blocking(),
      [paths = app->paths(), model = agent->model(), cwd = *folder, owner = *account,
       opened = fmt::Record(fmt::Record::Opened{.backend = agent_kind, .native_id = external::native_identity(*agent)}),
       permission = std::string(dovek_harness::permissions::name(*mode))]() mutable {
        Made made;
        auto failed = [&made](v1::Error e) {
          made.failure = std::move(e);
          made.root.reset();
          made.writer.reset();
          return std::move(made);
        };
        auto writer = SessionWriter::create_for_model_target(paths, "external", model, cwd);
        if (!writer) return failed(internal_error(writer.error().message()));
        made.writer.emplace(std::move(*writer));
        if (!keyless(owner))
          if (auto bound = made.writer->bind_account(owner); !bound)
            return failed(internal_error(bound.error().message()));
        // The session is registered as this process's before anything of its agent is recorded.
        auto bound = ra::RootAgentStore(paths).bind(made.writer->session_id());
        if (!bound && std::holds_alternative<ra::RootAgentStoreError::AlreadyActive>(bound.error().variant()))
          return failed(errors::session_open_elsewhere());
        if (!bound) return failed(internal_error(bound.error().message()));
        made.root.emplace(std::move(*bound));
        // Either record that cannot be written leaves the session without its recorded permissions.
        if (!made.writer->append_external(std::move(opened)) || !made.writer->append_external_permission(permission))
          return failed(external::save_permissions_error());
        return made;
      });
  Made made = co_await std::move(making);
  std::optional<ra::ActiveRoot> root;
  if (made.root) root.emplace(std::move(*made.root));
  // From here on a failure drops the agent with the request, without waiting for it to stop: its
  // transport stops it in the background. The registry entry is let go on the blocking pool.
  auto refuse = [&](v1::Error e) -> dovek_async::Async<ThreadReply> {
    if (root) {
      auto releasing = dovek_async::run_blocking(app->blocking(), [held = std::exchange(root, std::nullopt)] {});
      co_await std::move(releasing);
    }
    co_return std::unexpected(std::move(e));
  };
  if (made.failure) co_return std::unexpected(std::move(*made.failure));
  const auto transcript = made.writer->path();
  auto session = ext::ExternalSession::create({.agent = agent,
                                               .writer = std::move(*made.writer),
                                               .root = std::move(root),
                                               .account = *account,
                                               .input_ids = {},
                                               .outbox = app->hub()->outbox(app->paths().root()),
                                               .credentials = app->credential_provider(),
                                               .ex = ex,
                                               .blocking = app->blocking()});
  // A chosen model and effort are kept with the session before anybody can see it.
  if (request.model || effort) {
    auto saving = ext::model::save_selection(*session, transcript, agent->model(), effort);
    if (auto saved = co_await std::move(saving); !saved) {
      auto taking = session->with_state([](ext::ExternalState& s) { return std::exchange(s.root, std::nullopt); });
      if (auto took = co_await std::move(taking)) root.emplace(std::move(*took));
      session.reset();
      co_return co_await refuse(saved.error());
    }
  }
  auto installing = app->hub()->install_or_shut_down(session);
  if (!co_await std::move(installing)) co_return std::unexpected(errors::server_stopping());
  auto attaching = attach_external(*app, session, ex);
  co_return co_await std::move(attaching);
}

}  // namespace

dovek_async::Async<ThreadReply> start_thread(std::shared_ptr<AppServer> app, v1::ThreadStartRequest request) {
  auto ex = co_await dovek_async::current_executor();
  if (auto ok = check_replace(*app); !ok) co_return std::unexpected(ok.error());
  if (request.profile < v1::SessionProfile::Unspecified || request.profile > v1::SessionProfile::Ask)
    co_return std::unexpected(invalid(kUnknownProfile));
  if (request.mode < v1::SessionMode::Unspecified || request.mode > v1::SessionMode::Plan)
    co_return std::unexpected(invalid(kUnknownMode));
  if (v1::external_agent(request.backend)) {
    auto starting = start_external(app, std::move(request));
    co_return co_await std::move(starting);
  }
  if (request.permission_mode && (request.unattended || *request.permission_mode < v1::PermissionMode::Ask ||
                                  *request.permission_mode > v1::PermissionMode::Auto))
    co_return std::unexpected(invalid(kUnsupportedPermission));
  auto choice = identity::StartChoice::from_wire(request);
  if (!choice) co_return std::unexpected(choice.error());
  const live::settings_rules::GatewayRules rules(app->credential_provider(),
                                                 std::make_shared<const dovek_async::Executor>(app->blocking()));
  auto identifying = identity::apply_start_choice(*app, rules, std::move(*choice));
  auto identity = co_await std::move(identifying);
  if (!identity) co_return std::unexpected(identity.error());
  // A model named from another device must be one this device still offers.
  if (request.model && app->remote()) {
    auto listing = models::list_provider_models(
        identity->provider.id, identity->config,
        {.credentials = app->credential_provider(), .blocking = app->blocking(), .deadline = models::kListingDeadline});
    auto listed = co_await std::move(listing);
    if (!listed) co_return std::unexpected(invalid(models::kUnavailable));
    const bool offered = std::any_of(listed->begin(), listed->end(),
                                     [&](const v1::ModelOption& m) { return m.model == *request.model; });
    if (!offered) co_return std::unexpected(invalid(kModelGone));
  }
  auto finding_folder = working_folder(*app, request.cwd);
  auto folder = co_await std::move(finding_folder);
  if (!folder) co_return std::unexpected(folder.error());
  auto asking = token_for(*app, identity->account);
  auto token = co_await std::move(asking);
  if (!token) co_return std::unexpected(token.error());

  namespace rs = dovek_runtime::session;
  const auto persistence =
      keyless(identity->account) ? rs::SessionPersistence::Saved : rs::SessionPersistence::SavedForAccount;
  auto made = rs::fresh_session(app->paths(), identity->config, *token, identity->account, folder->string(),
                                /*model=*/std::nullopt, persistence);
  if (!made) co_return std::unexpected(internal_error(made.error().to_string()));
  ChatSession chat = std::move(*made);
  chat.plan_mode = request.mode == v1::SessionMode::Plan;
  // The configured effort, with the client's choice applied, as far as the model takes it.
  auto resolving = dovek_async::run_blocking(
      app->blocking(), [config = identity->config, model = chat.model, token = std::move(*token)] {
        return tooling::resolve_thread_effort(config, model, config.reasoning_effort, token);
      });
  // Setting it gives the two aliases efforts of their own, whatever the client asked.
  chat.set_effort(co_await std::move(resolving));
  chat.serving_mode = identity->config.service_tier;
  auto profiled =
      chat.initialize_profile(request.profile == v1::SessionProfile::Ask ? SessionPurpose::Ask : SessionPurpose::Dovek);
  if (!profiled) co_return std::unexpected(internal_error(profiled.error().message()));
  // Approving with nobody at this machine is not for a peer that came through remote control.
  const bool unattended = request.unattended && !app->remote();
  if (chat.writer) chat.writer->set_unattended(unattended);

  auto loading = session_loading::load_session({.session = std::move(chat),
                                                .server = app,
                                                .cwd = std::move(*folder),
                                                .account = identity->account,
                                                .unattended = unattended});
  auto loaded = co_await std::move(loading);
  if (!loaded) co_return std::unexpected(loaded.error());
  std::shared_ptr<const live::LiveSession> session = std::move(*loaded);
  // The permission mode asked for is saved before anybody can see the session.
  if (request.permission_mode) {
    auto changing = live::settings::change_permissions(session, *request.permission_mode);
    if (auto changed = co_await std::move(changing); !changed) {
      // Nobody has seen the session: its own work ends with the request.
      auto stopping = session->shut_down();
      co_await std::move(stopping);
      co_return std::unexpected(changed.error());
    }
  }
  auto installing = app->hub()->install_or_shut_down(session);
  if (!co_await std::move(installing)) co_return std::unexpected(errors::server_stopping());
  auto attaching = attach(*app, session, ex);
  co_return co_await std::move(attaching);
}

namespace {

// A user message begins a turn under its input id, whether the program wrote it or an agent's
// own user event did.
bool begins_turn(const dovek_session_store::format::SessionItem& item) {
  namespace fmt = dovek_session_store::format;
  if (item.kind() == fmt::ItemKind::User) return true;
  const auto* r = item.get_if<fmt::ItemKind::External>();
  return r && std::holds_alternative<fmt::Record::User>(r->event);
}

// Records the turns a crash left open (begun, never ended) as interrupted, each under its own id.
// An agent runs one turn at a time, so an end closes every turn begun before it: a turn that took
// a steered message ends under that message's id.
[[nodiscard]] std::expected<void, v1::Error> close_interrupted(
    dovek_session_store::writer::SessionWriter& writer, const dovek_session_store::reader::LoadedSession& loaded) {
  namespace fmt = dovek_session_store::format;
  // The turns begun since the last end, in the order they began.
  std::vector<std::string> open;
  std::unordered_set<std::string_view> seen;
  for (size_t i = 0; i < loaded.items.size(); ++i) {
    const auto& item = loaded.items[i];
    const std::string& turn = loaded.item_ids[i];
    if (begins_turn(item)) {
      if (seen.insert(turn).second) open.push_back(turn);
    } else if (const auto* r = item.get_if<fmt::ItemKind::External>();
               r && std::holds_alternative<fmt::Record::TurnEnded>(r->event)) {
      open.clear();
    }
  }
  for (const auto& turn : open) {
    writer.set_turn_id(turn);
    fmt::Record ended(fmt::Record::TurnEnded{.outcome = fmt::NativeTurnOutcome::Interrupted, .error = std::nullopt});
    if (auto saved = writer.append_external(std::move(ended)); !saved)
      return std::unexpected(internal_error("Could not save the interrupted turn"));
  }
  return {};
}

constexpr const char* kOtherWorkspace = "Resume this external agent session in its original workspace";

// Whether the hub holds an external agent's session of that saved session, under any account.
bool holds_external(const hub::SessionHub& hub, std::string_view session_id) {
  const auto loaded = hub.loaded_as(session_id);
  return std::ranges::any_of(
      loaded, [](const AppServer::SessionHandle& session) { return session->agent_session() != nullptr; });
}

// A resume that found an external agent's session loaded: the client, its account, the mode asked,
// the backend, the folder and the viewer are checked in that order, then whether the session's
// folder still resolves; a session whose agent is still there is attached. None when its agent was
// lost: the session is then let go, to be opened again from its transcript. `saved` is the
// transcript behind it, when it could be opened.
[[nodiscard]] dovek_async::Async<std::optional<ThreadReply>> resume_loaded_external(
    std::shared_ptr<AppServer> app, const v1::ThreadResumeRequest& request,
    const std::optional<std::filesystem::path>& continue_in, AppServer::SessionHandle found,
    std::shared_ptr<const backend::external::ExternalSession> live, const tooling::SavedSession* saved,
    std::string account, dovek_async::Executor ex) {
  if (auto ok = app->external_client(); !ok) co_return std::unexpected(ok.error());
  auto checking_account = external::check_session_account(app->credentials(), external::owner_of(*found));
  if (auto ok = co_await std::move(checking_account); !ok) co_return std::unexpected(ok.error());
  if (auto ok = external::external_mode(request.mode, request.unattended); !ok) co_return std::unexpected(ok.error());
  auto reading = live->current_settings();
  const v1::Backend running = (co_await std::move(reading)).backend;
  if (resume::backend_differs(request.backend, running)) co_return std::unexpected(invalid(resume::kBackendFixed));
  if (continue_in && *continue_in != std::filesystem::path(live->cwd()))
    co_return std::unexpected(invalid(kOtherWorkspace));
  if (request.viewer_token && !found->subscribers().can_reconnect(*request.viewer_token))
    co_return std::unexpected(v1::Error{v1::ErrorCode::Conflict, kOpenedElsewhere});
  // A folder gone from disk lets go of the session when this connection views it.
  LoadedFolder target(app, found, live->cwd(), saved, std::move(account), ex);
  auto checking = resume::check_resume_folder(target, app->readonly_conflicts(), app->blocking());
  if (auto checked = co_await std::move(checking); !checked) co_return std::unexpected(checked.error());
  // Uploads staged for a next message are dropped, also when the session is the one viewed.
  auto abandoning = app->imports().abandon_session_imports();
  co_await std::move(abandoning);
  if (!live->disconnected()) {
    auto attaching = attach_external(*app, live, ex);
    co_return co_await std::move(attaching);
  }
  if (app->installed_session() == found) {
    auto detaching = app->detach_session(ex);
    co_await std::move(detaching);
  }
  auto unloading = app->hub()->unload(found);
  co_await std::move(unloading);
  co_return std::nullopt;
}

// A saved session of an external agent brought back: the client attached to the live session
// that holds it, or the agent launched again on its native conversation around the transcript.
dovek_async::Async<ThreadReply> open_saved_external(std::shared_ptr<AppServer> app, v1::ThreadResumeRequest request,
                                                    tooling::SavedSession saved,
                                                    std::optional<std::filesystem::path> continue_in,
                                                    dovek_async::Executor ex) {
  namespace ext = backend::external;
  namespace fmt = dovek_session_store::format;
  // The account owns the session before the client, the mode and the saved folder are looked at.
  auto asking = external::current_account(app->credentials());
  auto account = co_await std::move(asking);
  if (!account) co_return std::unexpected(account.error());
  // The owner may be kept in the saved settings beside the transcript: a file read.
  auto checking_owner = dovek_async::run_blocking(app->blocking(), [&saved, &account] {
    return dovek_session_store::overlay::session_belongs_to(saved.header, saved.path, *account);
  });
  if (!co_await std::move(checking_owner))
    co_return std::unexpected(invalid("This session belongs to another account"));
  if (auto ok = app->external_client(); !ok) co_return std::unexpected(ok.error());
  if (auto ok = external::external_mode(request.mode, request.unattended); !ok) co_return std::unexpected(ok.error());
  auto finding_folder = saved_folder(*app, saved.header.cwd);
  auto folder = co_await std::move(finding_folder);
  if (!folder) {
    auto explaining = explain_saved_workspace(
        app->blocking(), app->readonly_conflicts(), folder.error(),
        {.requested_id = request.session_id, .transcript = saved.path, .header = saved.header}, *account);
    co_return std::unexpected(co_await std::move(explaining));
  }
  if (continue_in && *continue_in != *folder) co_return std::unexpected(invalid(kOtherWorkspace));

  const auto& hub = app->hub();
  auto locking = hub->lock_lifecycle();
  auto lifecycle = co_await std::move(locking);
  if (auto found = hub->find_loaded(request.session_id, *account)) {
    auto live = found->agent_session();
    if (!live) {
      if (request.viewer_token && !found->subscribers().can_reconnect(*request.viewer_token))
        co_return std::unexpected(v1::Error{v1::ErrorCode::Conflict, kOpenedElsewhere});
      co_return std::unexpected(invalid(kBackendMismatch));
    }
    // An agent that was lost is launched again on the saved transcript.
    auto resuming = resume_loaded_external(app, request, continue_in, found, std::move(live), &saved, *account, ex);
    if (auto answered = co_await std::move(resuming)) co_return std::move(*answered);
  }

  // The registry, the transcript and its saved settings are file work, done on the blocking pool.
  namespace ra = dovek_session_store::root_agents;
  struct Opened {
    std::optional<ra::RootAgentStoreError> refused;  // the registry's refusal
    std::optional<ra::ActiveRoot> root;
    std::optional<std::expected<dovek_session_store::reader::LoadedSession, dovek_session_store::reader::StorageError>>
        loaded;
    std::optional<
        std::expected<dovek_session_store::overlay::SessionOverlay, dovek_session_store::reader::StorageError>>
        overlay;
    bool owned = false;  // whether the account still owns the session read
  };
  auto opening = dovek_async::run_blocking(app->blocking(), [paths = app->paths(), &saved, &account] {
    Opened opened;
    auto bound = ra::RootAgentStore(paths).bind(saved.session_id);
    if (!bound) {
      opened.refused.emplace(std::move(bound.error()));
      return opened;
    }
    opened.root.emplace(std::move(*bound));
    opened.loaded.emplace(dovek_session_store::reader::load_before(saved.path, UINT64_MAX));
    if (!*opened.loaded) return opened;
    opened.owned = dovek_session_store::overlay::session_belongs_to((*opened.loaded)->meta, saved.path, *account);
    opened.overlay.emplace(dovek_session_store::overlay::read_overlay(saved.path));
    return opened;
  });
  Opened opened = co_await std::move(opening);
  // Only a session another process holds is told so; the registry failing otherwise is a storage
  // failure with its own text.
  if (opened.refused && std::holds_alternative<ra::RootAgentStoreError::AlreadyActive>(opened.refused->variant()))
    co_return std::unexpected(errors::session_open_elsewhere());
  if (opened.refused) co_return std::unexpected(internal_error(opened.refused->message()));
  std::optional<ra::ActiveRoot> root;
  root.emplace(std::move(*opened.root));
  // A refused reopen lets go of its registry entry, file work too, on the blocking pool.
  auto refuse = [&](v1::Error e) -> dovek_async::Async<ThreadReply> {
    auto releasing = dovek_async::run_blocking(app->blocking(), [held = std::exchange(root, std::nullopt)] {});
    co_await std::move(releasing);
    co_return std::unexpected(std::move(e));
  };
  auto& loaded = *opened.loaded;
  if (!loaded) co_return co_await refuse(internal_error(loaded.error().message()));
  const auto id_of_path = dovek_session_store::index::session_id_from_path(saved.path);
  if (!id_of_path || *id_of_path != request.session_id || loaded->meta.id != request.session_id || !opened.owned)
    co_return co_await refuse(invalid("Session identity changed while opening it"));
  auto identity = loaded->external();
  if (!identity)
    co_return co_await refuse(
        invalid("The saved external agent identity is missing; the transcript is still readable"));
  const auto agent_kind = identity->first;
  const auto wire = v1::backend(agent_kind);
  if (request.backend && *request.backend != wire)
    co_return co_await refuse(invalid("The requested backend does not match this saved session"));
  auto& overlay = *opened.overlay;
  if (!overlay) co_return co_await refuse(internal_error("Could not read saved native settings"));
  std::optional<int32_t> saved_mode;
  // A pending Codex edit knows the permissions the agent had when it was made.
  std::optional<std::string_view> saved_word = loaded->external_permission();
  if (overlay->codex_rewind) saved_word = overlay->codex_rewind->permission;
  if (auto word = saved_word) {
    auto mode = dovek_harness::permissions::from_name(*word);
    if (!mode) co_return co_await refuse(invalid("Saved session permissions are invalid"));
    saved_mode = static_cast<int32_t>(*mode);
  }
  auto mode = ext::permissions::permission_mode(saved_mode, agent_kind);
  if (!mode) co_return co_await refuse(mode.error());

  const auto owed = ext::rewind::owed_fork(loaded->items);
  const std::string native_id(identity->second);
  auto launching = external::launch_native(
      ex, {.agent = agent_kind, .native_id = native_id, .model = std::nullopt, .cwd = *folder, .permission = *mode});
  auto launched = co_await std::move(launching);
  // A fork that no turn has used yet may not exist natively: the session it came from does, and
  // the fork is owed again.
  if (!launched && owed && launched.error().kind() == ext::AgentError::Kind::HistoryMissing) {
    auto relaunching = external::launch_native(
        ex,
        {.agent = agent_kind, .native_id = owed->first, .model = std::nullopt, .cwd = *folder, .permission = *mode});
    launched = co_await std::move(relaunching);
  }
  // Codex holding the thread for another window is a conflict the client can open read-only.
  if (!launched && launched.error().kind() == ext::AgentError::Kind::CodexThreadBusy) {
    auto explaining = explain_readonly_conflict(
        app->blocking(), app->readonly_conflicts(),
        {.requested_id = request.session_id, .transcript = saved.path, .header = saved.header}, *account,
        /*folder_missing=*/false);
    auto conflict = co_await std::move(explaining);
    co_return co_await refuse(std::move(conflict));
  }
  if (!launched)
    co_return co_await refuse(internal_error("Could not resume " + std::string(ext::agent_word(agent_kind)) + ": " +
                                             launched.error().text() +
                                             ". Its native history and login must still be available on this host"));
  std::shared_ptr<ext::DriverAgent> agent = std::move(*launched);
  auto fail = [&](v1::Error e) -> dovek_async::Async<ThreadReply> {
    auto stopping = agent->shutdown();
    co_await std::move(stopping);
    auto refusing = refuse(std::move(e));
    co_return co_await std::move(refusing);
  };
  if (!overlay->native_selection && agent_kind != ext::ExternalAgent::Codex && agent->model() != loaded->meta.model)
    co_return co_await fail(invalid("Native model differs from the saved session"));
  auto opening_writer =
      dovek_async::run_blocking(app->blocking(), [&saved, spool = app->paths().root() / "tool_outputs", cwd = *folder] {
        return dovek_session_store::writer::SessionWriter::open_existing(saved.path, saved.session_id, spool, cwd);
      });
  auto writer = co_await std::move(opening_writer);
  if (!writer) co_return co_await fail(internal_error(writer.error().message()));
  if (overlay->codex_rewind) {
    // An edit that a crash interrupted: finished when Codex reverted its thread, else dropped.
    if (agent_kind != ext::ExternalAgent::Codex) co_return co_await fail(internal_error("Invalid saved Codex edit"));
    const auto& edit = *overlay->codex_rewind;
    auto reading = agent->read_history(edit.native_turn, /*by_item=*/false);
    auto history = co_await std::move(reading);
    if (!history) co_return co_await fail(internal_error(history.error().text()));
    // The cut, the overlay's change and the second reading are file work, done on the blocking pool.
    using Settled = std::expected<dovek_session_store::reader::LoadedSession, v1::Error>;
    auto settling =
        dovek_async::run_blocking(app->blocking(), [&writer, &edit, &saved, reverted = !*history]() -> Settled {
          if (reverted) {
            auto at = ext::rewind::boundary(*writer, edit.turn_id);
            if (!at) return std::unexpected(at.error());
            if (auto done = ext::rewind::finish(*writer, at->found, at->offset, edit); !done)
              return std::unexpected(done.error());
          } else if (auto cleared = ext::rewind::save_intent(*writer, std::nullopt); !cleared) {
            return std::unexpected(cleared.error());
          }
          auto again = dovek_session_store::reader::load_before(saved.path, UINT64_MAX);
          if (!again) return std::unexpected(ext::rewind::reopen_transcript_error());
          return std::move(*again);
        });
    auto settled = co_await std::move(settling);
    if (!settled) co_return co_await fail(settled.error());
    *loaded = std::move(*settled);
  }
  auto closing_turns =
      dovek_async::run_blocking(app->blocking(), [&writer, &loaded] { return close_interrupted(*writer, *loaded); });
  if (auto closed = co_await std::move(closing_turns); !closed) co_return co_await fail(closed.error());
  std::set<std::string, std::less<>> input_ids;
  for (size_t i = 0; i < loaded->items.size(); ++i)
    if (begins_turn(loaded->items[i])) input_ids.insert(loaded->item_ids[i]);
  auto session = ext::ExternalSession::create({.agent = agent,
                                               .writer = std::move(*writer),
                                               .root = std::move(root),
                                               .account = *account,
                                               .input_ids = std::move(input_ids),
                                               .outbox = hub->outbox(app->paths().root()),
                                               .credentials = app->credential_provider(),
                                               .ex = ex,
                                               .blocking = app->blocking()});
  if (overlay->native_selection) {
    v1::ThreadSettingsUpdateRequest change{.thread_id = session->thread_id(),
                                           .model = overlay->native_selection->model};
    change.effort.emplace();
    if (overlay->native_selection->effort)
      change.effort->effort = static_cast<v1::Effort>(*overlay->native_selection->effort);
    auto applying = ext::model::apply_model_change(session, std::move(change));
    if (auto applied = co_await std::move(applying); !applied) {
      auto closing = session->close();
      co_await std::move(closing);
      co_return std::unexpected(applied.error());
    }
  }
  auto owing = session->with_state([owed](ext::ExternalState& s) { s.pending_fork = owed; });
  co_await std::move(owing);
  auto installing = hub->install_or_shut_down(session);
  if (!co_await std::move(installing)) co_return std::unexpected(errors::server_stopping());
  auto attaching = attach_external(*app, session, ex);
  co_return co_await std::move(attaching);
}

}  // namespace

dovek_async::Async<ThreadReply> resume_thread(std::shared_ptr<AppServer> app, v1::ThreadResumeRequest request) {
  auto ex = co_await dovek_async::current_executor();
  app->readonly_conflicts().clear();
  if (auto ok = check_replace(*app); !ok) co_return std::unexpected(ok.error());
  if (request.mode < v1::SessionMode::Unspecified || request.mode > v1::SessionMode::Plan)
    co_return std::unexpected(invalid(kUnknownMode));
  std::optional<std::filesystem::path> continue_in;
  if (request.cwd) {
    if (!app->interactive()) co_return std::unexpected(invalid(kContinueElsewhere));
    auto finding_folder = working_folder(*app, request.cwd);
    auto folder = co_await std::move(finding_folder);
    if (!folder) co_return std::unexpected(folder.error());
    continue_in = std::move(*folder);
  }

  using Opened = std::expected<tooling::SavedSession, error::Error>;
  auto opening = dovek_async::run_blocking(
      app->blocking(),
      [paths = app->paths(), id = request.session_id]() -> Opened { return tooling::SavedSession::open(paths, id); });
  auto saved = co_await std::move(opening);
  // An external agent's session that is loaded under the signed-in account answers first, whether
  // or not its transcript can still be opened. The account is asked for only when such a session
  // is loaded: the lookup finds nothing otherwise.
  if (holds_external(*app->hub(), request.session_id)) {
    auto asking = external::current_account(app->credentials());
    if (auto account = co_await std::move(asking)) {
      const auto& hub = app->hub();
      auto locking = hub->lock_lifecycle();
      auto lifecycle = co_await std::move(locking);
      if (auto found = hub->find_loaded(request.session_id, *account))
        if (auto live = found->agent_session()) {
          auto resuming = resume_loaded_external(app, request, continue_in, found, std::move(live),
                                                 saved ? &*saved : nullptr, std::move(*account), ex);
          if (auto answered = co_await std::move(resuming)) co_return std::move(*answered);
        }
    }
  }
  // A saved external session is reopened by starting its agent again.
  if (saved && saved->header.model_provider == "external") {
    auto opening_external = open_saved_external(app, std::move(request), std::move(*saved), std::move(continue_in), ex);
    co_return co_await std::move(opening_external);
  }
  if (request.backend && *request.backend != v1::Backend::Velmora) co_return std::unexpected(invalid(kBackendMismatch));

  // The configuration decides before an unopened transcript does: a loaded session may have no
  // transcript yet (a new one before its first turn), and one the hub does not hold is answered
  // with the open failure only once the configuration and the lookup have passed.
  std::optional<std::string> provider, model;
  if (saved) {
    provider = saved->header.model_provider;
    model = saved->header.model;
  }
  auto identifying = identity::load_session_config(*app, std::move(provider), std::move(model));
  auto identity = co_await std::move(identifying);
  if (!identity) co_return std::unexpected(identity.error());

  const auto& hub = app->hub();
  auto locking = hub->lock_lifecycle();
  auto lifecycle = co_await std::move(locking);
  if (auto found = hub->find_loaded(request.session_id, identity->account)) {
    auto session = found->own_engine().value_or(nullptr);
    if (!session) co_return std::unexpected(invalid(kBackendMismatch));
    if (request.viewer_token && !session->subscribers().can_reconnect(*request.viewer_token))
      co_return std::unexpected(v1::Error{v1::ErrorCode::Conflict, kOpenedElsewhere});
    auto checking_side = leaves_side_unwatched(*app, session);
    if (co_await std::move(checking_side))
      co_return std::unexpected(v1::Error{v1::ErrorCode::Conflict, kSideNeedsOwnConnection});
    if (saved) {
      LoadedFolder target(app, session, session->cwd(), &*saved, identity->account, ex);
      auto checking = resume::check_resume_folder(target, app->readonly_conflicts(), app->blocking());
      if (auto checked = co_await std::move(checking); !checked) co_return std::unexpected(checked.error());
    }
    // Uploads staged for a next message are dropped, also when the session is the one viewed.
    auto abandoning = app->imports().abandon_session_imports();
    co_await std::move(abandoning);
    // A session shared with other clients keeps its mode; this client's own takes the one asked.
    if (hub->is_exclusive() && request.mode != v1::SessionMode::Unspecified) {
      auto setting = session->set_mode_if_idle(request.mode);
      (void)co_await std::move(setting);
    }
    auto attaching = attach(*app, session, ex);
    co_return co_await std::move(attaching);
  }
  if (!saved) co_return std::unexpected(saved_session_error(saved.error()));

  // Another process that has the session open keeps it: it is not loaded a second time.
  using Presence = std::expected<bool, std::string>;
  auto probing =
      dovek_async::run_blocking(app->blocking(), [paths = app->paths(), id = saved->session_id]() -> Presence {
        auto live = dovek_session_store::root_agents::RootAgentStore(paths).presence(id);
        if (!live) return std::unexpected(live.error().message());
        return live->has_value();
      });
  auto presence = co_await std::move(probing);
  if (!presence) {
    dovek_log::warn("dovek_app_server::api", "could not read a session's presence", {{"error", presence.error()}});
    co_return std::unexpected(internal_error(kPresenceUnreadable));
  }
  if (*presence) co_return std::unexpected(errors::session_open_elsewhere());

  std::filesystem::path cwd;
  if (continue_in) {
    cwd = *continue_in;
  } else {
    auto finding_folder = resume_folder(*app, saved->header.cwd);
    auto folder = co_await std::move(finding_folder);
    if (!folder) co_return std::unexpected(saved_session_error(error::Error::Workspace{std::move(folder.error())}));
    cwd = std::move(*folder);
  }
  // The owner check, the whole transcript, the owner check again on what was read, and the claim
  // of a session that recorded no owner.
  using Loaded = std::expected<dovek_session_store::reader::LoadedSession, error::Error>;
  tooling::Owner owner{.session_id = saved->session_id,
                       .account = identity->account,
                       .workspace = cwd,
                       .path = saved->path,
                       .interactive = app->interactive()};
  auto reading = dovek_async::run_blocking(
      app->blocking(), [owner = std::move(owner), header = std::move(saved->header)]() -> Loaded {
        auto claim = owner.validate(header);
        if (!claim) return std::unexpected(std::move(claim.error()));
        auto loaded = dovek_session_store::reader::load_before(owner.path, std::numeric_limits<uint64_t>::max());
        if (!loaded) return std::unexpected(error::Error::Storage{std::move(loaded.error())});
        auto again = owner.validate(loaded->meta);
        if (!again) return std::unexpected(std::move(again.error()));
        if (*claim || *again) {
          auto adopted = dovek_session_store::overlay::adopt_session(loaded->meta, owner.path, owner.account);
          if (!adopted) return std::unexpected(error::Error::Storage{std::move(adopted.error())});
        }
        return std::move(*loaded);
      });
  auto loaded_transcript = co_await std::move(reading);
  if (!loaded_transcript) co_return std::unexpected(saved_session_error(loaded_transcript.error()));

  auto asking = token_for(*app, identity->account);
  auto token = co_await std::move(asking);
  if (!token) co_return std::unexpected(token.error());
  auto made = dovek_runtime::session::resumed_session(app->paths(), identity->config, *token, identity->account,
                                                      std::move(*loaded_transcript));
  if (!made) {
    if (made.error().kind() == dovek_runtime::Error::Kind::SessionOwnerMismatch)
      co_return std::unexpected(saved_session_error(error::Error::SessionOwnerMismatch{}));
    co_return std::unexpected(internal_error(made.error().to_string()));
  }
  // The configured effort, as far as the saved session's model takes it.
  auto resolving = dovek_async::run_blocking(
      app->blocking(), [config = identity->config, model = made->model, token = std::move(*token)] {
        return tooling::resolve_thread_effort(config, model, config.reasoning_effort, token);
      });
  made->set_effort(co_await std::move(resolving));
  const bool unattended = request.unattended && !app->remote();
  if (made->writer) made->writer->set_unattended(unattended);
  auto loading = session_loading::load_session({.session = std::move(*made),
                                                .server = app,
                                                .cwd = std::move(cwd),
                                                .account = identity->account,
                                                .unattended = unattended});
  auto loaded = co_await std::move(loading);
  if (!loaded) co_return std::unexpected(loaded.error());
  std::shared_ptr<const live::LiveSession> session = std::move(*loaded);
  auto installing = hub->install_or_shut_down(session);
  if (!co_await std::move(installing)) co_return std::unexpected(errors::server_stopping());
  auto attaching = attach(*app, session, ex);
  auto attached = co_await std::move(attaching);
  // Work the saved session still had to do goes on now that it is loaded again.
  if (attached) live::next::resume_work(session);
  co_return attached;
}

namespace {

// What a cleared session hands the session that replaces it: its canvases are stopped, its
// background processes and its automations move over. The caller keeps the old canvas hold.
[[nodiscard]] dovek_async::Async<std::expected<void, v1::Error>> hand_over(const live::LiveSession& old,
                                                                           const live::LiveSession& next) {
  const auto& services = old.parts().services;
  // The session's table: made at loading, or at its first turn when loading made none.
  auto shells = old.turns().shells();
  if (!shells) shells = services.shells;
  if (const auto& canvas = services.canvas) {
    auto locking = dovek_tools::canvas::PreviewTable::lock(canvas->previews());
    auto previews = co_await std::move(locking);
    for (const auto& [canvas_id, process_id] : previews.entries()) {
      auto cancelling = canvas->cancel_recovery(canvas_id);
      if (auto cancelled = co_await std::move(cancelling); !cancelled)
        co_return std::unexpected(internal_error(cancelled.error().message()));
    }
    for (const auto& [canvas_id, process_id] : previews.entries()) {
      if (shells) {
        auto stopping = shells->stop_process(process_id);
        (void)co_await std::move(stopping);
      }
      previews.erase(canvas_id);
    }
  }
  if (shells) next.turns().adopt_shells(next, shells);
  if (old.own().automations && next.own().automations) next.own().automations->adopt(*old.own().automations);
  co_return std::expected<void, v1::Error>{};
}

}  // namespace

dovek_async::Async<ThreadReply> clear_thread(std::shared_ptr<AppServer> app, v1::ThreadClearRequest request) {
  auto installed = app->installed_session();
  if (!installed || installed->thread_id() != request.thread_id)
    co_return std::unexpected(invalid("thread is not installed"));
  if (installed->turn_running()) co_return std::unexpected(v1::Error{v1::ErrorCode::Conflict, kClearDuringTurn});
  auto asking = installed->fresh_start();
  if (auto fresh = co_await std::move(asking)) {
    // A fresh agent conversation in the same folder under the same settings; the start's viewer
    // replacement lets the old session go.
    auto starting = start_thread(app, std::move(*fresh));
    co_return co_await std::move(starting);
  }
  auto old = installed->own_engine().value_or(nullptr);
  if (!old) co_return std::unexpected(invalid("thread is not installed"));
  if (const auto& cloud = old->own().cloud_tasks; cloud && cloud->runtime && cloud->runtime->busy())
    co_return std::unexpected(v1::Error{v1::ErrorCode::Conflict, kClearDuringCloudTask});
  // The new session starts with the old one's settings and folder.
  v1::ThreadStartRequest start;
  {
    auto locking = old->conversation_hold().hold();
    auto held = co_await std::move(locking);
    const auto& chat = old->chat(held);
    const auto settings = protocol::thread_settings(chat, old->unattended());
    start.model = settings.model;
    start.provider = settings.provider;
    start.effort = v1::EffortSetting{.effort = settings.effort};
    start.speed = settings.speed;
    start.mode = settings.mode;
    start.profile = chat.purpose == SessionPurpose::Ask ? v1::SessionProfile::Ask : v1::SessionProfile::Default;
  }
  start.cwd = old->cwd().string();
  start.unattended = old->unattended();
  // An unattended session has no permission mode to carry: nobody would be asked.
  if (!start.unattended) start.permission_mode = old->settings().permission_mode;
  ThreadReply started;
  {
    // Canvas requests and shell stops of the old session wait until its processes have moved.
    auto canvas_holding = old->canvas_hold().hold();
    auto canvas_held = co_await std::move(canvas_holding);
    if (auto viewed = app->native_session(); !viewed || (*viewed)->thread_id() != request.thread_id)
      co_return std::unexpected(invalid("unknown thread_id"));
    auto starting = start_thread(app, std::move(start));
    started = co_await std::move(starting);
    if (!started) co_return std::unexpected(started.error());
    if (!app->installed_session()) co_return std::unexpected(internal_error("the new session did not open"));
    auto next = app->native_session();
    if (!next) co_return std::unexpected(invalid("This action is not supported by the external agent backend"));
    auto handing = hand_over(*old, **next);
    if (auto handed = co_await std::move(handing); !handed) co_return std::unexpected(handed.error());
  }
  const auto& hub = app->hub();
  auto locking = hub->lock_lifecycle();
  auto lifecycle = co_await std::move(locking);
  if (old->subscribers().is_empty()) {
    auto unloading = hub->unload(old);
    co_await std::move(unloading);
  }
  co_return started;
}

}  // namespace dovek_app_server::api::threads
