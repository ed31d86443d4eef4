#pragma once

// One server session shown in the terminal from its first frame until the user leaves it: the
// session task that opens it on the Dovek server and routes its events, the App with the first
// lines, then the main dispatch on the main view or on a side conversation's, switching between
// them, until the dispatch asks to leave or fails.

#include <chrono>
#include <filesystem>
#include <functional>
#include <memory>
#include <mutex>
#include <optional>
#include <string>
#include <utility>
#include <variant>
#include <vector>

#include "async/fwd.h"
#include "dovek-chat/app/app.h"
#include "dovek-chat/app/event.h"
#include "dovek-chat/app/main_loop/replay.h"
#include "dovek-chat/app/turn/turn_host.h"
#include "dovek-chat/session/loop_result.h"
#include "dovek-chat/session/recover.h"
#include "dovek-chat/session/replay/image_link.h"
#include "dovek-chat/session/replay/transcript.h"
#include "dovek-tui/startup_banner.h"

namespace dovek_chat::app::main_loop::session_loop {

inline constexpr std::string_view kNoSideOpener = "This client cannot attach side conversations";
inline constexpr std::string_view kSideNotOpened = "The server did not open a side conversation";
inline constexpr std::string_view kSideNotDiscarded = "The server did not discard the side conversation";
inline constexpr std::string_view kSideUnavailable = "side view is unavailable";
// The longest a first screen waits for its session's open; after it, the saved past is shown.
inline constexpr std::chrono::seconds kOpenWait{5};

// What the App starts with: the banner, the replayed transcript and the start's notices as one
// block, with the transcript's pager replacements and earlier messages placed where the block
// puts them, and the block's commit kind.
struct FirstLines {
  std::vector<Line> lines;
  dovek_tui::transcript::PagerReplacementStore replacements;
  std::vector<dialogs::EarlierMessage> earlier_messages;
  dovek_tui::commit::BlockKind kind = dovek_tui::commit::BlockKind::Transcript;
};
// `banner` holds the banner's lines when it is drawn.
FirstLines first_lines(const std::optional<std::vector<Line>>& banner,
                       dovek_chat::session::replay::ReplayTranscript transcript);
// The replayed transcript of `replay` (nothing without one), the fork line after it.
dovek_chat::session::replay::ReplayTranscript replay_transcript(const std::optional<Replay>& replay);

struct Inputs {
  Terminal* terminal = nullptr;
  dovek_async::Executor executor;
  dovek_async::Executor blocking;
  // The session's opening on the server, and how it opens again after a lost connection.
  dovek_chat::session::recover::Opening opening;
  std::optional<dovek_chat::session::recover::Reopener> reopener;
  dovek_tui::server_session::Reach reach;
  // When set, builds the main conversation's session task from its route state and the App's
  // event sender (through which work outside the interface reaches this session), in place of
  // opening, reopener and reach.
  std::function<dovek_chat::session::recover::Inputs(dovek_chat::session::route::RouteState, event::AppEventSender)>
      main_task;
  // Opens a session on a thread the server made (a side thread); none: no side conversations.
  std::function<dovek_chat::session::recover::Opening(dovek_protocol::v1::ThreadInfo)> open_thread;
  // Opens another session for the main conversation to switch to; none: it cannot open another.
  dovek_chat::session::Opener opener;
  std::filesystem::path history_path;
  std::filesystem::path cwd;
  // Notices of the start (markdown), shown after the transcript.
  std::vector<std::string> notices;
  // The resumed session's past; none for a new session.
  std::optional<Replay> replay;
  // When set, the first screen waits for the session to open (at most kOpenWait), then asks this
  // once and shows the replay it gives, if any (what the open read), in place of `replay`: for a
  // past that the open may repair.
  std::function<std::optional<Replay>()> replay_after_open;
  // Drawn at the top of the transcript when set.
  std::optional<dovek_tui::startup_banner::StartupBanner> banner;
  bool animate = true;
  bool plan_mode = false;
  // Whether the main session tells, once per server, of the MCP servers its tool lists report
  // as unusable: the run's first session does, later ones take their tool lists in silently.
  bool mcp_notices = false;
  std::function<dovek_async::Async<hosting::session_context::SignInAgain>()> sign_in_again;
  // Signs in again when a turn's start asks for it, through the dialog the App hosts (used when
  // `sign_in_again` is not set); none: such a turn ends as if the dialog was cancelled.
  std::shared_ptr<sign_in::AccountAuthDriver> auth_driver;
  // Called once with the main App's event sender after its first lines are shown: the work
  // postponed until the interface is up.
  std::function<void(event::AppEventSender)> first_frame;
  // The base of `/status`; none: `/status` prints nothing.
  std::shared_ptr<const status::status_service::StatusService> status;
  // The skills and custom commands of the workspace; none: no skills.
  std::shared_ptr<const skills::skill_catalogue::SkillCatalogue> skills;
  // The `/browser` menu.
  std::shared_ptr<const browser::BrowserMenu> browser;
  // The models the pickers offer; none: no models to pick.
  std::shared_ptr<const models::model_catalogue::ModelCatalogue> models;
  // The plugin integrations of the chat's account.
  std::shared_ptr<const plugins::integrations_service::IntegrationsService> integrations;
  // The account the chat's service calls go out as; none: nothing to read again after a sign-in.
  std::shared_ptr<hosting::chat_account::ChatAccount> account;
  // The MCP dialog's actions; its reload needs none.
  std::shared_ptr<const mcp::mcp_service::McpService> mcp;
  // Voice calls for the chat's account.
  std::shared_ptr<const voice::voice_service::VoiceService> voice;
  // Remote control of the chat's state root.
  std::shared_ptr<const remote::remote_service::RemoteControl> remote;
  // The chat's long-term memory, for its commands.
  std::shared_ptr<const memory::memory_service::ChatMemory> memory;
  std::optional<dovek_config::paths::Paths> paths;
  dovek_chat::session::catalog::Discover stage_sources;
  // The status line's configuration, read once per session shown; none: the built-in rows.
  App::StatusLineLoad status_line_load;
  // Whether config.toml asks for follow-up suggestions, read at each turn's end; none: never.
  std::function<bool()> prompt_suggestions;
  // The drafts of the sessions left during this run: the one kept for this session is restored,
  // and this session's is kept when it is left for another one.
  std::shared_ptr<composer::session_draft::Drafts> drafts;
  // The footer's agents-stage hint shows until then, on every App of the session.
  std::optional<std::chrono::steady_clock::time_point> stage_hint_deadline;
  // Told the session's id when the loop leaves (none: nothing to resume).
  std::function<void(std::optional<std::string>)> left_session;
};

[[nodiscard]] dovek_async::Async<dovek_chat::session::LoopOutcome> run_loop(Inputs in);

}  // namespace dovek_chat::app::main_loop::session_loop
