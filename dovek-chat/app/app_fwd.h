#pragma once

// The App named without its definition, for the hosts whose declarations take it by reference,
// and the terminal's types that the chat's code names unqualified.

#include "dovek-tui/custom_terminal/buffer.h"
#include "dovek-tui/custom_terminal/terminal.h"

namespace dovek_tui::app {

class App;

using custom_terminal::buffer::Line;
using custom_terminal::terminal::IoError;
using custom_terminal::terminal::IoResult;
using custom_terminal::terminal::Terminal;

}  // namespace dovek_tui::app
