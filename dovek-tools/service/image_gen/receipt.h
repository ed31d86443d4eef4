#pragma once

// The records of one image operation: the tool's arguments, the receipt kept in the operation's
// directory, and its reference images.

#include <expected>
#include <filesystem>
#include <optional>
#include <string>
#include <string_view>
#include <vector>

#include "formats/codec_fwd.h"
#include "formats/json_value.h"

namespace dovek_formats {
struct ReadError;
}

namespace dovek_tools::image_gen {

// The receipt file read whole, at most.
inline constexpr size_t kMaxReceiptBytes = 131072;

// What the arguments may hold beyond their types.
inline constexpr size_t kMaxReferences = 5;
inline constexpr std::string_view kAspectRatios[] = {"4:5", "1:1", "2:3",  "3:2",  "3:4",
                                                     "4:3", "5:4", "9:16", "16:9", "21:9"};

struct Args {
  std::optional<std::string> prompt;
  std::optional<std::string> output_path;
  std::optional<std::string> aspect_ratio;
  std::vector<std::string> reference_image_paths;
  std::optional<std::string> recover_operation_id;
  friend bool operator==(const Args&, const Args&) = default;
};

// The schema of Args that image_gen shows.
dovek_formats::json::Value args_schema();

struct Reference {
  std::string name;    // "reference-<1-based position>.<jpg|png|webp>"
  std::string mime;    // detected from the bytes
  std::string digest;  // SHA-256 of the stored copy, lower-case hex
  friend bool operator==(const Reference&, const Reference&) = default;
};

struct Receipt {
  Args input;
  std::string account;
  std::string organization;
  std::filesystem::path workspace;
  std::string endpoint;
  std::string storage;
  std::filesystem::path output;
  std::string request;  // the encoded GenerateImageRequest
  std::vector<Reference> references;
  friend bool operator==(const Receipt&, const Receipt&) = default;
};

// Failures of image operations, shown as their message.
struct ImageError {
  std::string message;
};

[[nodiscard]] std::expected<Args, dovek_formats::ReadError> read_args(std::string_view text);

// Compact JSON in field order, `input` with all five keys, `request` as an array of byte values.
// A workspace or output path that is not UTF-8 gives "Invalid image receipt".
[[nodiscard]] std::expected<std::string, ImageError> encode_receipt(const Receipt& receipt);
// Any decoding failure is "Invalid image operation receipt".
[[nodiscard]] std::expected<Receipt, ImageError> decode_receipt(std::string_view bytes);

// <dir>/receipt.json through the private atomic write.
[[nodiscard]] std::expected<void, ImageError> save_receipt(const std::filesystem::path& operation_dir,
                                                           const Receipt& receipt);
// Reads <dir>/receipt.json: a regular file (not a link) of at most 128 KiB, then decodes it.
[[nodiscard]] std::expected<Receipt, ImageError> load_receipt(const std::filesystem::path& operation_dir);

}  // namespace dovek_tools::image_gen

DOVEK_DECLARE_CODEC(dovek_tools::image_gen::Args);
DOVEK_DECLARE_CODEC(dovek_tools::image_gen::Reference);
DOVEK_DECLARE_CODEC(dovek_tools::image_gen::Receipt);
