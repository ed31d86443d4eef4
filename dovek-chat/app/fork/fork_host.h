#pragma once

// `/fork`: the conversation copied into a new session on the server (optionally in a new Git
// worktree the server proposes), and the chat moved to it.

#include <optional>
#include <string>

#include "async/fwd.h"
#include "dovek-chat/app/app_fwd.h"
#include "dovek-chat/app/composer/input_area.h"
#include "dovek-chat/app/fork/fork_picker.h"
#include "dovek-chat/app/hosting/session_context.h"
#include "dovek-chat/app/hosting/transcript_writer.h"
#include "dovek-chat/app/watched/watch.h"

namespace dovek_chat::app::fork {

inline constexpr std::string_view kForkBusy = "Fork the session once its running and queued work ends";
inline constexpr std::string_view kNoDestinations = "The Dovek server could not inspect fork destinations";
inline constexpr std::string_view kSourceChanged = "The source session changed; run /fork again";
inline constexpr std::string_view kNotCreated = "The Dovek server did not create the fork";

// The line for a fork the server made that could not be opened.
std::string not_opened_line(std::string_view session_id, std::string_view error,
                            const std::optional<std::string>& worktree_root);

// Whether running or queued work holds a fork back: the session's own turn, a turn the interface
// follows or holds to follow, or anything queued.
bool busy(const composer::InputArea& input, const watched::Watch& watch,
          const dovek_chat::session::ServerSession& session);

// Asks the server where the fork may run: forks at once when only here, else the fork picker
// (none: the picker cannot be shown here and the fork is not made). Failures are notices; the
// error is a session that never became ready.
[[nodiscard]] dovek_async::Async<std::expected<std::optional<ForkPicker>, std::string>> begin(
    const composer::InputArea& input, const watched::Watch& watch, const hosting::TranscriptWriter& out,
    hosting::session_context::SessionContext& ctx);

// Forks `source_thread` (in a new worktree at `worktree_root`, trusted, when one was chosen) and
// opens the new session for the chat to move to.
[[nodiscard]] dovek_async::Async<std::expected<void, std::string>> fork(
    const composer::InputArea& input, const watched::Watch& watch, const hosting::TranscriptWriter& out,
    hosting::session_context::SessionContext& ctx, std::string source_thread, std::optional<std::string> worktree_root);

}  // namespace dovek_chat::app::fork
