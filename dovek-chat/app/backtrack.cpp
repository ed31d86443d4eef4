/*
 * Takes the transcript back to an earlier message in two steps: truncate_in_memory copies what is
 * to stay into a snapshot and leaves the App alone, then repaint installs that snapshot and
 * commits its lines anew.
 */
#include "dovek-chat/app/backtrack.h"

#include <algorithm>

namespace dovek_tui::app::backtrack {

TranscriptSnapshot truncate_in_memory(const App& app, std::optional<size_t> anchor) {
  TranscriptSnapshot snap;
  const auto& lines = app.transcript.lines;
  size_t keep = lines.size();
  size_t anchors = app.earlier_messages.size();
  if (anchor && *anchor < app.earlier_messages.size()) {
    keep = std::min(app.earlier_messages[*anchor].start, lines.size());
    anchors = *anchor;
  }
  snap.lines.assign(lines.begin(), lines.begin() + static_cast<ptrdiff_t>(keep));
  snap.anchors.assign(app.earlier_messages.begin(), app.earlier_messages.begin() + static_cast<ptrdiff_t>(anchors));
  snap.replacements = app.pager_replacements.kept_through(keep);
  return snap;
}

IoResult repaint(App& app, Terminal& terminal, TranscriptSnapshot snapshot, std::string composer_text) {
  app.transcript.lines.clear();
  app.transcript.has_committed = false;
  app.pager_replacements = std::move(snapshot.replacements);
  app.earlier_messages = std::move(snapshot.anchors);
  app.edit_anchor.reset();
  app.resize_reflow.clear();
  // Resets the scroll region to the whole screen before the lines are written again.
  if (auto r = terminal.write_and_flush("\x1b[r"); !r) return r;
  if (!snapshot.lines.empty())
    if (auto r = app.commit(7, std::move(snapshot.lines), terminal); !r) return r;
  // Set last, so a failed write leaves the composer's text as it was.
  app.input_area.composer().set_buffer(std::move(composer_text));
  return {};
}

}  // namespace dovek_tui::app::backtrack
