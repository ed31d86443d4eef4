#pragma once

// The fork dialog under the names the fork room uses: the dialogs hold it, below the rooms that
// open it.

#include "dovek-chat/app/dialogs/fork_picker.h"

namespace dovek_chat::app::fork {

using dialogs::fork_picker::Closed;
using dialogs::fork_picker::Fork;
using dialogs::fork_picker::fork_notice_lines;
using dialogs::fork_picker::ForkPicker;
using dialogs::fork_picker::ForkPickerResult;
using dialogs::fork_picker::Stay;

}  // namespace dovek_chat::app::fork
