#pragma once

// Harness events written as one line each, so that tests compare tables of them.

#include <string>

#include "harness/event.h"

namespace dovek_harness::agent_testing {

std::string show(const event::Event& e);

}  // namespace dovek_harness::agent_testing
