/*
 * Puts the given title into the composer, so that editing starts from it.
 */
#include "dovek-chat/app/dialogs/rename_dialog.h"

namespace dovek_chat::app::dialogs::rename_dialog {

RenameDialog::RenameDialog(std::string id, std::string title) : session_id(std::move(id)) {
  composer.set_buffer(std::move(title));
}

}  // namespace dovek_chat::app::dialogs::rename_dialog
