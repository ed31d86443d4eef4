#pragma once

// The rename dialog under the names the rename room uses: the dialogs hold it, below the rooms
// that open it.

#include "dovek-chat/app/dialogs/rename_dialog.h"

namespace dovek_chat::app::rename::rename_dialog {

using dialogs::rename_dialog::kInvalidTitle;
using dialogs::rename_dialog::RenameDialog;

}  // namespace dovek_chat::app::rename::rename_dialog
