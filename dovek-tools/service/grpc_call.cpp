/*
 * Makes one gRPC call with a single request and a single reply over the HTTP client. The message
 * goes out behind a five-byte prefix, the reply is gathered chunk by chunk, and the gRPC status is
 * then taken from the headers or, failing that, from the trailers. A reply message is returned
 * only when that status is 0 and the body holds a whole uncompressed frame.
 */
#include "dovek-tools/service/grpc_call.h"

#include <algorithm>

#include "text/ascii.h"

namespace dovek_tools::grpc_call {

namespace {

std::unexpected<Failure> status(uint32_t code) { return std::unexpected(Failure{Failure::Kind::Status, code}); }

// Ignores case and returns the first match. The pointer leads into `fields`, so it is valid only
// as long as that list is.
const std::string* find_field(const std::vector<std::pair<std::string, std::string>>& fields, std::string_view name) {
  for (const auto& [k, v] : fields)
    if (dovek_text::iequals_ascii(k, name)) return &v;
  return nullptr;
}

// The gRPC status of an HTTP answer that carries none of its own.
uint32_t status_of_http(uint16_t http) {
  switch (http) {
    case 400:
      return kInternal;
    case 401:
      return 16;
    case 403:
      return 7;
    case 404:
      return 12;
    case 429:
    case 502:
    case 503:
    case 504:
      return 14;
    default:
      return 2;
  }
}

// A timeout is reported as status 4 with `timed_out` set, which tells it apart from a 4 sent by
// the server.
std::unexpected<Failure> transport(const dovek_http::Error& e) {
  switch (e.kind) {
    case dovek_http::ErrorKind::Cancelled:
      return std::unexpected(Failure{Failure::Kind::Cancelled, 1});
    case dovek_http::ErrorKind::Connect:
      return std::unexpected(Failure{Failure::Kind::Connect, 14});
    case dovek_http::ErrorKind::Timeout:
      return std::unexpected(Failure{Failure::Kind::Status, 4, /*timed_out=*/true});
    case dovek_http::ErrorKind::Body:
    case dovek_http::ErrorKind::Decode:
      return status(kInternal);
    default:
      return status(14);
  }
}

// Needs at least five bytes. Each is made unsigned first, since a signed `char` of FF would spread
// its sign over the higher bits. Bytes 00 00 01 02 give 258.
uint32_t frame_length(std::string_view body) {
  return (uint32_t{static_cast<uint8_t>(body[1])} << 24) | (uint32_t{static_cast<uint8_t>(body[2])} << 16) |
         (uint32_t{static_cast<uint8_t>(body[3])} << 8) | uint32_t{static_cast<uint8_t>(body[4])};
}

}  // namespace

std::expected<std::string, Failure> unary(const dovek_http::Client& client, const Call& call, std::stop_token stop) {
  dovek_http::Request request;
  request.method = "POST";
  request.url = call.url;
  request.headers = {{"content-type", "application/grpc"}, {"te", "trailers"}};
  request.headers.insert(request.headers.end(), call.metadata.begin(), call.metadata.end());
  auto n = static_cast<uint32_t>(call.message.size());
  request.body.reserve(call.message.size() + 5);
  // Zero marks the message as uncompressed; the loop then writes its length with the highest byte
  // first.
  request.body += '\0';
  for (int shift = 24; shift >= 0; shift -= 8) request.body += static_cast<char>(n >> shift);
  request.body += call.message;

  auto response = client.send(request, stop);
  if (!response) return transport(response.error());
  const std::string* head_status = find_field(response->headers(), "grpc-status");
  std::string body;
  // A status in the headers means the answer has no message to read. Should it be 0, the empty
  // body fails the frame check at the end.
  if (!head_status) {
    for (;;) {
      auto chunk = response->next_chunk();
      if (!chunk) return transport(chunk.error());
      if (!*chunk) break;
      body += **chunk;
      // A reply larger than allowed is refused as soon as its length prefix shows it.
      if (body.size() >= 5 && (frame_length(body) > call.max_reply || body.size() > 2 * (call.max_reply + 5)))
        return status(kOutOfRange);
    }
  }
  // Trailers follow the body, so they are looked up after the loop has read it to its end.
  const std::string* code_text = head_status ? head_status : find_field(response->trailers(), "grpc-status");
  if (!code_text) {
    if (response->status() != 200) return status(status_of_http(response->status()));
    return std::unexpected(Failure{Failure::Kind::MissingStatus, 2});
  }
  // Stays 2 for an empty, longer or non-numeric text. Checking the digits first also keeps `stoul`
  // from throwing.
  uint32_t code = 2;
  if (!code_text->empty() && code_text->size() <= 2 &&
      std::all_of(code_text->begin(), code_text->end(), dovek_text::is_ascii_digit))
    code = static_cast<uint32_t>(std::stoul(*code_text));
  if (code != 0) return status(code);
  // A compressed message was never asked for; a missing one is the client's Internal.
  if (body.size() < 5 || body[0] != '\0' || body.size() - 5 < frame_length(body)) return status(kInternal);
  // Bytes after the first frame are dropped.
  return body.substr(5, frame_length(body));
}

}  // namespace dovek_tools::grpc_call
