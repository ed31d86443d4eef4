#pragma once

// What every handler that loads a session answers first: the thread's info before its settings
// are known.

#include <filesystem>
#include <string>

#include "dovek-protocol/v1/dovek.pb.h"

namespace dovek_app_server::api::loading {

// The two ids and the folder as text (bytes that are not UTF-8 replaced); no settings and no
// viewer token yet.
dovek_protocol::v1::ThreadInfo thread_info(std::string thread_id, std::string session_id,
                                           const std::filesystem::path& cwd);

}  // namespace dovek_app_server::api::loading
