#include "harness/driver.h"

#include <algorithm>

#include "formats/json_value.h"

namespace dovek_harness::driver {

bool input_has_image(const dovek_formats::json::Value* input) {
  if (!input || !input->is_array()) return false;
  return std::ranges::any_of(input->as_array(),
                             [](const auto& kind) { return kind.is_string() && kind.as_string() == "image"; });
}

}  // namespace dovek_harness::driver
