#include "dovek-chat/app/composer/paste.h"

#include <string>

#include "dovek-tui/clipboard_paste.h"
#include "fs/file.h"
#include "session-store/image_sniff.h"
#include "text/terminal.h"

namespace dovek_chat::app::composer::helpers {

namespace {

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
  std::string text = dovek_text::editable_text(pasted);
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
  std::string line = dovek_text::editable_text(pasted);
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
