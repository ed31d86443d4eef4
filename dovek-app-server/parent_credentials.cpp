/*
 * Asks the parent for access tokens over the link and matches each reply to the caller that waits
 * for it. credential() registers a sender under a fresh id in the shared State, sends the request
 * frame, then waits for the reply, a transport failure or the timeout. respond() looks the id up,
 * judges the reply and passes the result through that sender. State is touched only by functions
 * run through post_to and call_on, which is why it has no lock, while signed_in_account() reads
 * two atomics instead. An entry leaves the map only through a reply with its id or through
 * close().
 */
#include "dovek-app-server/parent_credentials.h"

#include <cstdio>
#include <cstdlib>
#include <type_traits>
#include <utility>

#include "async/awaitable.h"
#include "async/readiness.h"
#include "dovek-auth/error.h"
#include "dovek-protocol/v1/dovek.pb.h"
#include "formats/uuid.h"

namespace dovek_app_server::parent_credentials {

using dovek_runtime::credentials::AccessCredential;

namespace {

dovek_runtime::Error provider_failure(const char* text) { return dovek_runtime::Error::credential_provider(text); }

// The id is the key in `pending`, where a repeated one would replace the sender of another waiting
// request. When no UUID can be made, the process aborts.
std::string new_request_id() {
  auto id = dovek_formats::Uuid::v4();
  if (!id) {
    std::fprintf(stderr, "%s\n", id.error().message.c_str());
    std::abort();
  }
  return "credential:" + id->to_string();
}

// Runs `fn(state)` on `loop`, in place without one; fire and forget.
template <class F>
void post_to(const std::optional<dovek_async::Loop>& loop, std::shared_ptr<State> state, F fn) {
  // Already on the loop, the function has run by the time this returns; from elsewhere it is
  // queued behind what was posted before.
  if (!loop || loop->running_here()) {
    fn(*state);
    return;
  }
  dovek_async::post(*loop, [state = std::move(state), fn = std::move(fn)]() mutable { fn(*state); });
}

// A plain coroutine (no capturing lambda): its frame owns `fn`.
template <class T, class F>
dovek_async::Async<T> in_place(F fn) {
  co_return fn();
}

// Runs `fn(state)` on `loop` (in place without one) and gives its result.
template <class F>
auto call_on(const std::optional<dovek_async::Loop>& loop, std::shared_ptr<State> state, F fn) {
  using T = std::invoke_result_t<F&, State&>;
  // The closure holds its own share of the state, so it stays valid when the credentials object
  // goes before the loop gets to it.
  auto run = [state = std::move(state), fn = std::move(fn)]() mutable { return fn(*state); };
  if (!loop) return in_place<T>(std::move(run));
  return dovek_async::call(*loop, std::move(run));
}

// Owned by one waiting request: when it goes, its entry keeps its place without a sender, so
// that the parent's late reply is still recognised.
class PendingRequest {
 public:
  PendingRequest(std::optional<dovek_async::Loop> loop, std::shared_ptr<State> state, std::string id)
      : loop_(std::move(loop)), state_(std::move(state)), id_(std::move(id)) {}
  PendingRequest(const PendingRequest&) = delete;
  PendingRequest& operator=(const PendingRequest&) = delete;
  ~PendingRequest() {
    // The entry may be gone already, after a reply or a close, so a missing id is no error here.
    post_to(loop_, state_, [id = std::move(id_)](State& s) {
      if (auto it = s.pending.find(id); it != s.pending.end()) it->second.drop();
    });
  }

