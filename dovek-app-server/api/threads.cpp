#include "dovek-app-server/api/threads.h"

#include <limits>
#include <optional>
#include <string>
#include <utility>

#include "async/awaitable.h"
#include "async/race.h"
#include "async/task.h"
#include "dovek-app-server/api/app_server.h"
#include "dovek-app-server/api/errors.h"
#include "dovek-app-server/api/identity.h"
#include "dovek-app-server/api/session_loading.h"
#include "dovek-app-server/api/viewer.h"
#include "dovek-app-server/error.h"
#include "dovek-app-server/hub.h"
#include "dovek-app-server/live/session.h"
#include "dovek-app-server/live/settings.h"
#include "dovek-app-server/live/settings_rules.h"
#include "dovek-app-server/workspace/allowed_roots.h"
#include "dovek-runtime/credentials.h"
#include "dovek-runtime/session.h"
#include "env/environment.h"
#include "fs/entry.h"
#include "log/log.h"
#include "session-store/index.h"
#include "session-store/reader.h"
#include "session-store/root_agents.h"

namespace dovek_app_server::api::threads {

namespace {

namespace v1 = dovek_protocol::v1;
using dovek_config::model_options::ReasoningEffort;
using dovek_core::session::ChatSession;
using dovek_core::session::SessionPurpose;

constexpr int32_t kOwnBackend = 1;
constexpr int32_t kAskProfile = 2;
constexpr int32_t kPlanMode = 2;

v1::Error invalid(std::string text) { return v1::Error{v1::ErrorCode::InvalidParams, std::move(text)}; }
v1::Error internal(std::string text) { return v1::Error{v1::ErrorCode::Internal, std::move(text)}; }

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
  if (!credential) co_return std::unexpected(internal(credential.error().to_string()));
  auto token = std::move(*credential).for_account(account);
  if (!token) co_return std::unexpected(internal(token.error().to_string()));
  co_return std::move(*token);
}

// A folder the server may work in, made canonical; without one, the server's own folder.
[[nodiscard]] std::expected<std::filesystem::path, v1::Error> working_folder(const AppServer& app,
                                                                             const std::optional<std::string>& cwd) {
  if (!cwd) {
    auto here = dovek_fs::file::real_path(".");
    if (!here) return std::unexpected(internal(here.error().message()));
    return std::move(*here);
  }
  const auto env = dovek_env::Environment::capture();
  auto roots = workspace::allowed_roots(*app.shared_config(), app.paths(), env);
  if (!roots) return std::unexpected(internal(roots.error()));
  auto folder = workspace::thread_cwd(*roots, *cwd, env);
  if (!folder) return std::unexpected(invalid(folder.error()));
  auto real = dovek_fs::file::real_path(*folder);
  if (!real) return std::unexpected(internal(real.error().message()));
  return std::move(*real);
}

// Attaches the connection to `session`, first letting go of the thread it viewed before.
[[nodiscard]] ThreadReply attach(AppServer& app, const std::shared_ptr<const live::LiveSession>& session,
                                 const dovek_async::Executor& ex) {
  if (auto before = app.installed_session(); before && before != session) app.detach_session(ex);
  auto info = session->subscribe(app.subscriber_id(), app.outbound(), app.watcher());
  if (info) app.install_session(session);
  return info;
}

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

dovek_async::Async<ThreadReply> start_thread(std::shared_ptr<AppServer> app, v1::ThreadStartRequest request) {
  auto ex = co_await dovek_async::current_executor();
  if (auto ok = check_replace(*app); !ok) co_return std::unexpected(ok.error());
  if (request.profile < 0 || request.profile > kAskProfile) co_return std::unexpected(invalid(kUnknownProfile));
  if (request.mode < 0 || request.mode > kPlanMode) co_return std::unexpected(invalid(kUnknownMode));
  if (request.backend > kOwnBackend && request.backend <= 4)
    co_return std::unexpected(internal("External agent sessions are not available on this server"));
  if (request.permission_mode && (request.unattended || *request.permission_mode < 1 || *request.permission_mode > 2))
    co_return std::unexpected(invalid(kUnsupportedPermission));
  auto choice = identity::StartChoice::from_wire(request);
  if (!choice) co_return std::unexpected(choice.error());
  const live::settings_rules::GatewayRules rules(app->credential_provider(),
                                                 std::make_shared<const dovek_async::Executor>(app->blocking()));
  auto identifying = identity::apply_start_choice(*app, rules, std::move(*choice));
  auto identity = co_await std::move(identifying);
  if (!identity) co_return std::unexpected(identity.error());
  auto folder = working_folder(*app, request.cwd);
  if (!folder) co_return std::unexpected(folder.error());
  auto asking = token_for(*app, identity->account);
  auto token = co_await std::move(asking);
  if (!token) co_return std::unexpected(token.error());

  namespace rs = dovek_runtime::session;
  const auto persistence =
      keyless(identity->account) ? rs::SessionPersistence::Saved : rs::SessionPersistence::SavedForAccount;
  auto made = rs::fresh_session(app->paths(), identity->config, std::move(*token), identity->account, folder->string(),
                                /*model=*/std::nullopt, persistence);
  if (!made) co_return std::unexpected(internal(made.error().to_string()));
  ChatSession chat = std::move(*made);
  // The two aliases stand for efforts of their own, whatever the client asked.
  if (chat.model == "chat-model-fast") chat.set_effort(ReasoningEffort::None);
  if (chat.model == "chat-model-smart") chat.set_effort(ReasoningEffort::Low);
  auto profiled = chat.initialize_profile(request.profile == kAskProfile ? SessionPurpose::Ask : SessionPurpose::Dovek);
  if (!profiled) co_return std::unexpected(internal(profiled.error().message()));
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
    if (auto changed = co_await std::move(changing); !changed) co_return std::unexpected(changed.error());
  }
  app->hub()->install(session);
  co_return attach(*app, session, ex);
}

