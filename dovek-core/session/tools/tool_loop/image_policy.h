#pragma once

// The byte limit on images that a tool returns, for the current model.

#include <cstdint>
#include <memory>
#include <string>

#include "execution-contracts/outcome.h"

namespace dovek_core::session::tool_loop {

struct ToolImagePolicy {
  std::shared_ptr<const std::string> model;  // as shown in the message
  uint64_t max_image_bytes = 0;

  // At the first image over the limit, drops every image and turns the outcome into an error
  // naming that image's size.
  void enforce(dovek_execution_contracts::outcome::ToolOutcome& outcome) const;
};

}  // namespace dovek_core::session::tool_loop
