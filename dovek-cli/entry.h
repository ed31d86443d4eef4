#pragma once

// The program's entry: parse, then run the chosen command.

#include <string>
#include <vector>

#include <expected>

#include "velmora-program/cli.h"
#include "velmora-program/error.h"

namespace velmora {

// The process entry; returns the exit status. An error is printed as "error: ..." and gives 1.
int main(int argc, char** argv);
// The entry's body: an exit status, or the error that main prints.
[[nodiscard]] std::expected<int, velmora_program::CliError> try_main(int argc, char** argv);

// The name of the command a line runs, as the user types it ("config get", "exec", "" for the
// interactive chat).
std::string command_label(const velmora_program::Cli& cli);

}  // namespace velmora
