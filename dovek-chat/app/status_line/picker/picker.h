#pragma once

// The status-line picker under the names the status line uses: the dialogs hold it, below the
// rooms that open it.

#include "dovek-chat/app/dialogs/status_line_picker.h"

namespace dovek_chat::app::status_line::picker {

namespace render = dialogs::status_line_picker::render;
using dialogs::status_line_picker::apply_filter;
using dialogs::status_line_picker::EditedRow;
using dialogs::status_line_picker::Facts;
using dialogs::status_line_picker::highlight_field;
using dialogs::status_line_picker::render_picker;
using dialogs::status_line_picker::StatusItem;
using dialogs::status_line_picker::StatusLineConfig;
using dialogs::status_line_picker::StatusLineItem;
using dialogs::status_line_picker::StatusLinePicker;
using dialogs::status_line_picker::StatusLineState;
using dialogs::status_line_picker::toggle;

}  // namespace dovek_chat::app::status_line::picker
