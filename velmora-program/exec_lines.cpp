/*
 * Writes the tool lines of the plain-text printer and finds the running program's file. The
 * Printer's state carries over between calls: it says whether streamed text left a line open, and
 * both writers set it to LineEnded.
 */
#include "velmora-program/exec_lines.h"

#include <string>

#include "fs/entry.h"
#include "fs/io_error.h"
#include "velmora-program/standard_output.h"

namespace velmora_program::exec_lines {

void write_tool_line(Printer& printer, std::FILE* out, std::string_view name, std::string_view detail) {
  std::string line;
  // Streamed text may have stopped in mid-line; the line feed keeps the arrow at the start of a
  // line.
  if (printer.line == LineState::AnswerOpen || printer.line == LineState::ReasoningOpen) line += '\n';
  line += "→ ";
  line += name;
  line += ": ";
  line += detail;
  line += '\n';
  standard_output::put(out, line);
  standard_output::flush(out);
  printer.line = LineState::LineEnded;
}

void write_status_suffix(Printer& printer, std::FILE* out, bool ok) {
  standard_output::put(out, ok ? "(ok)\n" : "(failed)\n");
  standard_output::flush(out);
  printer.line = LineState::LineEnded;
}

}  // namespace velmora_program::exec_lines

namespace velmora_program::exec_lines {

std::expected<std::filesystem::path, CliError> current_executable() {
  // This link is provided by Linux and names the running executable whatever the working folder or
  // argv[0].
  auto p = dovek_fs::file::read_link("/proc/self/exe");
  if (!p) return std::unexpected(CliError("resolve current executable", {p.error().message()}));
  return std::move(*p);
}

}  // namespace velmora_program::exec_lines
