#pragma once

// The program's entry: parse, then run the chosen command.

#include <string>
#include <vector>

#include "dovek-cli/cli.h"

namespace velmora {

// The process entry; returns the exit status.
int main(int argc, char** argv);

// The name of the command a line runs, as the user types it ("config get", "exec", "" for the
// interactive chat).
std::string command_label(const Cli& cli);

}  // namespace velmora
