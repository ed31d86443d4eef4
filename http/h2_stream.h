#pragma once

// One HTTP/2 request on a connection of its own whose body goes on while the response is read:
// a streaming call. Its frames are ours (nghttp2 on the client's connection), so a response head
// that comes in one read with the stream's end and reset is kept, as libcurl's duplex transfer
// did not. The reader drives the connection: one thread reads, any thread writes; a writer held
// up by the peer's window drives it meanwhile when no read does.

#include <cstdint>
#include <expected>
#include <memory>
#include <optional>
#include <stop_token>
#include <string>
#include <string_view>
#include <utility>
#include <vector>

#include "http/client.h"

namespace dovek_http::h2_stream {

using Fields = std::vector<std::pair<std::string, std::string>>;

class Exchange {
 public:
  struct State;
  explicit Exchange(std::shared_ptr<State> state);
  Exchange(Exchange&&) noexcept;
  Exchange& operator=(Exchange&&) noexcept;
  // Resets the stream when the exchange has not ended.
  ~Exchange();

  uint16_t status() const;
  const Fields& headers() const;
  // Complete once the body has ended.
  const Fields& trailers() const;

  // Queues bytes of the request body; false once the exchange has ended or the body finished.
  // While a megabyte of what was written still waits for the peer's window, it first waits until
  // some of it is sent (by the reader, or by this call while no read is under way), the exchange
  // ends or its stop token fires.
  bool write(std::string_view bytes) const;
  // The request body ends after what is queued.
  void finish() const;
  // The next piece of the response body; nullopt at its end. Blocks the calling thread, which
  // meanwhile sends what was written.
  [[nodiscard]] std::expected<std::optional<std::string>, Error> next_chunk();

 private:
  std::shared_ptr<State> state_;
};

// Connects with the client's settings (HTTP/2 from the first byte on plain http, ALPN h2 with
// TLS), sends the request's head and `request.body` as the start of its body, and waits for the
// response head. A POST.
[[nodiscard]] std::expected<Exchange, Error> open(const Client& client, Request&& request, std::stop_token stop = {});

}  // namespace dovek_http::h2_stream
