#include "dovek-app-server/api/turn_host.h"

#include "dovek-app-server/api/app_server.h"
#include "dovek-app-server/api/attachment_requests.h"
#include "dovek-app-server/api/external.h"
#include "dovek-app-server/api/identity.h"
#include "dovek-app-server/api/session_services.h"
#include "dovek-app-server/hub.h"
#include "dovek-app-server/live/next.h"
#include "dovek-app-server/live/turn_sink.h"
#include "dovek-app-server/projects/context.h"
#include "dovek-app-server/visuals.h"
#include "dovek-runtime/credentials.h"
#include "dovek-tools/workspace/canvas/manager.h"

namespace dovek_app_server::api {

namespace {

// The project skill folders of a session's working folder. Blocking.
std::function<std::vector<std::filesystem::path>(const std::filesystem::path&)> project_skills(const AppServer& app) {
  return [kind = app.origin().host_kind, root = app.paths().root(),
          config = app.shared_config()](const std::filesystem::path& folder) {
    return session_services::trusted_skill_paths(kind, root, *config, folder).project_dirs;
  };
}

// What listing_account reads of a connection, kept as values for the blocking pool.
class ConnectionValues final : public identity::Connection {
 public:
  explicit ConnectionValues(const AppServer& app)
      : config_(app.shared_config()),
        paths_(app.paths()),
        credentials_(app.credential_provider()),
        interactive_(app.interactive()),
        blocking_(app.blocking()) {}
  dovek_config::Config config() const override { return *config_; }
  const dovek_config::paths::Paths& paths() const override { return paths_; }
  const dovek_runtime::credentials::CredentialProvider& credentials() const override {
    return credentials_ ? *credentials_ : dovek_runtime::credentials::signed_out();
  }
  bool interactive() const override { return interactive_; }
  const dovek_async::Executor& blocking() const override { return blocking_; }

 private:
  std::shared_ptr<const dovek_config::Config> config_;
  dovek_config::paths::Paths paths_;
  server::Credentials credentials_;
  bool interactive_;
  dovek_async::Executor blocking_;
};

// The visuals a turn's message may select: those of the library of the account signed in when
// the turn first looks one up. Finding the account reads the stored login, so it waits for
// `find`, which runs on the blocking pool, and is not done on the loop for every turn.
class AccountVisuals final : public live::VisualLibrary {
 public:
  AccountVisuals(ConnectionValues connection, AppServer::VisualSource source)
      : connection_(std::move(connection)), source_(std::move(source)) {}
  std::expected<std::optional<live::Visual>, std::string> find(std::string_view id) const override {
    static constexpr std::string_view kFormats[] = {"explainer", "canvas", "note"};
    auto library = account_library();
    if (!library) return std::unexpected(std::string(live::kVisualsUnavailable));
    auto found = library->resolve(id);
    if (!found) return std::unexpected(std::move(found.error()));
    if (!*found) return std::optional<live::Visual>{};
    const auto& item = **found;
    return live::Visual{
        .id = item.id, .source = item.path, .format = std::string(kFormats[item.format < 3 ? item.format : 0])};
  }

 private:
  std::shared_ptr<visuals::Library> account_library() const {
    auto account = identity::listing_account(connection_);
    if (!account) return nullptr;
    auto library = AppServer::visual_library(source_, *account);
    if (!library) return nullptr;
    return std::move(*library);
  }

  ConnectionValues connection_;
  AppServer::VisualSource source_;
};

// The session's canvas servers start through the NORV toolchain its tools were given; nobody
// cancels the wait, which ends once the toolchain is leased or refused.
[[nodiscard]] dovek_async::Async<std::expected<void, std::string>> start_canvas(
    std::shared_ptr<dovek_tools::canvas::CanvasManager> manager) {
  auto starting =
      dovek_tools::canvas::start_server(std::move(manager), dovek_execution_contracts::cancel::CancelToken());
  auto started = co_await std::move(starting);
  if (!started) co_return std::unexpected(started.error().message());
  co_return std::expected<void, std::string>{};
}

}  // namespace

live::TurnHost turn_host(const AppServer& app) {
  live::TurnHost host{.runtime = app.origin().runtime,
                      .credentials = app.credential_provider(),
                      // The turn's plugins are those of the organization this client chose.
                      .config = app.sessions_config(),
                      .paths = app.paths(),
                      // The server's way of hosting decides, not this client: the limit is the session's.
                      .output_limit = app.origin().host_kind == 2 ? live::kInteractiveOutputLimit : live::kOutputLimit,
                      .outbox = nullptr,
                      .project_skill_dirs = project_skills(app),
                      .visuals = nullptr,
                      .start_canvas = start_canvas,
                      .imports = attachment_requests::turn_claims(app),
                      .resume_work = live::next::resume_work,
                      // Suggestions are for clients that show everything a session can do.
                      .suggestion = app.external_interactive(),
                      .presentation = app.presentation(),
                      .model_read_pace = app.origin().model_read_pace,
                      .model_read_keeps_deltas = app.origin().model_read_keeps_deltas};
  if (app.hub()) host.outbox = app.hub()->outbox(app.paths().root());
  if (app.origin().visuals) host.visuals = std::make_shared<AccountVisuals>(ConnectionValues(app), app.visual_source());
  // The workspace is known by the time a session runs a turn: its start or resume admitted the
  // session's folder.
  if (auto workspace = app.workspace()) {
    host.project_context = [paths = app.paths(), workspace = std::move(*workspace)](
                               const std::filesystem::path& cwd, std::optional<std::string> base_text) {
      return std::make_shared<const projects::context::ProjectContext>(paths, workspace, cwd, std::move(base_text));
    };
  }
  return host;
}

live::TurnHost Requester::turn_host() const { return api::turn_host(app_); }

std::shared_ptr<const live::ImportClaims> Requester::turn_claims() const {
  return attachment_requests::turn_claims(app_);
}

bool Requester::external_interactive() const { return app_.external_interactive(); }

dovek_async::Async<std::expected<void, dovek_protocol::v1::Error>> Requester::check_account(std::string account) const {
  auto checking =
      external::check_session_account(app_.credentials(), {.engine = external::Engine::External, .account = account});
  co_return co_await std::move(checking);
}

}  // namespace dovek_app_server::api
