/*
 * Visits whichever event is held and returns a reference into it, not a copy.
 */
#include "harness/event.h"

namespace dovek_harness::event {

const std::string& turn_id(const Event& e) {
  return std::visit([](const auto& v) -> const std::string& { return v.turn_id; }, e);
}

}  // namespace dovek_harness::event
