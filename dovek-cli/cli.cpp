#include "dovek-cli/cli.h"

namespace velmora {

// The copy constructor is in cli_copy.cpp: each of these visits every alternative, and together
// they cost more than one source should.
Commands::Commands() = default;
Commands::Commands(Commands&&) noexcept = default;
Commands& Commands::operator=(Commands&&) noexcept = default;
Commands::~Commands() = default;

}  // namespace velmora
