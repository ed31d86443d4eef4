#pragma once

// Settings of a session whose turns an external agent runs, and the small rules its handlers
// apply to them.

#include <cstdint>
#include <expected>
#include <map>
#include <optional>
#include <set>
#include <string>
#include <string_view>

#include "dovek-protocol/v1/dovek.pb.h"
#include "harness/permissions.h"

namespace dovek_app_server::backend::external {

// The harness's one setting (wire values 1 to 3; "ask", "auto" or "full_access" in records).
using PermissionMode = dovek_harness::permissions::PermissionMode;

// A copy of an external session's current settings.
struct Settings {
  std::string model;
  std::optional<std::string> effort;
  PermissionMode permission_mode = PermissionMode::Ask;
  int32_t backend = 0;  // the backend kind's wire value
};

namespace permissions {

// The requested mode, or "Permission mode is required" (code 3) when the update has none.
[[nodiscard]] std::expected<int32_t, dovek_protocol::v1::Error> require_permission_mode(
    std::optional<int32_t> requested);

}  // namespace permissions

namespace rewind {

// The rewind target found in the conversation, or "That message is no longer in the
// conversation" (code 5).
template <class Message>
[[nodiscard]] std::expected<Message, dovek_protocol::v1::Error> require_message_in_conversation(
    std::optional<Message> found) {
  if (found) return std::move(*found);
  return std::unexpected(dovek_protocol::v1::Error{dovek_protocol::v1::ErrorCode::NotFound,
                                                   "That message is no longer in the conversation"});
}

// The rewound transcript could not be loaded again (code 6); the cause is not shown.
[[nodiscard]] dovek_protocol::v1::Error reopen_transcript_error();

// Keeps only the links (native message id to transcript id) whose transcript id is still in
// the reloaded transcript.
void prune_native_ids(std::map<std::string, std::string>& native_to_transcript,
                      const std::set<std::string, std::less<>>& transcript_ids);

}  // namespace rewind

namespace model {

// The effort for the next turn after a model change: the requested one; without one, the
// current effort while the model stays the same (byte for byte), none when it changes.
std::optional<std::string> effort_for_model_change(std::optional<std::string> requested, std::string_view new_model,
                                                   const Settings& current);

}  // namespace model

}  // namespace dovek_app_server::backend::external
