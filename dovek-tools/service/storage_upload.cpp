/*
 * Uploads one file as a multipart POST and returns the id the storage service gives it. Inputs are
 * checked first, then the body is built in memory, sent with the caller's stop token, and the
 * answer is read in chunks under a size limit. Bad inputs give an Invalid error, a 401 gives an
 * Rpc error so the caller can tell it apart, and the other failures share one Storage error.
 */
#include <chrono>

#include "dovek-tools/service/storage.h"
#include "formats/json_value.h"
#include "formats/uuid.h"
#include "http/client.h"
#include "http/grpc_status.h"
#include "log/log.h"
#include "text/ascii.h"

namespace dovek_tools::storage {

namespace {

constexpr std::string_view kTarget = "dovek_tools::storage";
// 1 MiB, the most that is accepted of an answer.
constexpr size_t kMaxAnswerBytes = 1048576;

[[nodiscard]] image_gen::Error invalid_upload() {
  return image_gen::Error{image_gen::Error::Invalid{"Invalid reference upload"}};
}
[[nodiscard]] image_gen::Error storage_failed() { return image_gen::Error{image_gen::Error::Storage{}}; }

// type "/" subtype, each a non-empty token of the characters a MIME name allows.
bool valid_mime(std::string_view mime) {
  // Spaces, semicolons and line breaks are not in the set, so the type cannot add parameters or
  // header lines to the part it is written into.
  auto token = [](std::string_view t) {
    if (t.empty()) return false;
    for (char c : t)
      if (!(dovek_text::is_ascii_alnum(c) || std::string_view("!#$&-^_.+").find(c) != std::string_view::npos))
        return false;
    return true;
  };
  // Splits at the first slash; a second one, as in "a/b/c", lands in the subtype and fails there.
  size_t slash = mime.find('/');
  return slash != std::string_view::npos && token(mime.substr(0, slash)) && token(mime.substr(slash + 1));
}

// A file name inside a quoted header parameter: quotes and backslashes escaped, line breaks
// dropped.
std::string quoted(std::string_view name) {
  std::string out;
  for (char c : name) {
    if (c == '\r' || c == '\n') continue;
    // The name a"b becomes a\"b, so the quote does not end the parameter early.
    if (c == '"' || c == '\\') out += '\\';
    out += c;
  }
  return out;
}

}  // namespace

std::expected<std::string, image_gen::Error> upload(std::string_view storage, std::string_view organization,
                                                    std::string_view token, std::string_view idempotency_key,
                                                    std::string_view bytes, std::string_view file_name,
                                                    std::string_view mime, std::stop_token stop) {
  auto root = service_root(storage);
  // Refused before any network use. The canonical form also means the organization can go into the
  // URL path without escaping.
  if (!root || !is_canonical_id(organization)) return std::unexpected(invalid_upload());
  if (!valid_mime(mime)) return std::unexpected(invalid_upload());
  std::string url = root->origin() + "/organizations/" + std::string(organization) + "/upload";

  // A fresh random boundary for each upload, so that the file's bytes are not expected to contain
  // it.
  auto boundary = dovek_formats::Uuid::v4();
  if (!boundary) return std::unexpected(storage_failed());
  std::string fence = "velmora-" + boundary->to_string();
  dovek_http::Request request;
  request.method = "POST";
  request.url = url;
  request.headers = {{"authorization", "Bearer " + std::string(token), true},
                     {"Idempotency-Key", std::string(idempotency_key)},
                     {"content-type", "multipart/form-data; boundary=" + fence}};
  std::string& body = request.body;
  // Room for the file plus 512 bytes of framing; a longer name just makes the string grow.
  body.reserve(bytes.size() + 512);
  // Each delimiter is "--" plus the boundary named in the header, and the blank line ends the
  // part's headers. Changing either breaks the framing.
  body += "--" + fence + "\r\nContent-Disposition: form-data; name=\"file\"; filename=\"" + quoted(file_name) +
          "\"\r\nContent-Type: " + std::string(mime) + "\r\n\r\n";
  body += bytes;
  // The line break before the delimiter belongs to the delimiter, not to the file. The trailing
  // "--" closes the body.
  body +=
      "\r\n--" + fence + "\r\nContent-Disposition: form-data; name=\"source\"\r\n\r\nupload\r\n--" + fence + "--\r\n";

  dovek_http::ClientOptions options;
  options.connect_timeout = std::chrono::seconds(10);
  options.timeout = std::chrono::seconds(60);
  dovek_http::Client client(std::move(options));
  auto response = client.send(request, stop);
  if (!response) return std::unexpected(storage_failed());
  uint16_t status = response->status();
  if (status == 401)
    return std::unexpected(image_gen::Error{image_gen::Error::Rpc{dovek_http::grpc_status::code::kUnauthenticated}});
  if (status < 200 || status > 299) {
    // 402, 403 and 413 fail like the other statuses but are not logged.
    if (status != 402 && status != 403 && status != 413)
      dovek_log::warn(kTarget, "storage refused an upload", {{"status", std::to_string(status)}});
    return std::unexpected(storage_failed());
  }
  std::string answer;
  for (;;) {
    auto chunk = response->next_chunk();
    if (!chunk) return std::unexpected(storage_failed());
    // Two layers: the outer one is empty on a read error, the inner one at the normal end of the
    // answer.
    if (!*chunk) break;
    answer += **chunk;
    // Checked after each append, so the text can pass the limit by at most one chunk before the
    // upload fails.
    if (answer.size() > kMaxAnswerBytes) return std::unexpected(storage_failed());
  }
  auto value = dovek_formats::json::parse(answer);
  if (!value || !value->is_object()) return std::unexpected(storage_failed());
  const auto* id = value->find("id");
  // The id has to be a canonical UUID string; a 2xx answer without one counts as a failure.
  if (!id || !id->is_string() || !is_canonical_id(id->as_string())) return std::unexpected(storage_failed());
  return id->as_string();
}

}  // namespace dovek_tools::storage
