/*
 * Pins the exact wording for each of the three alternatives, each built through the converting
 * constructor. UnreadableImage is expected to start in mid-sentence, because the caller puts the
 * attachment's name in front, while the other two texts are whole sentences.
 */
#include "dovek-core/providers/attachments.h"

#include <gtest/gtest.h>

namespace dovek_core::providers::attachments {
namespace {

TEST(AttachmentModelError, DisplayTexts) {
  EXPECT_EQ(AttachmentModelError(AttachmentModelError::UnreadableImage{"kimi-k3"}).to_string(),
            "can't be read by kimi-k3; use JPEG or PNG, or choose another model");
  EXPECT_EQ(AttachmentModelError(AttachmentModelError::ImagesTooLarge{}).to_string(),
            "This message's images must total less than 10 MiB of base64 data for kimi-k3; remove or resize images, or "
            "choose another model");
  EXPECT_EQ(AttachmentModelError(AttachmentModelError::TooManyImages{}).to_string(),
            "This request accepts at most 30 images for kimi-k3; remove images or choose another model");
}

}  // namespace
}  // namespace dovek_core::providers::attachments
