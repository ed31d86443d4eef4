/*
 * Builds a turn's `PreparedInput` in two steps: the message text is admitted against the skill
 * folders on the blocking pool, then the uploaded files are claimed. The first error ends the work
 * and is returned as it is. Admission comes first, so a refused message never gets as far as
 * claiming its files.
 */
#include "dovek-app-server/api/turn_preparation.h"

#include <exception>
#include <string>
#include <utility>

#include "async/awaitable.h"
#include "async/task.h"
#include "config/config.h"
#include "dovek-app-server/api/app_server.h"
#include "dovek-app-server/api/attachment_requests.h"
#include "dovek-app-server/api/session_services.h"
#include "dovek-app-server/live/session.h"
#include "dovek-app-server/skills/admission.h"
#include "env/environment.h"

namespace dovek_app_server::api::turn_preparation {

namespace v1 = dovek_protocol::v1;

namespace {

using Admitted = std::expected<dovek_runtime::skills::SkillResolution, v1::Error>;

// Runs on the blocking pool: the workspace's skill folders are read from disk.
Admitted admit(std::string text, uint8_t host_kind, const dovek_config::paths::Paths& paths,
               std::shared_ptr<const dovek_config::Config> config, std::filesystem::path cwd) {
  const auto env = dovek_env::Environment::capture();
  // A folder counts as trusted only on an explicit decision: one with no trust target, or with any
  // other decision, is not.
  const auto trusted = [&](const std::filesystem::path& folder) {
    auto target = dovek_config::trust::resolve_trust_target(folder, env);
    return target && config->trust_decision(*target) == dovek_config::trust::TrustLevel::Trusted;
  };
  const auto skill_paths =
      session_services::skill_paths(host_kind, {.root = paths.root(), .project_dirs = {}}, cwd, trusted);
  return skills::admit_message(text, /*steers=*/false, skill_paths, *config);
}

}  // namespace

// `app`, `session` and `request` are held by reference across the waits, so the caller must keep
// all three alive until this finishes.
dovek_async::Async<std::expected<live::PreparedInput, v1::Error>> prepare(const std::shared_ptr<AppServer>& app,
                                                                          const live::LiveSession& session,
                                                                          const v1::TurnStartRequest& request) {
  live::PreparedInput prepared;
  // A request without input skips admission, leaves `skills` at its default and still goes on to
  // the claim.
  if (request.input) {
    // Everything is captured by value, so the pool thread does not touch the session or the
    // request.
    auto admitting =
        dovek_async::run_blocking(app->blocking(),
                                  [text = request.input->text, kind = app->origin().host_kind, paths = app->paths(),
                                   config = app->shared_config(), cwd = session.cwd()]() -> Admitted {
                                    try {
                                      return admit(text, kind, paths, config, cwd);
                                    } catch (const std::exception&) {
                                      // Only exceptions become this fixed text; a refusal by
                                      // `admit` keeps its own error.
                                      return std::unexpected(v1::Error{v1::ErrorCode::Internal, kSkillsUnreadable});
                                    }
                                  });
    auto admitted = co_await std::move(admitting);
    if (!admitted) co_return std::unexpected(admitted.error());
    prepared.skills = std::move(*admitted);
  }
  auto claiming = attachment_requests::claim_for_turn(app, session, request);
  auto files = co_await std::move(claiming);
  if (!files) co_return std::unexpected(files.error());
  prepared.files = std::move(*files);
  co_return prepared;
}

}  // namespace dovek_app_server::api::turn_preparation
