#pragma once

// The saved sessions of an account as pages of summaries, newest activity first: every
// transcript of the state root's `sessions` folder that the account may see and that is not
// archived, summarised from its header and its overlay, filed under a project, and cut into pages
// of 50 with a cursor for the next. Blocking file work throughout.

#include <cstdint>
#include <expected>
#include <filesystem>
#include <optional>
#include <string>
#include <string_view>
#include <utility>
#include <vector>

#include "config/paths.h"
#include "dovek-protocol/v1/dovek.pb.h"
#include "session-store/overlay.h"
#include "session-store/read.h"

namespace dovek_app_server::session_list {

using dovek_session_store::read::ReadError;

inline constexpr size_t kPageSize = 50;
inline constexpr size_t kMaxSummaryBytes = 8192;

// Whose sessions: the account, and whether sessions that record no owner at all count as well
// (for a client with a person at this machine).
struct Owner {
  std::string_view account;
  bool interactive = false;
};

// "[<recency>,<id as a JSON string>]".
std::string encode_cursor(int64_t recency_at_unix_ms, std::string_view session_id);
std::optional<std::pair<int64_t, std::string>> parse_cursor(std::string_view text);

// The projects of `account` under `state_root`, in catalog order; the error is a sentence for the
// log. The one place the saved-session services read the projects catalog.
[[nodiscard]] std::expected<std::vector<dovek_protocol::v1::Project>, std::string> account_projects(
    const std::filesystem::path& state_root, std::string_view account);

// The project a session belongs to: the one it is filed under, else the one whose root holds its
// folder most deeply (the later of equals in catalog order).
std::optional<std::string> resolve_project(const std::optional<dovek_session_store::overlay::Filing>& filing,
                                           std::string_view cwd,
                                           const std::vector<dovek_protocol::v1::Project>& projects);

// One page; `cursor` is the `next_cursor` of the page before.
[[nodiscard]] std::expected<dovek_protocol::v1::SessionListResponse, ReadError> list_sessions(
    const dovek_config::paths::Paths& paths, std::string_view account, bool interactive,
    const std::optional<std::string>& cursor);

// One transcript's summary without its project, using no cached recency; nothing when the owner
// may not see it or it is archived.
[[nodiscard]] std::expected<std::optional<dovek_protocol::v1::SessionSummary>, ReadError> summarize(
    const std::filesystem::path& folder, const std::string& name, Owner owner, std::string& buffer);

// The summary of one transcript for `account` (never an interactive listing); none when it has
// no folder or name, cannot be read, or is not the account's to see.
std::optional<dovek_protocol::v1::SessionSummary> summary_of_transcript(const std::filesystem::path& transcript,
                                                                        std::string_view account);

}  // namespace dovek_app_server::session_list
