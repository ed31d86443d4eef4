#include "dovek-chat/app/composer/paste.h"

#include <string>

#include "dovek-tui/clipboard_paste.h"
#include "fs/file.h"
#include "session-store/image_sniff.h"
#include "text/terminal.h"

namespace dovek_chat::app::composer::helpers {

namespace {

std::string newlines_only(std::string_view s) {
  if (s.find('\r') == std::string_view::npos) return std::string(s);
  std::string out;
  out.reserve(s.size());
  for (size_t i = 0; i < s.size(); ++i) {
    if (s[i] != '\r') out += s[i];
    else {
      out += '\n';
      if (i + 1 < s.size() && s[i + 1] == '\n') ++i;
    }
  }
  return out;
}

// Line ends as line feeds, and no terminal control left but line feed and tab: the field shows
// text with its controls left out while it measures every character it holds, so a pasted escape
// sequence would put the cursor past the text shown and be sent unseen.
std::string pasted_text(std::string_view s) { return dovek_text::strip_terminal_controls(newlines_only(s)); }

// The image type of the regular file at `path` from its first 16 bytes. A FIFO, socket or device
// is never opened for reading: it could block the interface.
std::optional<std::string> sniff_path(const std::string& path) {
  auto fd = dovek_fs::file::open_regular(path);
  if (!fd) return std::nullopt;
  auto head = dovek_fs::file::read_at_most(*fd, 16);
  if (!head) return std::nullopt;
  auto mime = dovek_session_store::image_sniff::sniff_image_mime(*head);
  if (!mime) return std::nullopt;
  return std::string(*mime);
}

}  // namespace

void paste_into_composer(dovek_tui::composer::Composer& composer, std::string_view pasted) {
  std::string text = pasted_text(pasted);
  bool attached = false;
  if (auto path = dovek_tui::clipboard_paste::normalize_pasted_path(text))
    if (auto mime = sniff_path(*path)) {
      composer.attach_image(*path, *mime);
      attached = true;
    }
  if (!attached && !text.empty()) {
    composer.push_undo_snapshot(dovek_tui::composer::EditKind::None);
    composer.insert_at_cursor(text);
    composer.end_coalescing();
  }
  composer.end_history_browsing();
}

void paste_into_title(dovek_tui::composer::Composer& field, std::string_view pasted) {
  std::string line = pasted_text(pasted);
  // The break after the last line ends it; it does not start an empty one.
  if (line.ends_with('\n')) line.pop_back();
  for (auto& c : line)
    if (c == '\n') c = ' ';
  if (line.empty()) return;
  field.push_undo_snapshot(dovek_tui::composer::EditKind::None);
  field.insert_at_cursor(line);
  field.end_coalescing();
}

}  // namespace dovek_chat::app::composer::helpers
