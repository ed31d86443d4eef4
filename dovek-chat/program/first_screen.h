#pragma once

// What a session shows before its first frame: the start-up banner and, for a resumed session,
// the transcript saved in the local store.

#include <expected>
#include <optional>
#include <string>
#include <string_view>
#include <vector>

#include "async/fwd.h"
#include "config/config.h"
#include "config/paths.h"
#include "dovek-chat/app/main_loop/replay.h"
#include "dovek-chat/session/loop_result.h"
#include "dovek-protocol/v1/dovek.pb.h"
#include "dovek-tui/startup_banner.h"
#include "env/environment.h"
#include "session-store/reader.h"
#include "velmora-program/error.h"

namespace dovek_chat::program::first_screen {

// The saved records of `session_id` to replay; none when the store has never seen the session.
[[nodiscard]] std::expected<std::optional<app::main_loop::session_loop::Replay>, velmora_program::CliError>
saved_replay(const dovek_config::paths::Paths& paths, std::string_view session_id, const dovek_env::Environment& env);

// The replay of a transcript loaded from the store.
app::main_loop::session_loop::Replay saved_replay(const dovek_config::paths::Paths& paths,
                                                  dovek_session_store::reader::LoadedSession loaded,
                                                  const dovek_env::Environment& env);

// Whether opening the session may write results that its saved records lack: a message_root_agent
// call without one (the sender's recovery of what it delivered) or a call of a root-message turn
// left unanswered (the recipient's recovery of the interrupted answer). Such a session's first
// screen shows what the open read, not these records.
bool open_may_repair(const std::vector<dovek_session_store::format::SessionItem>& items);

// What a resumed session replays first: the history its server read for it, else the records
// saved in the store (none when the store has never seen it).
[[nodiscard]] std::expected<std::optional<app::main_loop::session_loop::Replay>, velmora_program::CliError> replay(
    const dovek_config::paths::Paths& paths, const dovek_chat::session::OpenedSession& session,
    const dovek_env::Environment& env);

inline constexpr std::string_view kUnnamedOrigin = "an earlier session";

// How the line after a forked session's transcript names the session it came from: its title as
// the session list shows it, or "an earlier session" when it has none or is gone.
std::string origin_label(const dovek_config::paths::Paths& paths, std::string_view origin_id);

struct BannerFacts {
  std::string version;
  std::string model;   // as the session shows it
  std::string effort;  // the effort label
  bool plan_mode = false;
  std::string remote;  // the remote-control label
  // The agent's name and policy text, for a session an external agent runs.
  std::optional<std::pair<std::string, std::string>> agent;
};

// The banner's session facts taken from the session's settings instead of the configuration: its
// model and effort labels and, for an external agent session, its agent and policy rows.
void from_settings(BannerFacts& facts, const dovek_protocol::v1::ThreadSettings& settings);

// The settings a resumed session runs with, from its saved transcript; none when the store has
// never seen it. An external session whose records do not begin with its agent fails.
[[nodiscard]] std::expected<std::optional<dovek_protocol::v1::ThreadSettings>, velmora_program::CliError>
resumed_settings(const dovek_config::Config& config, const dovek_config::paths::Paths& paths,
                 std::string_view session_id, bool unattended);

// The banner's data: the version, the model line and its warning rows.
dovek_tui::startup_banner::StartupBanner banner(const BannerFacts& facts);

// The remote-control label of a session on the terminal's own server, which no other device reaches.
inline constexpr std::string_view kTerminalOnlyRemote = "This terminal only";

// The facts known before the session opens, from the configuration; the remote-control label is
// the daemon's answer within 200 ms, or, for a session the terminal's own server holds, the
// terminal-only label without asking.
[[nodiscard]] dovek_async::Async<BannerFacts> banner_facts(const dovek_config::Config& config,
                                                           dovek_config::paths::Paths paths, bool plan_mode,
                                                           dovek_async::Executor pool, bool terminal_owned = false);

}  // namespace dovek_chat::program::first_screen
