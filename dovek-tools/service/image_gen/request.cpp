/*
 * Converts the tool's textual choices into the numbers the image service expects, and ties each
 * request member to its protobuf field number. Unsupported choices come back as error text.
 */
#include "dovek-tools/service/image_gen/request.h"

#include <algorithm>

#include "dovek-tools/service/image_gen/receipt.h"
#include "formats/protobuf_fields.h"
#include "text/ascii.h"

namespace dovek_tools::image_gen {

std::expected<int32_t, std::string> aspect_ratio_value(const std::optional<std::string>& ratio) {
  if (!ratio) return 1;
  // The position in kAspectRatios is the wire value: "1:1" at index 1 gives 2. Reordering the
  // table would change the meaning of requests already kept in receipts.
  for (size_t i = 0; i < std::size(kAspectRatios); ++i)
    if (*ratio == kAspectRatios[i]) return static_cast<int32_t>(i + 1);
  return std::unexpected("Unsupported image aspect ratio");
}

std::expected<int32_t, std::string> output_format(const std::filesystem::path& output_path) {
  // A path without a dot, such as "png", has an empty extension and is refused.
  std::string ext = dovek_text::to_ascii_lower(output_path.extension().string());
  if (ext == ".png") return 1;
  if (ext == ".jpg" || ext == ".jpeg") return 2;
  return std::unexpected("output_path must end in .png, .jpg or .jpeg");
}

}  // namespace dovek_tools::image_gen

using dovek_tools::image_gen::GenerateImageRequest;
// Saved receipts are decoded through these numbers, so an existing one must keep its member. The
// names also appear in decode errors, as in "GenerateImageRequest.prompt".
DOVEK_DEFINE_MESSAGE(GenerateImageRequest, "GenerateImageRequest",
                     field<&GenerateImageRequest::organization_id>(1, "organization_id"),
                     field<&GenerateImageRequest::operation_id>(2, "operation_id"),
                     field<&GenerateImageRequest::model>(3, "model"), field<&GenerateImageRequest::prompt>(4, "prompt"),
                     field<&GenerateImageRequest::reference_file_ids>(5, "reference_file_ids"),
                     field<&GenerateImageRequest::aspect_ratio>(6, "aspect_ratio"),
                     field<&GenerateImageRequest::resolution>(7, "resolution"),
                     field<&GenerateImageRequest::output_format>(8, "output_format"),
                     field<&GenerateImageRequest::filename>(9, "filename"));
