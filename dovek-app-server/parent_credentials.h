#pragma once

// Credentials borrowed from a parent process: a server started by a parent has no sign-in of its
// own, so every access token is asked of the parent over the parent's connection and must come
// back under the auth epoch the parent gave at start.

#include <atomic>
#include <chrono>
#include <cstdint>
#include <expected>
#include <memory>
#include <optional>
#include <string>
#include <unordered_map>

#include "async/loop.h"
#include "async/reply.h"
#include "dovek-app-server/transport.h"
#include "dovek-runtime/credentials.h"

namespace dovek_protocol::v1 {
struct CredentialReply;
}

namespace dovek_app_server::parent_credentials {

inline constexpr size_t kMaxPending = 16;
inline constexpr std::chrono::seconds kRequestTimeout{45};

using CredentialResult = std::expected<dovek_runtime::credentials::AccessCredential, dovek_runtime::Error>;

// The requests waiting for the parent, on the credentials' loop.
struct State {
  std::optional<std::string> account;  // of the first credential delivered, kept for good
  // By request id; an empty sender once the caller gave up, so that the late reply is still known.
  std::unordered_map<std::string, dovek_async::ReplySender<CredentialResult>> pending;
  bool closed = false;
};

// The requests live on one loop, the parent link's: asking, a caller giving up, a reply and the
// close are messages there, in the order they come. Made off every loop, it runs them in place,
// for a caller that does one thing at a time.
class ParentCredentials final : public dovek_runtime::credentials::CredentialProvider {
 public:
  ParentCredentials(transport::Outbound outbound, uint64_t auth_epoch, std::optional<dovek_async::Loop> loop,
                    std::chrono::steady_clock::duration timeout = kRequestTimeout);

  [[nodiscard]] dovek_async::Async<CredentialResult> credential(std::optional<std::string> stale) const override;
  [[nodiscard]] dovek_async::Async<std::expected<void, dovek_runtime::Error>> drain() const override;
  std::optional<std::string> signed_in_account() const override;

  // Hands a reply of the parent to the request waiting for it. An error only when the reply
  // matches no request; what the reply itself refuses goes to the waiting caller.
  [[nodiscard]] dovek_async::Async<std::expected<void, dovek_runtime::Error>> respond(
      dovek_protocol::v1::CredentialReply reply) const;
  // Fails every waiting request and every later one with "connection closed"; the account is
  // gone at once.
  void close() const;

  uint64_t auth_epoch() const { return auth_epoch_; }

 private:
  uint64_t auth_epoch_;
  transport::Outbound outbound_;
  std::optional<dovek_async::Loop> loop_;
  std::shared_ptr<State> state_ = std::make_shared<State>();
  // What signed_in_account reads from any thread: the account once delivered, none once closed.
  std::shared_ptr<std::atomic<std::shared_ptr<const std::string>>> account_ =
      std::make_shared<std::atomic<std::shared_ptr<const std::string>>>();
  std::shared_ptr<std::atomic<bool>> closed_ = std::make_shared<std::atomic<bool>>(false);
  std::chrono::steady_clock::duration timeout_;
};

}  // namespace dovek_app_server::parent_credentials
