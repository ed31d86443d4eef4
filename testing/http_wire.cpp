/*
 * Turns received bytes into requests, and responses into bytes, with Beast's parser and serializer
 * and without touching a socket. RequestReader::feed pushes the caller's buffer through one of two
 * parsers, one that stores bodies and one that only counts them. take() moves the finished message
 * out and drops the parser, so the next feed starts with a new one. A response goes out either
 * whole from response(), or as chunked_head(), a chunk() for each part and then last_chunk().
 */
#include "testing/http_wire.h"

#include <boost/asio/buffer.hpp>
#include <boost/beast/core/buffers_to_string.hpp>
#include <boost/beast/http/chunk_encode.hpp>
#include <boost/beast/http/empty_body.hpp>
#include <boost/beast/http/parser.hpp>
#include <boost/beast/http/serializer.hpp>
#include <boost/beast/http/string_body.hpp>

#include <optional>
#include <utility>

namespace dovek_testing::http_wire {

namespace asio = boost::asio;
namespace beast = boost::beast;
namespace http = boost::beast::http;

// A body that is counted and dropped as it arrives, for servers that keep no bodies.
struct CountedBody {
  using value_type = size_t;
  // Beast's parser calls init before the body, put for each piece that arrives and finish at the
  // end. The message's body() is then just the number of bytes.
  class reader {
   public:
    template <bool isRequest, class Fields>
    reader(http::header<isRequest, Fields>&, value_type& size) : size_(size) {}
    void init(const boost::optional<std::uint64_t>&, beast::error_code& ec) {
      size_ = 0;
      ec = {};
    }
    template <class ConstBufferSequence>
    size_t put(const ConstBufferSequence& buffers, beast::error_code& ec) {
      const size_t n = asio::buffer_size(buffers);
      size_ += n;
      ec = {};
      // Reporting every byte as used lets the parser move on; a smaller number would leave the
      // rest in its input.
      return n;
    }
    void finish(beast::error_code& ec) { ec = {}; }

   private:
    value_type& size_;
  };
};

// A body over the limit makes the parser's put fail, which feed reports as `failed`.
template <class Body>
void configure(http::request_parser<Body>& p) {
  // Eager parsing goes on into the body in the same call instead of stopping at the end of the
  // head.
  p.eager(true);
  // A long conversation's chat request passes the parser's default 1 MB; the fake takes what a
  // real gateway takes.
  p.body_limit(64 * 1024 * 1024);
}

template <class Body>
ParsedRequest head_of(http::request<Body>& in) {
  ParsedRequest out;
  out.request.method = std::string(in.method_string());
  out.request.target = std::string(in.target());
  // "/v1/echo?x=1" gives "/v1/echo". Without a '?' find returns npos and substr keeps the whole
  // target.
  out.request.path = out.request.target.substr(0, out.request.target.find('?'));
  for (const auto& f : in) out.request.headers.emplace_back(std::string(f.name_string()), std::string(f.value()));
  out.version = in.version();
  out.keep_alive = in.keep_alive();
  return out;
}

struct RequestReader::Impl {
  explicit Impl(bool keep) : keep_bodies(keep) {}
  bool keep_bodies;
  std::optional<http::request_parser<http::string_body>> parser;
  std::optional<http::request_parser<CountedBody>> counter;

  // Calls `f` with the parser in use, made on first need because a Beast parser reads a single
  // message. `f` must compile for both parser types and return the same type for both.
  template <class F>
  auto with_current(F&& f) {
    if (keep_bodies) {
      if (!parser) configure(parser.emplace());
      return f(*parser);
    }
    if (!counter) configure(counter.emplace());
    return f(*counter);
  }
};

RequestReader::RequestReader(bool keep_bodies) : impl_(std::make_unique<Impl>(keep_bodies)) {}
// Defined here because unique_ptr can delete Impl only where the type is complete.
RequestReader::~RequestReader() = default;

RequestReader::Status RequestReader::feed(std::string& buffered) {
  return impl_->with_current([&](auto& p) {
    while (!p.is_done()) {
      if (buffered.empty()) return Status::need_more;
      beast::error_code ec;
      const size_t used = p.put(asio::buffer(buffered), ec);
      // Erased before the error is looked at, since put can use bytes and still ask for more.
      // Bytes past the end of a finished request stay in `buffered` for the next one.
      buffered.erase(0, used);
      if (ec == http::error::need_more) {
        // Nothing used means that the front holds an incomplete piece, which stays there until the
        // caller has appended more. If something was used, the rest is tried again.
        if (used == 0) return Status::need_more;
        continue;
      }
      if (ec) return Status::failed;
    }
    return Status::done;
  });
}

// Call only after feed returned `done`: it relies on the parser that feed made.
ParsedRequest RequestReader::take() {
  if (impl_->keep_bodies) {
    http::request<http::string_body> in = impl_->parser->release();
    impl_->parser.reset();
    ParsedRequest out = head_of(in);
    out.request.body = std::move(in.body());
    out.request.body_size = out.request.body.size();
    return out;
  }
  http::request<CountedBody> in = impl_->counter->release();
  impl_->counter.reset();
  ParsedRequest out = head_of(in);
  out.request.body_size = in.body();
  return out;
}

namespace {

// Every byte a serializer gives, up to the end of the head or of the whole message.
template <class Serializer>
std::string serialized(Serializer& sr, bool head_only) {
  std::string bytes;
  beast::error_code ec;
  while (!(head_only ? sr.is_header_done() : sr.is_done())) {
    sr.next(ec, [&](beast::error_code&, const auto& buffers) {
      bytes += beast::buffers_to_string(buffers);
      // Without consume, next would offer the same bytes again and the loop would not end.
      sr.consume(asio::buffer_size(buffers));
    });
    if (ec) break;
  }
  return bytes;
}

}  // namespace

std::string response(const HttpResponse& out, unsigned version, bool keep_alive) {
  http::response<http::string_body> res{static_cast<http::status>(out.status), version};
  // insert keeps repeated names as separate headers, where set would replace the earlier one.
  for (const auto& [k, v] : out.headers) res.insert(k, v);
  res.body() = out.body;
  res.keep_alive(keep_alive);
  // Derives Content-Length from the body, so it must come after the body is set.
  res.prepare_payload();
  http::response_serializer<http::string_body> sr{res};
  return serialized(sr, /*head_only=*/false);
}

std::string chunked_head(const HttpResponse& out, unsigned version, bool keep_alive) {
  http::response<http::empty_body> res{static_cast<http::status>(out.status), version};
  for (const auto& [k, v] : out.headers) res.insert(k, v);
  res.keep_alive(keep_alive);
  res.chunked(true);
  http::response_serializer<http::empty_body> sr{res};
  // Makes the serializer give the head apart from the body, so that stopping after the head leaves
  // no body bytes in the result.
  sr.split(true);
  return serialized(sr, /*head_only=*/true);
}

// "data: 1\n\n" is 9 bytes and becomes "9\r\n", the data and "\r\n". A size of 0 marks the end of
// a body, which is why empty data must not come here.
std::string chunk(std::string_view data) {
  return beast::buffers_to_string(http::make_chunk(asio::const_buffer(data.data(), data.size())));
}

std::string last_chunk() { return beast::buffers_to_string(http::make_chunk_last()); }

}  // namespace dovek_testing::http_wire
