#pragma once

// Rules the external agents' drivers share.

namespace dovek_formats::json {
class Value;
}

namespace dovek_harness::driver {

// Whether a model takes images, from its list of input kinds (the "input" member of the model
// object an agent reports; null when the member is missing): true when it is an array holding
// the string "image", exactly.
bool input_has_image(const dovek_formats::json::Value* input);

}  // namespace dovek_harness::driver