dovek_async::Async<ThreadReply> resume_thread(std::shared_ptr<AppServer> app, v1::ThreadResumeRequest request) {
  auto ex = co_await dovek_async::current_executor();
  if (auto ok = check_replace(*app); !ok) co_return std::unexpected(ok.error());
  if (request.mode < 0 || request.mode > kPlanMode) co_return std::unexpected(invalid(kUnknownMode));
  std::optional<std::filesystem::path> continue_in;
  if (request.cwd) {
    if (!app->interactive()) co_return std::unexpected(invalid(kContinueElsewhere));
    auto folder = working_folder(*app, request.cwd);
    if (!folder) co_return std::unexpected(folder.error());
    continue_in = std::move(*folder);
  }

  // The saved session, read whole on the blocking pool.
  using Loaded = std::expected<dovek_session_store::reader::LoadedSession, dovek_session_store::format::StorageError>;
  auto reading =
      dovek_async::run_blocking(app->blocking(), [paths = app->paths(), id = request.session_id]() -> Loaded {
        auto path = dovek_session_store::index::resolve_prefix(paths, id);
        if (!path) return std::unexpected(path.error());
        auto loaded = dovek_session_store::reader::load_before(*path, std::numeric_limits<uint64_t>::max());
        if (!loaded) return std::unexpected(loaded.error());
        if (loaded->meta.id != id)
          return std::unexpected(dovek_session_store::format::StorageError::not_found("session " + id));
        return loaded;
      });
  auto saved = co_await std::move(reading);
  if (request.backend && *request.backend != kOwnBackend) co_return std::unexpected(invalid(kBackendMismatch));
  if (!saved) co_return std::unexpected(saved_session_error(error::Error::Storage{saved.error()}));

  auto identifying = identity::load_session_config(*app, saved->meta.model_provider, saved->meta.model);
  auto identity = co_await std::move(identifying);
  if (!identity) co_return std::unexpected(identity.error());

  const auto& hub = app->hub();
  auto locking = hub->lock_lifecycle();
  auto lifecycle = co_await std::move(locking);
  if (auto found = hub->find_loaded(saved->meta.id, identity->account)) {
    auto session = std::dynamic_pointer_cast<const live::LiveSession>(found);
    if (!session) co_return std::unexpected(internal("External agent sessions are not available on this server"));
    if (request.viewer_token && !session->subscribers().can_reconnect(*request.viewer_token))
      co_return std::unexpected(v1::Error{v1::ErrorCode::Conflict, kOpenedElsewhere});
    co_return attach(*app, session, ex);
  }

  // Another process that has the session open keeps it: it is not loaded a second time.
  using Presence = std::expected<bool, std::string>;
  auto probing = dovek_async::run_blocking(app->blocking(), [paths = app->paths(), id = saved->meta.id]() -> Presence {
    auto live = dovek_session_store::root_agents::RootAgentStore(paths).presence(id);
    if (!live) return std::unexpected(live.error().message());
    return live->has_value();
  });
  auto presence = co_await std::move(probing);
  if (!presence) {
    dovek_log::warn("dovek_app_server::api", "could not read a session's presence", {{"error", presence.error()}});
    co_return std::unexpected(internal(kPresenceUnreadable));
  }
  if (*presence) co_return std::unexpected(errors::session_open_elsewhere());

  std::filesystem::path cwd = continue_in ? *continue_in : saved->meta.cwd;
  auto asking = token_for(*app, identity->account);
  auto token = co_await std::move(asking);
  if (!token) co_return std::unexpected(token.error());
  auto made = dovek_runtime::session::resumed_session(app->paths(), identity->config, std::move(*token),
                                                      identity->account, std::move(*saved));
  if (!made) {
    if (made.error().kind() == dovek_runtime::Error::Kind::SessionOwnerMismatch)
      co_return std::unexpected(saved_session_error(error::Error::SessionOwnerMismatch{}));
    co_return std::unexpected(internal(made.error().to_string()));
  }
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
  hub->install(session);
  co_return attach(*app, session, ex);
}

dovek_async::Async<ThreadReply> clear_thread(std::shared_ptr<AppServer> app, v1::ThreadClearRequest request) {
  auto installed = app->installed_session();
  if (!installed || installed->thread_id() != request.thread_id)
    co_return std::unexpected(invalid("thread is not installed"));
  if (installed->turn_running()) co_return std::unexpected(v1::Error{v1::ErrorCode::Conflict, kClearDuringTurn});
  auto old = std::dynamic_pointer_cast<const live::LiveSession>(installed);
  if (!old) co_return std::unexpected(internal("External agent sessions are not available on this server"));
  v1::ThreadStartRequest start;
  start.model = old->model();
  start.provider = old->provider();
  start.cwd = old->cwd().string();
  start.unattended = old->unattended();
  auto starting = start_thread(app, std::move(start));
  auto started = co_await std::move(starting);
  if (!started) co_return std::unexpected(started.error());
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
