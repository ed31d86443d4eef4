#pragma once

// The image service's one call, GenerateImage, and its reply.

#include <cstdint>
#include <expected>
#include <optional>
#include <stop_token>
#include <string>
#include <string_view>
#include <variant>

#include "dovek-tools/service/image_gen.h"
#include "dovek-tools/service/image_gen/request.h"
#include "http/client.h"

namespace dovek_tools::image_gen {

inline constexpr std::string_view kGenerateImagePath = "/velmora.images.v1.ImageService/GenerateImage";

struct GeneratedImage {
  std::string file_id;              // 1
  std::string display_url;          // 2
  std::string mime_type;            // 3
  uint32_t width = 0;               // 4
  uint32_t height = 0;              // 5
  std::optional<std::string> text;  // 6
};
struct ImageRefusal {
  std::string message;  // 1
};
struct NoImage {
  std::optional<std::string> text;  // 1
};
struct GenerationPending {};
struct GenerationOutcomeUnknown {
  std::string message;  // 1
};

struct GenerateImageResponse {
  std::string operation_id;  // 1
  std::string request_id;    // 2
  std::string model;         // 3
  // 4 to 8; none when the reply carries no outcome
  std::variant<std::monostate, GeneratedImage, ImageRefusal, NoImage, GenerationPending, GenerationOutcomeUnknown>
      outcome;
};

namespace network {

// Sends `request` to the image service at `endpoint` (an https host root, or http on loopback)
// with the identity's token, on a channel of its own; blocks for up to 270 seconds. A stop
// request drops the call and its connection.
[[nodiscard]] std::expected<GenerateImageResponse, Error> generate_image(std::string_view endpoint,
                                                                         const ImageIdentity& identity,
                                                                         const GenerateImageRequest& request,
                                                                         std::stop_token stop = {});

// The HTTP client with which an image is downloaded from Storage: it connects within 10 seconds
// and ends a request, its body included, after 60 seconds.
[[nodiscard]] std::expected<dovek_http::Client, Error> http();

}  // namespace network
}  // namespace dovek_tools::image_gen

DOVEK_DECLARE_MESSAGE(dovek_tools::image_gen::GenerateImageResponse);
