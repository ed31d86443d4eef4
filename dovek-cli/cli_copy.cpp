#include "dovek-cli/cli.h"

namespace velmora {

// Apart from the other members (cli.cpp): copying visits every alternative, nested ones too.
Commands::Commands(const Commands&) = default;

}  // namespace velmora
