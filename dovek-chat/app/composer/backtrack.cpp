/*
 * Lets the user go back to an earlier message: it builds the menu to pick from, copies the
 * transcript up to the picked message, and writes lines to the terminal again. The cut is made in
 * a snapshot, and the view it reads is left unchanged.
 */
#include "dovek-chat/app/composer/backtrack.h"

#include <algorithm>

#include "dovek-tui/selection_view.h"

namespace dovek_chat::app::composer::backtrack {

dovek_tui::selection_view::SelectionView earlier_messages_menu(const std::vector<drawing::EarlierMessage>& messages) {
  dovek_tui::selection_view::SelectionView picker;
  picker.title = "Edit Earlier Message";
  picker.boxed = true;  // the box carries the title
  for (const auto& m : messages) {
    // The message's lines: a line feed ends one, with the carriage return before it, and a
    // final line feed starts no empty last line.
    std::string row;
    std::string_view rest = m.text;
    // "a\r\nb\n" becomes "a ↵ b": the first pass takes "a\r" and drops the carriage return, the
    // second takes "b" and empties `rest`.
    for (bool first = true; !rest.empty(); first = false) {
      const size_t nl = rest.find('\n');
      std::string_view line = rest.substr(0, nl);
      // The last line may have no line feed; npos + 1 would wrap to 0, remove nothing and loop
      // forever.
      rest.remove_prefix(nl == std::string_view::npos ? rest.size() : nl + 1);
      if (nl != std::string_view::npos && line.ends_with('\r')) line.remove_suffix(1);
      if (!first) row += " ↵ ";
      row += line;
    }
    picker.items.push_back(dovek_tui::selection_view::label_item(std::move(row)));
  }
  // Starts on the last message; the empty case is kept apart because size() - 1 would wrap.
  picker.selected = picker.items.empty() ? 0 : picker.items.size() - 1;
  picker.hint = dovek_tui::selection_view::kDefaultHint;
  return picker;
}

TranscriptSnapshot truncate_in_memory(const drawing::ConversationView& view, std::optional<size_t> anchor) {
  TranscriptSnapshot snap;
  const auto& lines = view.transcript().lines;
  size_t keep = lines.size();
  size_t anchors = view.earlier_messages().size();
  if (anchor && *anchor < view.earlier_messages().size()) {
    keep = std::min(view.earlier_messages()[*anchor].start, lines.size());
    anchors = *anchor;
  }
  snap.lines.assign(lines.begin(), lines.begin() + static_cast<ptrdiff_t>(keep));
  snap.anchors.assign(view.earlier_messages().begin(),
                      view.earlier_messages().begin() + static_cast<ptrdiff_t>(anchors));
  snap.replacements = view.pager_replacements().kept_through(keep);
  return snap;
}

IoResult write_again(hosting::TranscriptWriter& out, Terminal& terminal, std::vector<Line> lines) {
  // This sequence resets the scrolling region to the full screen, and is sent even when there are
  // no lines to write.
  if (auto r = terminal.write_and_flush("\x1b[r"); !r) return r;
  if (lines.empty()) return {};
  return out.commit(dovek_tui::commit::BlockKind::Transcript, std::move(lines), terminal);
}

}  // namespace dovek_chat::app::composer::backtrack
