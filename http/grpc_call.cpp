/*
 * Carries gRPC calls over the HTTP client, as a single request with a single reply or as a
 * long-lived stream that can be written and read. Both build the same POST, frame messages with a
 * five-byte prefix (a flag byte, then a big-endian length), and end in a status taken from the
 * response head or the trailers. Errors of the HTTP layer and plain HTTP refusals are turned into
 * the same Failure type. A stream keeps its exchange, its unread bytes and its first failure in
 * one heap-held state, so reads must follow one another on a stream that has not been moved from.
 */
#include "http/grpc_call.h"

#include <algorithm>

#include "http/h2_stream.h"
#include "text/ascii.h"

namespace dovek_http::grpc_call {

namespace {

std::unexpected<Failure> status(uint32_t code) { return std::unexpected(Failure{Failure::Kind::Status, code}); }

// The first match wins, compared without regard to ASCII case. The pointer aims into `fields`, so
// it must not outlive that vector or a change to it.
const std::string* find_field(const std::vector<std::pair<std::string, std::string>>& fields, std::string_view name) {
  for (const auto& [k, v] : fields)
    if (dovek_text::iequals_ascii(k, name)) return &v;
  return nullptr;
}

// The codes set here are local: no server sent them. `timed_out` tells a deadline that passed on
// this side from a status 4 read off the wire, which leaves the flag false. Only a connect failure
// keeps the error's text.
std::unexpected<Failure> transport(const dovek_http::Error& e) {
  switch (e.kind) {
    case dovek_http::ErrorKind::Cancelled:
      return std::unexpected(Failure{Failure::Kind::Cancelled, 1});
    case dovek_http::ErrorKind::Connect:
      return std::unexpected(Failure{Failure::Kind::Connect, 14, false, e.to_string()});
    case dovek_http::ErrorKind::Timeout:
      return std::unexpected(Failure{Failure::Kind::Status, 4, /*timed_out=*/true});
    case dovek_http::ErrorKind::Body:
    case dovek_http::ErrorKind::Decode:
      return status(grpc_status::code::kInternal);
    default:
      return status(14);
  }
}

// Needs at least five bytes in `body`; callers check that first. The casts through uint8_t keep
// bytes of 0x80 and up from being sign-extended into the higher bits. Length bytes 00 00 01 02
// give 258.
uint32_t frame_length(std::string_view body) {
  return (uint32_t{static_cast<uint8_t>(body[1])} << 24) | (uint32_t{static_cast<uint8_t>(body[2])} << 16) |
         (uint32_t{static_cast<uint8_t>(body[3])} << 8) | uint32_t{static_cast<uint8_t>(body[4])};
}

// grpc-message is percent-encoded.
std::string percent_decoded(std::string_view text) {
  auto hex = [](char c) -> int {
    if (c >= '0' && c <= '9') return c - '0';
    if (c >= 'a' && c <= 'f') return c - 'a' + 10;
    if (c >= 'A' && c <= 'F') return c - 'A' + 10;
    return -1;
  };
  std::string out;
  out.reserve(text.size());
  for (size_t i = 0; i < text.size(); ++i) {
    // An escape needs two characters after the percent sign, so "%41" at the very end still
    // decodes to "A", while "%4" or "%zz" is kept as written rather than refused.
    if (text[i] == '%' && i + 2 < text.size()) {
      const int hi = hex(text[i + 1]);
      const int lo = hex(text[i + 2]);
      if (hi >= 0 && lo >= 0) {
        out += static_cast<char>(hi * 16 + lo);
        i += 2;
        continue;
      }
    }
    out += text[i];
  }
  return out;
}

// One or two digits are the only accepted form, which also keeps stoul from throwing: "14" gives
// 14, while "", "-1" and "007" all give 2.
uint32_t code_of(const std::string& text) {
  if (!text.empty() && text.size() <= 2 && std::all_of(text.begin(), text.end(), dovek_text::is_ascii_digit))
    return static_cast<uint32_t>(std::stoul(text));
  return 2;
}

std::string message_of(const std::vector<std::pair<std::string, std::string>>& fields) {
  const std::string* m = find_field(fields, "grpc-message");
  return m ? percent_decoded(*m) : std::string();
}

dovek_http::Request grpc_request(const Call& call) {
  dovek_http::Request request;
  request.method = "POST";
  request.url = call.url;
  request.headers = {{"content-type", "application/grpc"}, {"te", "trailers"}};
  // Caller metadata is appended, not merged: an entry named like one of the two fields above goes
  // out as a second field.
  request.headers.insert(request.headers.end(), call.metadata.begin(), call.metadata.end());
  request.body = framed(call.message);
  request.offer_compression = false;
  return request;
}

}  // namespace

std::string framed(std::string_view message) {
  std::string out;
  auto n = static_cast<uint32_t>(message.size());
  out.reserve(message.size() + 5);
  out += '\0';
  for (int shift = 24; shift >= 0; shift -= 8) out += static_cast<char>(n >> shift);
  out += message;
  return out;
}

// `taken` counts the leading bytes of `buffer` already returned as messages and never exceeds its
// size. Once `failure` is set it stays, and each later read repeats it.
struct Stream::State {
  dovek_http::h2_stream::Exchange exchange;
  size_t max_reply;
  std::string buffer;
  size_t taken = 0;
  bool ended = false;
  std::optional<Failure> failure;
};

Stream::Stream(std::unique_ptr<State> state) : state_(std::move(state)) {}
Stream::Stream(Stream&&) noexcept = default;
Stream& Stream::operator=(Stream&&) noexcept = default;
Stream::~Stream() {
  // A moved-from stream holds no state and has nothing to finish.
  if (state_) state_->exchange.finish();
}

bool Stream::write(std::string_view message) const { return state_->exchange.write(framed(message)); }
void Stream::finish() const { state_->exchange.finish(); }
// Counts the whole buffer, including messages already returned whose bytes have not been dropped
// yet.
size_t Stream::held() const { return state_->buffer.size(); }

std::expected<std::optional<std::string>, Failure> Stream::read() {
  State& s = *state_;
  if (s.failure) return std::unexpected(*s.failure);
  // Records the failure before finishing the exchange, so a later read returns at the check above
  // and does not touch the exchange again.
  auto fail = [&](Failure f) -> std::unexpected<Failure> {
    s.failure = f;
    s.exchange.finish();
    return std::unexpected(std::move(f));
  };
  // A trailers-only answer has no body to wait for.
  if (find_field(s.exchange.headers(), "grpc-status")) s.ended = true;
  for (;;) {
    std::string_view held = std::string_view(s.buffer).substr(s.taken);
    // One chunk may hold several messages or part of one, so buffered bytes are tried before more
    // are fetched. The length is checked as soon as the prefix is in, before the message itself is
    // gathered.
    if (held.size() >= 5) {
      const uint32_t n = frame_length(held);
      if (n > s.max_reply) return fail(Failure{Failure::Kind::Status, grpc_status::code::kOutOfRange});
      if (held[0] != '\0') return fail(Failure{Failure::Kind::Status, grpc_status::code::kInternal});
      if (held.size() - 5 >= n) {
        // Copied out first, since `held` views the buffer that may be cleared below. With two
        // 2-byte messages buffered (14 bytes), the first read moves `taken` to 7 and the second
        // reaches 14 and empties the buffer.
        std::string message(held.substr(5, n));
        s.taken += 5 + n;
        if (s.taken == s.buffer.size()) {
          s.buffer.clear();
          s.taken = 0;
        }
        return message;
      }
    }
    if (s.ended) break;
    auto chunk = s.exchange.next_chunk();
    if (!chunk) return fail(transport(chunk.error()).error());
    if (!*chunk) {
      s.ended = true;
      continue;
    }
    // What was handed out goes before the buffer grows: it keeps the message being read and what
    // came with it, however long the stream lives, and each byte moves at most once.
    if (s.taken > 0) {
      s.buffer.erase(0, s.taken);
      s.taken = 0;
    }
    s.buffer += **chunk;
  }
  // A body that stops inside a message is the client's Internal.
  if (s.taken != s.buffer.size()) return fail(Failure{Failure::Kind::Status, grpc_status::code::kInternal});
  // The status is looked at only once every buffered message has been handed out. A status in the
  // head takes precedence over the trailers, and its message is read from the same set of fields.
  const auto& head = s.exchange.headers();
  const bool head_status = find_field(head, "grpc-status") != nullptr;
  const auto& fields = head_status ? head : s.exchange.trailers();
  const std::string* code_text = find_field(fields, "grpc-status");
  if (!code_text) {
    if (s.exchange.status() != 200) return fail(Failure{Failure::Kind::Status, status_of_http(s.exchange.status())});
    return fail(Failure{Failure::Kind::MissingStatus, 2});
  }
  const uint32_t code = code_of(*code_text);
  if (code != 0) return fail(Failure{Failure::Kind::Status, code, false, message_of(fields)});
  s.exchange.finish();
  // An empty optional is the clean end, given only for status 0; reading again gives it again.
  return std::nullopt;
}

std::expected<Stream, Failure> open_stream(const dovek_http::Client& client, const Call& call, std::stop_token stop) {
  auto exchange = dovek_http::h2_stream::open(client, grpc_request(call), std::move(stop));
  if (!exchange) return transport(exchange.error());
  // A non-200 answer that carries its own grpc-status still opens, and the first read reports that
  // status.
  if (exchange->status() != 200 && !find_field(exchange->headers(), "grpc-status"))
    return status(status_of_http(exchange->status()));
  // Built with plain new because make_unique cannot pass on designated initializers.
  auto state = std::unique_ptr<Stream::State>(new Stream::State{
      .exchange = std::move(*exchange),
      .max_reply = call.max_reply,
      .buffer = {},
      .taken = 0,
      .ended = false,
      .failure = std::nullopt,
  });
  return Stream(std::move(state));
}

std::expected<std::string, Failure> unary(const dovek_http::Client& client, const Call& call, std::stop_token stop) {
  auto response = client.send(grpc_request(call), stop);
  if (!response) return transport(response.error());
  const std::string* head_status = find_field(response->headers(), "grpc-status");
  // An HTTP refusal without a gRPC status of its own (a proxy's error page) is the status its HTTP
  // code stands for, as a stream's is: its body is no gRPC message and is left unread.
  if (!head_status && response->status() != 200) return status(status_of_http(response->status()));
  std::string body;
  // The body is read to its end even after the message is complete, because the trailers with the
  // status come after it.
  if (!head_status) {
    for (;;) {
      auto chunk = response->next_chunk();
      if (!chunk) return transport(chunk.error());
      if (!*chunk) break;
      // With max_reply 10, a prefix announcing 11 is refused at once, and a body past 30 bytes is
      // refused even when its prefix announces 10 or less.
      body += **chunk;
      // A reply larger than allowed is refused as soon as its length prefix shows it.
      if (body.size() >= 5 && (frame_length(body) > call.max_reply || body.size() > 2 * (call.max_reply + 5)))
        return status(grpc_status::code::kOutOfRange);
    }
  }
  const std::string* code_text = head_status ? head_status : find_field(response->trailers(), "grpc-status");
  if (!code_text) return std::unexpected(Failure{Failure::Kind::MissingStatus, 2});
  // Judged before the body: a failed call often has no message, and checking that first would hide
  // the server's code behind Internal.
  const uint32_t code = code_of(*code_text);
  if (code != 0)
    return std::unexpected(Failure{Failure::Kind::Status, code, false,
                                   message_of(head_status ? response->headers() : response->trailers())});
  // A compressed message was never asked for; a missing one is the client's Internal.
  if (body.empty())
    return std::unexpected(
        Failure{Failure::Kind::Status, grpc_status::code::kInternal, false, "Missing response message."});
  if (body.size() < 5 || body[0] != '\0' || body.size() - 5 < frame_length(body))
    return status(grpc_status::code::kInternal);
  // Bytes after the first message are ignored: a prefix of 3 returns bytes 5 to 7, whatever
  // follows.
  return body.substr(5, frame_length(body));
}

// Used when a refusal has no grpc-status. 429 and the three gateway codes share 14, the code a
// failed connect also gets; unlisted codes give 2.
uint32_t status_of_http(uint16_t http) {
  switch (http) {
    case 400:
      return grpc_status::code::kInternal;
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

}  // namespace dovek_http::grpc_call
