/*
 * Checks one user input against the limits, encodes its images as base64, and renders the result
 * as JSON in the form each agent expects. The renderers put the image data into their output as it
 * stands, so they rely on the input having come through the checking step first.
 */
#include "harness/input.h"

#include <utility>

#include "formats/base64.h"
#include "text/utf8.h"

namespace dovek_harness::input {

using dovek_formats::json::Array;
using dovek_formats::json::Object;
using Json = dovek_formats::json::Value;

namespace {

bool accepted_type(const std::string& t) {
  return t == "image/png" || t == "image/jpeg" || t == "image/gif" || t == "image/webp";
}

}  // namespace

// Blank text passes if there is an image, and is then kept untrimmed. The first failed check
// decides the error.
std::expected<Input, Error> Input::make(std::string text, std::vector<Image> images) {
  if ((dovek_text::trim_white_space(text).empty() && images.empty()) || text.size() > kMaxText) {
    return std::unexpected(Error::invalid("Enter a message or attach a file"));
  }
  size_t total = 0;
  for (size_t i = 0; i < images.size(); ++i) {
    const Image& image = images[i];
    // Type and size are checked before the count and the total, so an eleventh image of a wrong
    // type is reported for its type.
    if (!accepted_type(image.media_type)) return std::unexpected(Error::invalid("Use PNG, JPEG, GIF or WebP images"));
    if (image.data.empty() || image.data.size() > kMaxImageBytes) {
      return std::unexpected(Error::invalid("Each image must be nonempty and at most 5 MiB"));
    }
    total += image.data.size();
    // Index 10 is the eleventh image. The total already includes the current one: four images of 5
    // MiB reach exactly 20 MiB and pass, a fifth fails.
    if (i >= kMaxImages || total > kMaxImagesBytes) {
      return std::unexpected(Error::invalid("Attach at most ten images totaling 20 MiB"));
    }
  }
  // Encoding waits until every image has passed, so the limits count raw bytes and not the longer
  // base64 text, where 3 bytes become 4 characters.
  for (auto& image : images) image.data = dovek_formats::base64::encode(image.data);
  return Input{.text = std::move(text), .images = std::move(images)};
}

Json Input::codex() const {
  Array items;
  // An image sent without text gets no empty text item.
  if (!text.empty()) items.emplace_back(Object{{"text", Json(text)}, {"type", "text"}});
  for (const auto& image : images) {
    items.emplace_back(Object{{"type", "image"}, {"url", Json("data:" + image.media_type + ";base64," + image.data)}});
  }
  return items;
}

Json Input::claude() const {
  Array items;
  for (const auto& image : images) {
    items.emplace_back(Object{
        {"source", Object{{"data", Json(image.data)}, {"media_type", Json(image.media_type)}, {"type", "base64"}}},
        {"type", "image"}});
  }
  if (!text.empty()) items.emplace_back(Object{{"text", Json(text)}, {"type", "text"}});
  return items;
}

Json Input::pi_images() const {
  Array items;
  for (const auto& image : images) {
    items.emplace_back(Object{{"data", Json(image.data)}, {"mimeType", Json(image.media_type)}, {"type", "image"}});
  }
  return items;
}

}  // namespace dovek_harness::input
