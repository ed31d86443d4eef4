#pragma once

// The resume picker's rows from the saved sessions of a state root. Listing scans every
// transcript: the host runs it on the blocking pool (run_blocking), never on the interface's task.

#include <expected>
#include <vector>

#include "config/paths.h"
#include "dovek-tui/resume_picker.h"
#include "session-store/index.h"

namespace dovek_chat::app::resume::resume_picker {

using dovek_tui::resume_picker::Entry;

// Newest first; a session's time is when it started.
std::vector<Entry> entries_from_summaries(std::vector<dovek_session_store::index::SessionSummary> summaries);

[[nodiscard]] std::expected<std::vector<Entry>, dovek_session_store::index::StorageError> list_entries(
    const dovek_config::paths::Paths& paths);

}  // namespace dovek_chat::app::resume::resume_picker
