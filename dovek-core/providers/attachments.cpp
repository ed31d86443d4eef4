/*
 * Words a refused attachment for the user; the two checks name their alternatives and
 * TooManyImages is what falls through, so a new alternative needs its own check above the last
 * return.
 */
#include "dovek-core/providers/attachments.h"

namespace dovek_core::providers::attachments {

std::string AttachmentModelError::to_string() const {
  if (const auto* e = std::get_if<UnreadableImage>(&v_))
    return "can't be read by " + e->model + "; use JPEG or PNG, or choose another model";
  if (std::holds_alternative<ImagesTooLarge>(v_))
    return "This message's images must total less than 10 MiB of base64 data for kimi-k3; remove or resize images, "
           "or choose another model";
  return "This request accepts at most 30 images for kimi-k3; remove images or choose another model";
}

}  // namespace dovek_core::providers::attachments
