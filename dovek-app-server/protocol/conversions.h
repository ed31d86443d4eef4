#pragma once

// The protocol values the handlers share with the engine: the session mode, the session profile
// and the settings a loaded session reports to its clients.

#include <cstdint>
#include <expected>
#include <filesystem>
#include <string>

#include "dovek-protocol/v1/dovek.pb.h"

namespace dovek_core::session {
class ChatSession;
enum class SessionPurpose : uint8_t;
}  // namespace dovek_core::session

namespace dovek_session_store::format {
struct SessionUsage;
}  // namespace dovek_session_store::format

namespace dovek_app_server::protocol {

// Whether the wire mode is plan mode: 0 and 1 are normal mode, 2 plan mode; anything else is
// "unknown session mode" (code 3).
[[nodiscard]] std::expected<bool, dovek_protocol::v1::Error> session_mode(dovek_protocol::v1::SessionMode wire);

// 0 and 1 are the coding profile, 2 the general assistant; anything else is "Unknown session
// profile" (code 3).
[[nodiscard]] std::expected<dovek_core::session::SessionPurpose, dovek_protocol::v1::Error> session_profile(
    dovek_protocol::v1::SessionProfile wire);

// A thread's info before its settings are known: the two ids and the folder as text (bytes that
// are not UTF-8 replaced); no settings and no viewer token yet.
dovek_protocol::v1::ThreadInfo thread_info(std::string thread_id, std::string session_id,
                                           const std::filesystem::path& cwd);

// The settings of a loaded session of this program's own agent. `unattended` is the live
// session's flag, which the conversation itself does not hold.
dovek_protocol::v1::ThreadSettings thread_settings(const dovek_core::session::ChatSession& session, bool unattended);

// A session's usage totals as the wire has them.
dovek_protocol::v1::SessionUsage session_usage(const dovek_session_store::format::SessionUsage& usage);

}  // namespace dovek_app_server::protocol
