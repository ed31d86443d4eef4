/*
 * Holds the bodies of small decisions for sessions run by an external agent: demanding a
 * permission mode, dropping rewind links and choosing an effort after a model change. None of them
 * keeps state between calls, so they can be used without a session at hand.
 */
#include "dovek-app-server/backend/external/rules.h"

#include <array>
#include <iterator>

namespace dovek_app_server::backend::external {

namespace v1 = dovek_protocol::v1;

namespace permissions {

std::expected<int32_t, v1::Error> require_permission_mode(std::optional<int32_t> requested) {
  if (requested) return *requested;
  return std::unexpected(v1::Error{v1::ErrorCode::InvalidParams, "Permission mode is required"});
}

}  // namespace permissions

namespace rewind {

v1::Error reopen_transcript_error() {
  return v1::Error{v1::ErrorCode::Internal, "Could not reopen the rewound transcript"};
}

void prune_native_ids(std::map<std::string, std::string>& native_to_transcript,
                      const std::set<std::string, std::less<>>& transcript_ids) {
  // Matches on the link's value, not its key, so several native ids may go on pointing at one
  // transcript id.
  std::erase_if(native_to_transcript, [&](const auto& link) { return !transcript_ids.contains(link.second); });
}

}  // namespace rewind

namespace model {

std::optional<std::string> effort_for_model_change(std::optional<std::string> requested, std::string_view new_model,
                                                   const Settings& current) {
  if (requested) return requested;
  if (new_model == current.model) return current.effort;
  return std::nullopt;
}

}  // namespace model

}  // namespace dovek_app_server::backend::external
