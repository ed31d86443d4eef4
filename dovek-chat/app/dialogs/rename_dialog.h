#pragma once

// The dialog that renames the session: the title in an embedded composer, the session it
// belongs to, and the message a refused title (or a failed rename) leaves under it.

#include <optional>
#include <string>

#include "dovek-tui/composer/composer.h"

namespace dovek_chat::app::dialogs::rename_dialog {

inline constexpr std::string_view kInvalidTitle = "Use a nonempty, single-line title of at most 120 characters.";

struct RenameDialog {
  dovek_tui::composer::Composer composer;
  std::string session_id;
  std::optional<std::string> error;

  RenameDialog(std::string session_id, std::string title);
};

}  // namespace dovek_chat::app::dialogs::rename_dialog
