/*
 * Builds text outcomes; error goes through ok, so both get a non-null content buffer and differ in
 * is_error.
 */
#include "execution-contracts/outcome.h"

namespace dovek_execution_contracts::outcome {

ToolOutcome ToolOutcome::ok(std::string content) {
  ToolOutcome o;
  o.content = share(std::move(content));
  return o;
}

ToolOutcome ToolOutcome::error(std::string content) {
  ToolOutcome o = ok(std::move(content));
  o.is_error = true;
  return o;
}

}  // namespace dovek_execution_contracts::outcome
