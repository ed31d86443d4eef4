/*
 * Sorts an uploaded file into image or document by its declared type, then holds the content and
 * size against that type. The model matters for images only: its vendor sets the size limit and
 * can rule out a format. The first failing check decides the refusal, and the strings are moved
 * into the result only after the last one has passed.
 */
#include "dovek-app-server/attachments/classify.h"

#include <optional>

#include "dovek-core/providers.h"
#include "session-store/attachment.h"
#include "session-store/image_sniff.h"
#include "text/utf8.h"

namespace dovek_app_server::attachments {

namespace {

using dovek_core::providers::ModelVendor;

// Limits are inclusive: 5242880 bytes pass for Anthropic and 5242881 do not. A model without a
// known vendor gets the largest limit, 26214400.
size_t image_limit(std::optional<ModelVendor> vendor) {
  if (!vendor) return 26214400;
  switch (*vendor) {
    case ModelVendor::Anthropic:
      return 5242880;
    case ModelVendor::OpenAi:
    case ModelVendor::XAi:
      return 20971520;
  }
  return 26214400;
}

// Compares exactly, so an upper-case type or one with parameters is no image and falls through to
// the document check.
bool is_image_type(std::string_view t) {
  return t == "image/png" || t == "image/jpeg" || t == "image/gif" || t == "image/webp";
}

}  // namespace

std::expected<Attachment, std::string> classify(std::string bytes, std::string media_type, std::string name,
                                                std::string_view model) {
  const auto vendor = dovek_core::providers::provider_for_model(model);
  // Checked before the bytes: this family reads neither format at all.
  if (vendor == ModelVendor::XAi && (media_type == "image/gif" || media_type == "image/webp"))
    return std::unexpected("can't be read by " + std::string(model) + "; use JPEG or PNG, or choose another model");
  if (is_image_type(media_type)) {
    const auto sniffed = dovek_session_store::image_sniff::sniff_image_mime(bytes);
    if (!sniffed || *sniffed != media_type) return std::unexpected(std::string("is not a valid image"));
    if (bytes.size() > image_limit(vendor))
      return std::unexpected(std::string("is larger than this model accepts for an image"));
    return Image{.bytes = std::move(bytes), .media_type = std::move(media_type), .name = std::move(name)};
  }
  if (!dovek_session_store::attachment::document_extension(media_type))
    return std::unexpected(std::string("is not a type the model can read; send an image, a PDF or a text file"));
  if (media_type == "application/pdf") {
    if (bytes.size() < 5 || !bytes.starts_with("%PDF-")) return std::unexpected(std::string("is not a valid PDF"));
    if (bytes.size() > kPdfLimit) return std::unexpected(std::string("is larger than the 50 MiB PDF limit"));
    return Document{.bytes = std::move(bytes), .media_type = std::move(media_type), .name = std::move(name)};
  }
  // Size comes before encoding, so an oversized file is refused without being scanned and gets the
  // size message even if it is not UTF-8 either.
  if (bytes.size() > kTextLimit)
    return std::unexpected(std::string("is larger than the 2 MB of text the model accepts"));
  if (!dovek_text::is_valid_utf8(bytes)) return std::unexpected(std::string("is not UTF-8 text"));
  return Document{.bytes = std::move(bytes), .media_type = std::move(media_type), .name = std::move(name)};
}

}  // namespace dovek_app_server::attachments
