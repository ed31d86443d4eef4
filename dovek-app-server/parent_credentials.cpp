#include "dovek-app-server/parent_credentials.h"

#include <cstdio>
#include <cstdlib>

#include "async/race.h"
#include "async/waiters.h"
#include "dovek-auth/error.h"
#include "dovek-protocol/v1/dovek.pb.h"
#include "formats/uuid.h"

namespace dovek_app_server::parent_credentials {

using dovek_runtime::credentials::AccessCredential;
using CredentialResult = std::expected<AccessCredential, dovek_runtime::Error>;

// The one-shot hand-over of one request's result; guarded by the object's mutex.
struct Slot {
  std::optional<CredentialResult> result;
  bool dropped = false;  // closed without a result
  std::shared_ptr<dovek_async::Waiters> waiters = std::make_shared<dovek_async::Waiters>();
};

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

// Owned by one waiting request: when it goes, its slot keeps its place without a waiter, so
// that the parent's late reply is still recognised.
class PendingRequest {
 public:
  PendingRequest(std::shared_ptr<std::mutex> mu, std::shared_ptr<State> state, std::string id)
      : mu_(std::move(mu)), state_(std::move(state)), id_(std::move(id)) {}
  PendingRequest(const PendingRequest&) = delete;
  PendingRequest& operator=(const PendingRequest&) = delete;
  ~PendingRequest() {
    std::shared_ptr<Slot> slot;
    {
      std::lock_guard lock(*mu_);
      auto it = state_->pending.find(id_);
      if (it == state_->pending.end() || !it->second) return;
      slot = std::exchange(it->second, nullptr);
      slot->dropped = true;
    }
    slot->waiters->notify_all();
  }

 private:
  std::shared_ptr<std::mutex> mu_;
  std::shared_ptr<State> state_;
  std::string id_;
};

dovek_async::Async<void> reply_arrived(std::shared_ptr<std::mutex> mu, std::shared_ptr<Slot> slot) {
  auto waiters = slot->waiters;
  auto op = dovek_async::wait_until(std::move(waiters), [mu = std::move(mu), slot = std::move(slot)] {
    std::lock_guard lock(*mu);
    return slot->result.has_value() || slot->dropped;
  });
  co_await std::move(op);
}

dovek_async::Async<void> transport_failed(transport::FailureSignal failure) { (void)co_await failure.wait(); }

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
  auto slot = std::make_shared<Slot>();
  {
    std::lock_guard lock(*mu_);
    if (state_->closed) co_return std::unexpected(provider_failure("connection closed"));
    if (state_->pending.size() >= kMaxPending) co_return std::unexpected(provider_failure("request queue exhausted"));
    state_->pending.insert_or_assign(id, slot);
  }
  PendingRequest guard(mu_, state_, id);

  dovek_protocol::v1::ServerFrame frame;
  auto& request = frame.set_credential_request();
  request.id = id;
  request.auth_epoch = auth_epoch_;
  request.stale_token = std::move(stale);
  if (!outbound_.send(frame)) co_return std::unexpected(provider_failure("transport failed"));

  // The operations are made before they are awaited: GCC 12 destroys temporaries inside a
  // co_await expression twice.
  auto replied = reply_arrived(mu_, slot);
  auto timed_out = dovek_async::sleep_for(timeout_);
  auto failed = transport_failed(outbound_.failure().watcher());
  auto race = dovek_async::first_of(std::move(replied), std::move(timed_out), std::move(failed));
  size_t first = co_await std::move(race);
  if (first == 1) co_return std::unexpected(provider_failure("request timed out"));
  if (first == 2) co_return std::unexpected(provider_failure("transport failed"));
  std::lock_guard lock(*mu_);
  if (!slot->result) co_return std::unexpected(provider_failure("connection closed"));
  co_return std::move(*slot->result);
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
  std::shared_ptr<Slot> slot;
  {
    std::lock_guard lock(*mu_);
    auto it = state_->pending.find(reply.id);
    if (it == state_->pending.end()) return std::unexpected(provider_failure("unknown response ID"));
    slot = std::move(it->second);
    state_->pending.erase(it);
    if (!slot) return {};
    slot->result = reply_result(reply, auth_epoch_, *state_);
  }
  slot->waiters->notify_all();
  return {};
}

void ParentCredentials::close() const {
  std::unordered_map<std::string, std::shared_ptr<Slot>> dropped;
  {
    std::lock_guard lock(*mu_);
    state_->closed = true;
    dropped.swap(state_->pending);
    for (auto& [id, slot] : dropped)
      if (slot) slot->dropped = true;
  }
  for (auto& [id, slot] : dropped)
    if (slot) slot->waiters->notify_all();
}

}  // namespace dovek_app_server::parent_credentials
