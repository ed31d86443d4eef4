#include "velmora-program/cli.h"

namespace velmora_program {

// Each of these visits every alternative, nested ones too: compiled once here rather than in
// every caller.
Commands::Commands() = default;
Commands::Commands(const Commands&) = default;
Commands::Commands(Commands&&) noexcept = default;
Commands& Commands::operator=(Commands&&) noexcept = default;
Commands::~Commands() = default;

}  // namespace velmora_program
