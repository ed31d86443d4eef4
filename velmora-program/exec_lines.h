#pragma once

// The tool lines of the plain-text turn printer of one-shot runs, and the program's own file.

#include <cstdint>
#include <cstdio>
#include <expected>
#include <filesystem>
#include <string_view>

#include "velmora-program/error.h"

namespace velmora_program::exec_lines {

// What the printer wrote last; it sets AnswerOpen and ReasoningOpen itself while streaming.
enum class LineState : uint8_t { Nothing = 0, AnswerOpen = 1, ReasoningOpen = 2, LineEnded = 3 };

struct Printer {
  LineState line = LineState::Nothing;
};

// "→ name: detail" on a line of its own. A write error is only noted for the end of the run.
void write_tool_line(Printer& printer, std::FILE* out, std::string_view name, std::string_view detail);
// "(ok)" or "(failed)" and a line feed. A write error is only noted for the end of the run.
void write_status_suffix(Printer& printer, std::FILE* out, bool ok);

}  // namespace velmora_program::exec_lines

namespace velmora_program::exec_lines {

// The file of the running program.
[[nodiscard]] std::expected<std::filesystem::path, CliError> current_executable();

}  // namespace velmora_program::exec_lines
