/*
 * Turns the session summaries found under a state root into picker rows, newest start first, and
 * hands a storage error back to the caller.
 */
#include "dovek-chat/app/resume/resume_picker_sessions.h"

#include <algorithm>

namespace dovek_chat::app::resume::resume_picker {

using dovek_tui::resume_picker::Clock;
using dovek_tui::resume_picker::Entry;

std::vector<Entry> entries_from_summaries(std::vector<dovek_session_store::index::SessionSummary> summaries) {
  std::vector<Entry> out;
  out.reserve(summaries.size());
  // The vector was taken by value, so its strings are moved into the rows; the summaries are not
  // read again.
  for (auto& s : summaries)
    out.push_back(Entry{.id = std::move(s.id),
                        .cwd = std::move(s.cwd),
                        .title = std::move(s.title),
                        .updated_at = Clock::time_point(std::chrono::seconds(s.started_at.seconds))});
  // A stable sort keeps sessions that started in the same second in the order the index listed
  // them.
  std::stable_sort(out.begin(), out.end(), [](const Entry& a, const Entry& b) { return a.updated_at > b.updated_at; });
  return out;
}

std::expected<std::vector<Entry>, dovek_session_store::index::StorageError> list_entries(
    const dovek_config::paths::Paths& paths) {
  auto listed = dovek_session_store::index::list(paths, std::nullopt);
  if (!listed) return std::unexpected(std::move(listed.error()));
  return entries_from_summaries(std::move(*listed));
}

}  // namespace dovek_chat::app::resume::resume_picker
