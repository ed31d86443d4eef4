#pragma once

// The search service's client: one unary RunWeb call over gRPC (HTTP/2) per web_run call, on a
// channel that is made on first use and then shared by every call of the backend.

#include <cstdint>
#include <expected>
#include <memory>
#include <string>
#include <string_view>

#include "async/fwd.h"
#include "dovek-tools/service/search_api.h"
#include "dovek-tools/service/search_api/web_run.h"
#include "execution-contracts/cancel.h"

namespace dovek_tools::search_api {

// The bearer token of the signed-in account for the search service.
class SearchCredentialProvider {
 public:
  virtual ~SearchCredentialProvider() = default;
  // Waits for the token; fails with a message, or as cancelled when `cancel` ended the wait.
  [[nodiscard]] virtual dovek_async::Async<std::expected<std::string, SearchCredentialError>> primary_token(
      dovek_execution_contracts::cancel::CancelToken cancel) const = 0;
};

namespace grpc {

inline constexpr std::string_view kRunWebPath = "/velmora.search.v1.SearchService/RunWeb";
// A reply message above this is refused as the gRPC client refuses it (OutOfRange).
inline constexpr size_t kMaxReplyMessage = 2097152;
// The evidence text a reply may carry.
inline constexpr size_t kMaxOutputBytes = 24576;

// The endpoint without its trailing slashes.
std::string trim_endpoint(std::string_view endpoint);
// The RunWebRequest of one call, encoded.
std::string encode_run_web_request(const SearchRequest& request);

// The search service at `endpoint`: "unix:" and a socket path (a leading "//" dropped), an https
// URL (TLS with certificate checks), or an http URL on a loopback address (HTTP/2 without TLS).
// Any other endpoint fails each call as invalid before its token is asked for.
std::shared_ptr<const SearchService> service(std::string endpoint,
                                             std::shared_ptr<const SearchCredentialProvider> credentials);

}  // namespace grpc
}  // namespace dovek_tools::search_api
