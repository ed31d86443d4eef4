/*
 * Fetches a generated image from Storage, verifies it and places it at the output path. deliver()
 * first ties the URL to the configured Storage, then downloads within a byte limit and compares
 * the decoded image with what was reported. The output is touched after all of that holds. Since
 * an identical file counts as success, a delivery can be repeated after an interruption.
 */
#include "dovek-tools/service/image_gen/delivery.h"

#include <sys/stat.h>

#include <vector>

#include "dovek-tools/service/image_gen/files.h"
#include "dovek-tools/service/image_gen/network.h"
#include "dovek-tools/service/image_gen/request.h"
#include "dovek-tools/service/storage.h"
#include "formats/url.h"
#include "fs/entry.h"
#include "fs/path.h"
#include "http/client.h"

namespace dovek_tools::image_gen::delivery {

namespace {

[[nodiscard]] Error invalid_delivery(std::string message) { return Error{Error::Invalid{std::move(message)}}; }
[[nodiscard]] Error storage_failed() { return Error{Error::Storage{}}; }

}  // namespace

std::expected<Delivered, Error> deliver(std::string_view storage, const GeneratedImage& image,
                                        const std::filesystem::path& output, const path_policy::PathPolicy& policy,
                                        std::stop_token stop) {
  auto root = storage::service_root(storage);
  if (!root)
    return std::unexpected(invalid_delivery("Image endpoints must be HTTPS host roots (HTTP only on loopback)"));
  auto url = dovek_formats::Url::parse(image.display_url);
  if (!url) return std::unexpected(storage_failed());
  // The URL itself grants access, so it may only lead to the configured Storage.
  if (url->origin() != root->origin() || !url->username().empty() || url->has_password() || url->fragment())
    return std::unexpected(invalid_delivery("Image delivery URL must use the configured Storage origin"));

  auto client = network::http();
  if (!client) return std::unexpected(std::move(client.error()));
  dovek_http::Request request;
  request.url = url->serialize();
  auto response = client->send(request, stop);
  if (!response) return std::unexpected(storage_failed());
  // Decided before the body is read, so an error response with a long or endless body costs
  // nothing more.
  if (response->status() < 200 || response->status() > 299) return std::unexpected(storage_failed());
  auto too_large = [] { return std::unexpected(invalid_delivery("Image response exceeds byte limit")); };
  // An early refusal when the declared length is already too large. Nineteen digits stay below
  // 18446744073709551615, the largest 64-bit value, so stoull cannot overflow. A missing,
  // malformed or longer header is ignored, because the loop below counts the real bytes.
  if (auto length = response->header("content-length"); length && !length->empty() && length->size() <= 19 &&
                                                        length->find_first_not_of("0123456789") == std::string::npos) {
    if (std::stoull(*length) > kMaxImageBytes) return too_large();
  }
  std::string bytes;
  for (;;) {
    auto chunk = response->next_chunk();
    if (!chunk) return std::unexpected(storage_failed());
    if (!*chunk) break;
    // Checked before appending, so the buffer does not grow past the limit: 16777216 bytes pass,
    // one more is refused.
    if (bytes.size() + (*chunk)->size() > kMaxImageBytes) return too_large();
    bytes += **chunk;
  }

  auto decoded = files::decode(bytes, /*max_side=*/2048, /*max_bytes=*/33554432);
  if (!decoded) return std::unexpected(std::move(decoded.error()));
  auto format = output_format(output);
  if (!format) return std::unexpected(invalid_delivery(std::move(format.error())));
  std::string_view expected_mime = *format == 1 ? "image/png" : "image/jpeg";
  // The decoded bytes, the service's report and the output's extension must all agree. A JPEG
  // meant for cat.png is refused even when the service reported image/jpeg.
  if (decoded->mime != image.mime_type || decoded->mime != expected_mime || decoded->width != image.width ||
      decoded->height != image.height)
    return std::unexpected(invalid_delivery("Image bytes do not match the requested format or returned dimensions"));

  // The file system may have changed since the output was chosen, for instance a directory
  // replaced by a link, so the path is resolved again and must still be the same.
  auto resolved = policy.resolve_write(output);
  if (!resolved) return std::unexpected(Error{Error::Path{std::move(resolved.error())}});
  if (!dovek_fs::path::same_components(*resolved, output))
    return std::unexpected(invalid_delivery("Output path changed while generating"));
  if (dovek_fs::file::status(output)) {
    auto existing = files::read(output, kMaxImageBytes);
    if (!existing) return std::unexpected(std::move(existing.error()));
    // A file with other content is left as it is and reported, not replaced.
    if (*existing != bytes)
      return std::unexpected(
          invalid_delivery("Image generated remotely, but output already exists with different content"));
  } else if (auto published = files::publish(output, bytes); !published) {
    return std::unexpected(std::move(published.error()));
  }
  return Delivered{decoded->mime, decoded->width, decoded->height};
}

}  // namespace dovek_tools::image_gen::delivery
