/*
 * Turns stored or served session data into a replay of the transcript and into the rows of the
 * start-up banner. For the transcript, replay takes the server's history if there is one and
 * otherwise goes through saved_replay, which loads the store and names a fork's origin. For the
 * banner, banner_facts fills the facts from the configuration, from_settings then overwrites the
 * ones that belong to the session, and banner lays them out; resumed_settings supplies those
 * settings for a saved session. Nothing is kept between calls: the functions work on their
 * arguments and on what they read through the given paths.
 */
#include "dovek-chat/program/first_screen.h"

#include <algorithm>

#include "async/awaitable.h"
#include "daemon-link/remote_control/daemon.h"
#include "dovek-chat/program/server_session.h"
#include "dovek-chat/program/session_settings.h"
#include "dovek-chat/session/replay/image_link.h"
#include "dovek-core/session/transcript/root_recovery.h"
#include "dovek-tui/display/settings.h"
#include "dovek-tui/status/snapshot.h"
#include "session-store/format/external.h"
#include "session-store/index.h"
#include "session-store/root_agents/recovery.h"
#include "text/terminal.h"
#include "text/text.h"
#include "velmora-program/cli.h"

namespace dovek_chat::program::first_screen {

namespace sl = dovek_chat::app::main_loop::session_loop;

// There are three outcomes: an error when the load fails, an empty optional when there is no such
// session, and a replay. Callers must test both layers before using the value.
std::expected<std::optional<sl::Replay>, velmora_program::CliError> saved_replay(
    const dovek_config::paths::Paths& paths, std::string_view session_id, const dovek_env::Environment& env) {
  auto loaded = server_session::load_local_history(paths, session_id);
  if (!loaded) return std::unexpected(velmora_program::CliError(loaded.error().message()));
  if (!*loaded) return std::optional<sl::Replay>();
  return saved_replay(paths, std::move(**loaded), env);
}

// Takes the loaded session by value because its items and ids are moved out; the other fields read
// further down are not touched by those moves.
sl::Replay saved_replay(const dovek_config::paths::Paths& paths, dovek_session_store::reader::LoadedSession l,
                        const dovek_env::Environment& env) {
  sl::SavedRecords saved{
      .session_id = l.meta.id, .items = std::move(l.items), .ids = {}, .spool_root = paths.root() / "tool_outputs"};
  saved.ids.reserve(l.item_ids.size());
  for (auto& id : l.item_ids) saved.ids.emplace_back(std::move(id));
  // Must come before `saved` is moved into the result, since it reads the session id from there.
  auto images = dovek_chat::session::replay::image_context(saved.session_id, env);
  images.transcript = l.path;
  std::optional<std::string> cwd;
  // An empty folder becomes no folder, so that later code has one way to see that it is unknown.
  if (!l.meta.cwd.empty()) cwd = l.meta.cwd.string();
  std::optional<std::pair<std::string, std::string>> forked_from;
  // An empty origin id counts as no fork. The lookup gets the id as stored, while the copy to be
  // displayed loses its terminal controls, because it comes from a file and is printed.
  if (l.meta.forked_from && !l.meta.forked_from->empty())
    forked_from.emplace(origin_label(paths, *l.meta.forked_from),
                        dovek_text::strip_terminal_controls(*l.meta.forked_from));
  return sl::Replay{.source = std::move(saved),
                    .images = std::move(images),
                    .cwd = std::move(cwd),
                    .forked_from = std::move(forked_from)};
}

// Looks for two separate causes, and either one is enough. The first is searched for over all the
// records, the second for each root-message turn by itself.
bool open_may_repair(const std::vector<dovek_session_store::format::SessionItem>& items) {
  namespace recovery = dovek_session_store::root_agents::recovery;
  if (!dovek_core::session::root_recovery::unanswered_sends(items).empty()) return true;
  for (const auto& item : items) {
    const auto* turn = item.get_if<dovek_session_store::format::ItemKind::RootMessageTurn>();
    if (!turn) continue;
    auto status = recovery::classify_root_message_transcript(items, turn->delivery_id);
    // An interrupted turn counts only if calls are pending, as only those lack a result. A turn d1
    // followed by the shell call c1 gives true; once c1 has its result the answer is false.
    if (const auto* cut = std::get_if<recovery::Interrupted>(&status); cut && !cut->pending_call_ids.empty())
      return true;
  }
  return false;
}

std::expected<std::optional<sl::Replay>, velmora_program::CliError> replay(
    const dovek_config::paths::Paths& paths, const dovek_chat::session::OpenedSession& session,
    const dovek_env::Environment& env) {
  // The pointer decides and not the number of items: a history that the server sent empty is still
  // shown in place of the saved records. On that path no origin is set, so no fork line follows.
  if (!session.history) return saved_replay(paths, session.session_id, env);
  std::optional<std::string> cwd;
  if (!session.cwd.empty()) cwd = session.cwd;
  return sl::Replay{.source = sl::ServerHistory{*session.history},
                    .images = dovek_chat::session::replay::image_context(session.session_id, env),
                    .cwd = std::move(cwd),
                    .forked_from = {}};
}

// Falls back to the plain name in three cases: no summary is found, it has no title, or the title
// is blank once cleaned.
std::string origin_label(const dovek_config::paths::Paths& paths, std::string_view origin_id) {
  auto origin = dovek_session_store::index::find_summary(paths, origin_id);
  if (!origin || !origin->title) return std::string(kUnnamedOrigin);
  // One line: a title's breaks and tabs become spaces.
  std::string title = dovek_text::strip_terminal_controls(*origin->title);
  std::replace_if(
      title.begin(), title.end(), [](char c) { return c == '\n' || c == '\t'; }, ' ');
  // Tested after the clean-up, because a title can have something in it before and nothing visible
  // after.
  if (dovek_text::is_blank(title)) return std::string(kUnnamedOrigin);
  return title;
}

// Rows appear in the order they are added here: agent, policy, plan mode, remote control. The
// plan-mode row has to be set between the others to keep its place.
dovek_tui::startup_banner::StartupBanner banner(const BannerFacts& facts) {
  dovek_tui::startup_banner::StartupBanner b;
  b.version = facts.version;
  b.model = std::pair(facts.model, facts.effort);
  if (facts.agent) {
    b.rows.push_back({.label = "Agent", .value = facts.agent->first + " \u00b7 native login and tools", .kind = 1});
    b.rows.push_back({.label = "Policy", .value = facts.agent->second, .kind = 1});
  }
  if (facts.plan_mode) b.set_warning_row_enabled("Plan mode", "on", true);
  b.rows.push_back({.label = "Remote control", .value = facts.remote, .kind = 1});
  return b;
}

// Leaves the version, plan mode and remote label as they were, so it is meant to run on facts that
// are already filled, before banner is called.
void from_settings(BannerFacts& facts, const dovek_protocol::v1::ThreadSettings& settings) {
  facts.model = dovek_tui::display::settings::SessionSettings{.model = settings.model, .provider = settings.provider}
                    .display_model();
  // An effort that is not set is passed as -1, which gets a label of its own.
  facts.effort = dovek_tui::status::format_effort(settings.effort ? dovek_protocol::v1::number(*settings.effort) : -1);
  // The else branch matters when facts are used again: without it, the agent and policy rows of an
  // earlier external session would stay on the banner of a Velmora one.
  if (settings.backend != dovek_protocol::v1::Backend::Velmora)
    facts.agent = std::pair(settings.provider, settings.execution_policy);
  else facts.agent.reset();
}

// Provider and model come from the saved session; the configuration gives only the service tier
// and the reasoning effort.
std::expected<std::optional<dovek_protocol::v1::ThreadSettings>, velmora_program::CliError> resumed_settings(
    const dovek_config::Config& config, const dovek_config::paths::Paths& paths, std::string_view session_id,
    bool unattended) {
  namespace format = dovek_session_store::format;
  auto loaded = server_session::load_local_history(paths, session_id);
  if (!loaded) return std::unexpected(velmora_program::CliError(loaded.error().message()));
  if (!*loaded) return std::optional<dovek_protocol::v1::ThreadSettings>();
  const auto& l = **loaded;
  program::session_settings::SavedSession saved{
      .provider = l.meta.model_provider, .model = l.meta.model, .plan_mode = false, .native_agent = std::nullopt};
  // Only the first record can name the agent, and the test for emptiness keeps front() from being
  // called on an empty list. An Opened record further down is not looked for.
  if (!l.items.empty())
    if (const auto* first = l.items.front().get_if<format::ItemKind::External>())
      if (const auto* opened = std::get_if<format::Record::Opened>(&first->event)) saved.native_agent = opened->backend;
  auto settings = program::session_settings::session_settings_for_resume(config.service_tier, config.reasoning_effort,
                                                                         saved, unattended);
  if (!settings) return std::unexpected(std::move(settings.error()));
  return std::optional(std::move(*settings));
}

// `config` is a reference and is read only before the wait, so it must stay alive until then;
// `paths` and `pool` are held by value because they are handed on to the question.
dovek_async::Async<BannerFacts> banner_facts(const dovek_config::Config& config, dovek_config::paths::Paths paths,
                                             bool plan_mode, dovek_async::Executor pool, bool terminal_owned) {
  BannerFacts facts;
  facts.version = velmora_program::kVersion;
  facts.model = dovek_tui::display::settings::SessionSettings{.model = config.default_model,
                                                              .provider = config.default_model_provider}
                    .display_model();
  // The configuration's effort values lie one below the numbers that format_effort takes, so a
  // stored 2 is passed as 3 and a stored 0 as 1, while -1 stays free for no effort. The protocol's
  // numbers in from_settings need no such shift.
  facts.effort = dovek_tui::status::format_effort(
      config.reasoning_effort ? static_cast<int32_t>(*config.reasoning_effort) + 1 : -1);
  facts.plan_mode = plan_mode;
  // Returns before anything is asked, so a session on the terminal's own server never waits for
  // the daemon.
  if (terminal_owned) {
    facts.remote = std::string(kTerminalOnlyRemote);
    co_return facts;
  }
  auto op = dovek_daemon_link::remote_control::daemon::ask_daemon(std::move(paths), std::chrono::milliseconds(200),
                                                                  std::move(pool));
  facts.remote = dovek_daemon_link::remote_control::status_label(co_await std::move(op));
  co_return facts;
}

}  // namespace dovek_chat::program::first_screen
