#pragma once

// One user input for a native agent: a text and up to ten images, checked once against fixed
// limits and then rendered in each agent's own form.

#include <expected>
#include <string>
#include <vector>

#include "formats/json_value.h"
#include "harness/error.h"

namespace dovek_harness::input {

struct Image {
  std::string media_type;
  std::string data;  // the bytes before Input::make, their base64 text after
};

inline constexpr size_t kMaxText = 2'097'152;
inline constexpr size_t kMaxImages = 10;
inline constexpr size_t kMaxImageBytes = 5'242'880;
inline constexpr size_t kMaxImagesBytes = 20'971'520;

struct Input {
  std::string text;  // exactly as given
  std::vector<Image> images;

  // Checks the text and the images and encodes the images. Processor work for large images:
  // callers make inputs off the runtime's threads.
  [[nodiscard]] static std::expected<Input, Error> make(std::string text, std::vector<Image> images);

  // Input items for Codex's turn/start and turn/steer: the text first, then the images.
  dovek_formats::json::Value codex() const;
  // The content of a Claude Code user message: the images first, then the text.
  dovek_formats::json::Value claude() const;
  // Pi's images; Pi takes the text apart.
  dovek_formats::json::Value pi_images() const;
};

}  // namespace dovek_harness::input
