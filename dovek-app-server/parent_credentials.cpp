#include "dovek-app-server/parent_credentials.h"

#include <cstdio>
#include <cstdlib>

#include "async/awaitable.h"
#include "async/readiness.h"
#include "dovek-auth/error.h"
#include "dovek-protocol/v1/dovek.pb.h"
#include "formats/uuid.h"

namespace dovek_app_server::parent_credentials {

using dovek_runtime::credentials::AccessCredential;

namespace {

dovek_runtime::Error provider_failure(const char* text) { return dovek_runtime::Error::credential_provider(text); }

std::string new_request_id() {
  auto id = dovek_formats::Uuid::v4();
  if (!id) {
    std::fprintf(stderr, "%s\n", id.error().message.c_str());
    std::abort();
  }
  return "credential:" + id->to_string();
}

// Owned by one waiting request: when it goes, its entry keeps its place without a sender, so
// that the parent's late reply is still recognised.
class PendingRequest {
 public:
  PendingRequest(std::shared_ptr<std::mutex> mu, std::shared_ptr<State> state, std::string id)
      : mu_(std::move(mu)), state_(std::move(state)), id_(std::move(id)) {}
  PendingRequest(const PendingRequest&) = delete;
  PendingRequest& operator=(const PendingRequest&) = delete;
  ~PendingRequest() {
    dovek_async::ReplySender<CredentialResult> dropped;  // goes outside the lock
    std::lock_guard lock(*mu_);
    auto it = state_->pending.find(id_);
    if (it != state_->pending.end()) dropped = std::move(it->second);
  }

 private:
  std::shared_ptr<std::mutex> mu_;
  std::shared_ptr<State> state_;
  std::string id_;
};

// What a reply gives its caller.
CredentialResult reply_result(const dovek_protocol::v1::CredentialReply& reply, uint64_t auth_epoch, State& state) {
  if (reply.error()) return std::unexpected(provider_failure("parent rejected credential request"));
  const auto* credential = reply.credential();
  if (!credential) return std::unexpected(provider_failure("invalid credential reply"));
  if (credential->auth_epoch != auth_epoch) return std::unexpected(provider_failure("auth epoch changed"));
  auto made = AccessCredential::create(credential->access_token, credential->account_id);
  if (!made) return made;
  if (state.account && *state.account != credential->account_id)
    return std::unexpected(dovek_runtime::Error::auth(dovek_auth::error::AuthError::account_changed()));
  state.account = credential->account_id;
  return made;
}

}  // namespace

ParentCredentials::ParentCredentials(transport::Outbound outbound, uint64_t auth_epoch,
                                     std::chrono::steady_clock::duration timeout)
    : auth_epoch_(auth_epoch), outbound_(std::move(outbound)), timeout_(timeout) {}

dovek_async::Async<CredentialResult> ParentCredentials::credential(std::optional<std::string> stale) const {
  std::string id = new_request_id();
  auto channel = dovek_async::reply_channel<CredentialResult>();
  dovek_async::ReplyReceiver<CredentialResult> reply = std::move(channel.second);
  {
    std::lock_guard lock(*mu_);
    if (state_->closed) co_return std::unexpected(provider_failure("connection closed"));
    if (state_->pending.size() >= kMaxPending) co_return std::unexpected(provider_failure("request queue exhausted"));
    state_->pending.insert_or_assign(id, std::move(channel.first));
  }
  PendingRequest guard(mu_, state_, id);

  dovek_protocol::v1::ServerFrame frame;
  auto& request = frame.set_credential_request();
  request.id = id;
  request.auth_epoch = auth_epoch_;
  request.stale_token = std::move(stale);
  if (!outbound_.send(frame)) co_return std::unexpected(provider_failure("transport failed"));

  // The operation is made before it is awaited: GCC 12 destroys temporaries inside a co_await
  // expression twice.
  const transport::FailureSignal failure = outbound_.failure().watcher();
  auto waiting =
      dovek_async::first_ready({reply.readiness(), failure.readiness()}, std::chrono::steady_clock::now() + timeout_);
  const size_t first = co_await std::move(waiting);
  if (first == 1) co_return std::unexpected(provider_failure("transport failed"));
  if (first == 2) co_return std::unexpected(provider_failure("request timed out"));
  auto replied = reply.try_receive();
  if (!replied) co_return std::unexpected(provider_failure("connection closed"));
  co_return std::move(*replied);
}

dovek_async::Async<std::expected<void, dovek_runtime::Error>> ParentCredentials::drain() const {
  co_return std::expected<void, dovek_runtime::Error>{};
}

std::optional<std::string> ParentCredentials::signed_in_account() const {
  std::lock_guard lock(*mu_);
  if (state_->closed) return std::nullopt;
  return state_->account;
}

std::expected<void, dovek_runtime::Error> ParentCredentials::respond(
    const dovek_protocol::v1::CredentialReply& reply) const {
  dovek_async::ReplySender<CredentialResult> waiting;
  std::optional<CredentialResult> result;
  {
    std::lock_guard lock(*mu_);
    auto it = state_->pending.find(reply.id);
    if (it == state_->pending.end()) return std::unexpected(provider_failure("unknown response ID"));
    waiting = std::move(it->second);
    state_->pending.erase(it);
    if (!waiting) return {};
    result = reply_result(reply, auth_epoch_, *state_);
  }
  waiting.send(std::move(*result));
  return {};
}

void ParentCredentials::close() const {
  // The senders go unanswered outside the lock: their callers see the connection closed.
  std::unordered_map<std::string, dovek_async::ReplySender<CredentialResult>> dropped;
  std::lock_guard lock(*mu_);
  state_->closed = true;
  dropped.swap(state_->pending);
}

}  // namespace dovek_app_server::parent_credentials
