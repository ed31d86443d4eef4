#pragma once

// Parses the process arguments into `Cli`. The parser library stays behind this header.

#include <optional>
#include <string>
#include <vector>

#include "velmora-program/cli.h"

namespace velmora {

struct ParseResult {
  // Out of line: the record's variants are costly to compile, so one source instantiates them.
  ParseResult();
  ~ParseResult();
  ParseResult(ParseResult&&) noexcept;
  ParseResult& operator=(ParseResult&&) noexcept;

  std::optional<velmora_program::Cli> cli;  // set when the line names something to run
  int status = 0;                           // the exit status when `cli` is empty
  std::string out;                          // help or version text for standard output
  std::string err;                          // usage error (or help shown in its place) for standard error
};

// `args` are the words after the program name.
ParseResult parse_command_line(const std::vector<std::string>& args);

}  // namespace velmora