 private:
  std::optional<dovek_async::Loop> loop_;
  std::shared_ptr<State> state_;
  std::string id_;
};

// What a reply gives its caller.
CredentialResult reply_result(const dovek_protocol::v1::CredentialReply& reply, uint64_t auth_epoch, State& state) {
  if (reply.error()) return std::unexpected(provider_failure("parent rejected credential request"));
  const auto* credential = reply.credential();
  if (!credential) return std::unexpected(provider_failure("invalid credential reply"));
  if (credential->auth_epoch != auth_epoch) return std::unexpected(provider_failure("auth epoch changed"));
  // An unusable token or account id ends here, before the account is fixed, so a bad first reply
  // does not tie the session to it.
  auto made = AccessCredential::create(credential->access_token, credential->account_id);
  if (!made) return made;
  // With "a" kept from an earlier reply, a credential for "b" fails here and "a" stays.
  if (state.account && *state.account != credential->account_id)
    return std::unexpected(dovek_runtime::Error::auth(dovek_auth::error::AuthError::account_changed()));
  state.account = credential->account_id;
  return made;
}

}  // namespace

ParentCredentials::ParentCredentials(transport::Outbound outbound, uint64_t auth_epoch,
                                     std::optional<dovek_async::Loop> loop, std::chrono::steady_clock::duration timeout)
    : auth_epoch_(auth_epoch), outbound_(std::move(outbound)), loop_(loop), timeout_(timeout) {}

dovek_async::Async<CredentialResult> ParentCredentials::credential(std::optional<std::string> stale) const {
  std::string id = new_request_id();
  auto channel = dovek_async::reply_channel<CredentialResult>();
  dovek_async::ReplyReceiver<CredentialResult> reply = std::move(channel.second);
  // Registering comes before sending: a fast reply would otherwise find no entry and be refused as
  // unknown.
  auto registering =
      call_on(loop_, state_, [id, sender = std::move(channel.first)](State& s) mutable -> std::optional<const char*> {
        if (s.closed) return "connection closed";
        // Entries of callers that gave up count too, so 16 timed-out requests refuse the next one
        // until a late reply frees a place.
        if (s.pending.size() >= kMaxPending) return "request queue exhausted";
        s.pending.insert_or_assign(id, std::move(sender));
        return std::nullopt;
      });
  if (auto refused = co_await std::move(registering)) co_return std::unexpected(provider_failure(*refused));
  // Made only once the entry exists. Each exit below drops the sender; after an answered request
  // there is no entry left to drop.
  PendingRequest guard(loop_, state_, id);

  dovek_protocol::v1::ServerFrame frame;
  auto& request = frame.set_credential_request();
  request.id = id;
  request.auth_epoch = auth_epoch_;
  request.stale_token = std::move(stale);
  if (!outbound_.send(frame)) co_return std::unexpected(provider_failure("transport failed"));

  // The operation is made before it is awaited: GCC 12 destroys temporaries inside a co_await
  // expression twice.
  const transport::FailureSignal failure = outbound_.failure().watcher();
  // The result is the position of what came first: 0 the reply, 1 the transport failure, and 2,
  // one past the list, the deadline.
  auto waiting =
      dovek_async::first_ready({reply.readiness(), failure.readiness()}, std::chrono::steady_clock::now() + timeout_);
  const size_t first = co_await std::move(waiting);
  if (first == 1) co_return std::unexpected(provider_failure("transport failed"));
  if (first == 2) co_return std::unexpected(provider_failure("request timed out"));
  // Ready without a value means that the sender went away unanswered, as when close() clears the
  // map.
  auto replied = reply.try_receive();
  if (!replied) co_return std::unexpected(provider_failure("connection closed"));
  co_return std::move(*replied);
}

dovek_async::Async<std::expected<void, dovek_runtime::Error>> ParentCredentials::drain() const {
  co_return std::expected<void, dovek_runtime::Error>{};
}

std::optional<std::string> ParentCredentials::signed_in_account() const {
  // Checked first because `account_` keeps its text after the close.
  if (closed_->load()) return std::nullopt;
  auto account = account_->load();
  if (!account) return std::nullopt;
  return *account;
}

dovek_async::Async<std::expected<void, dovek_runtime::Error>> ParentCredentials::respond(
    dovek_protocol::v1::CredentialReply reply) const {
  using Handed = std::expected<void, dovek_runtime::Error>;
  auto handing =
      call_on(loop_, state_, [reply = std::move(reply), epoch = auth_epoch_, account = account_](State& s) -> Handed {
        auto it = s.pending.find(reply.id);
        if (it == s.pending.end()) return std::unexpected(provider_failure("unknown response ID"));
        // The entry is taken out before the reply is judged, so a refused reply uses up its
        // request as well and a repeat of it is unknown.
        auto waiting = std::move(it->second);
        s.pending.erase(it);
        // The caller gave up: the reply counts as handled, but its content is not looked at and
        // its account is not kept.
        if (!waiting) return {};
        auto result = reply_result(reply, epoch, s);
        // Published before the result is sent, so a caller that wakes with its credential already
        // finds the account in signed_in_account().
        if (s.account && !account->load()) account->store(std::make_shared<const std::string>(*s.account));
        waiting.send(std::move(result));
        return {};
      });
  co_return co_await std::move(handing);
}

void ParentCredentials::close() const {
  // Set outside the loop, so signed_in_account() gives none even while the rest still waits its
  // turn there.
  closed_->store(true);
  // The senders go unanswered: their callers see the connection closed.
  post_to(loop_, state_, [](State& s) {
    // A request that registers after this is refused before it sends a frame.
    s.closed = true;
    s.pending.clear();
  });
}

}  // namespace dovek_app_server::parent_credentials
