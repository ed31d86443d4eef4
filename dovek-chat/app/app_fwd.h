#pragma once

// The App named without its definition, for the hosts whose declarations take it by reference,
// and the terminal's types that the chat's code names unqualified.

#include "dovek-tui/custom_terminal/buffer.h"
#include "dovek-tui/custom_terminal/terminal.h"

namespace dovek_chat::app {

class App;

using dovek_tui::custom_terminal::buffer::Line;
using dovek_tui::custom_terminal::terminal::IoError;
using dovek_tui::custom_terminal::terminal::IoResult;
using dovek_tui::custom_terminal::terminal::Terminal;

}  // namespace dovek_chat::app
