/*
 * Checks a tool's images against the model's byte limit and refuses the whole outcome on the first
 * one that is too big.
 */
#include "dovek-core/session/tools/tool_loop/image_policy.h"

namespace dovek_core::session::tool_loop {

void ToolImagePolicy::enforce(dovek_execution_contracts::outcome::ToolOutcome& outcome) const {
  for (const auto& image : outcome.images) {
    uint64_t size = image.data ? image.data->size() : 0;
    // The limit itself is allowed: with a maximum of 100, 100 bytes pass and 101 do not. An image
    // without data counts as 0.
    if (size <= max_image_bytes) continue;
    // This destroys the element that image refers to, so the size was read earlier and the loop
    // must not continue.
    outcome.images.clear();
    outcome.is_error = true;
    // The model reads model_content in place of content: it must see the refusal too.
    outcome.model_content.reset();
    outcome.content = dovek_execution_contracts::outcome::share("image is too large for " + (model ? *model : "") +
                                                                ": " + std::to_string(size) + " bytes (max " +
                                                                std::to_string(max_image_bytes) + ")");
    return;
  }
}

}  // namespace dovek_core::session::tool_loop
