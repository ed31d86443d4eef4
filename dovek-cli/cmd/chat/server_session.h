#pragma once

// The chat's opening of a session with its past transcript: from the local session store for a
// session on the Dovek daemon or in this terminal, or from the server page by page for one on the
// desktop application's server (dovek-client/history.h).

#include <expected>
#include <optional>
#include <string_view>

#include "config/paths.h"
#include "session-store/format/storage_error.h"
#include "session-store/reader.h"

namespace velmora::cmd::chat::server_session {

// The saved transcript of `session_id` (a unique prefix of at least 6 characters will do), loaded
// whole; none when no saved session matches. Any other failure of the store is returned.
[[nodiscard]] std::expected<std::optional<dovek_session_store::reader::LoadedSession>,
                            dovek_session_store::format::StorageError>
load_local_history(const dovek_config::paths::Paths& paths, std::string_view session_id);

}  // namespace velmora::cmd::chat::server_session
