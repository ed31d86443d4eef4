/*
 * Backs the runtime's tests with a scripted credential source, tools that approve and echo what
 * they are asked, and helpers that put coroutines on a Runtime from plain test code. The
 * credential source keeps its queued answers and its log of requests under one mutex, because
 * coroutines ask on runtime threads while the test thread queues, reads and waits. Results come
 * back to the test thread through a std::future, or by blocking until the task has ended.
 */
#include "dovek-runtime/runtime_testing.h"

#include "async/race.h"
#include "async/runtime.h"
#include "async/task.h"
#include "dovek-auth/oauth.h"
#include "dovek-auth/refresh.h"
#include "dovek-runtime/plugins/activation.h"

namespace dovek_runtime::test_support {

using credentials::AccessCredential;
using dovek_async::Async;

// The answer is settled under the lock before the coroutine can suspend, so concurrent callers
// take queued answers in the order in which they were logged.
Async<std::expected<AccessCredential, Error>> ScriptedCredentials::credential(std::optional<std::string> stale) const {
  std::optional<std::expected<AccessCredential, Error>> answer;
  {
    std::lock_guard lock(mu_);
    // Logged before the answer is chosen, so a generated token counts its own request: with
    // nothing queued the first call gets "tok-1", and after two queued answers the third call gets
    // "tok-3".
    requests_.push_back(stale);
    if (!script_.empty()) {
      answer = std::move(script_.front());
      script_.pop_front();
    } else {
      answer = AccessCredential::create("tok-" + std::to_string(requests_.size()), account_);
    }
  }
  // Signalled ahead of the hang below, so that wait_for_requests also returns for a request whose
  // answer is held back.
  asked_.notify_all();
  if (hang) {
    std::function<bool()> never = [] { return false; };
    // The condition stays false and the Waiters object belongs to this call alone, so nothing here
    // ends the wait; a caller gets out by racing it against something else, such as a
    // cancellation.
    auto op = dovek_async::wait_until(std::make_shared<dovek_async::Waiters>(), std::move(never));
    co_await std::move(op);
  }
  co_return std::move(*answer);
}

Async<std::expected<void, Error>> ScriptedCredentials::drain() const { co_return std::expected<void, Error>(); }

void ScriptedCredentials::push(std::string token, std::string account) {
  std::lock_guard lock(mu_);
  // Whatever create returns for this pair is queued as it is and handed out once.
  script_.push_back(AccessCredential::create(std::move(token), std::move(account)));
}

void ScriptedCredentials::set_account(std::string account) {
  std::lock_guard lock(mu_);
  // Changes only the answers generated from now on; those already queued keep the account they
  // were pushed with.
  account_ = std::move(account);
}

std::vector<std::optional<std::string>> ScriptedCredentials::requests() const {
  std::lock_guard lock(mu_);
  return requests_;
}

void ScriptedCredentials::wait_for_requests(size_t n) const {
  std::unique_lock lock(mu_);
  // Counts requests since construction, so it returns at once if n have already been made. There
  // is no timeout: a request that does not come blocks the test.
  asked_.wait(lock, [&] { return requests_.size() >= n; });
}

Async<dovek_execution_contracts::outcome::ApprovalDecision> EchoTools::approve(
    std::string_view, std::string_view, const dovek_formats::json::Value&,
    dovek_execution_contracts::cancel::CancelToken) const {
  co_return dovek_execution_contracts::outcome::ApprovalDecision::Approve;
}

Async<dovek_execution_contracts::outcome::ToolOutcome> EchoTools::dispatch(
    std::string_view, std::string_view name, dovek_formats::json::Value, dovek_execution_contracts::cancel::CancelToken,
    dovek_execution_contracts::progress::ToolChunkTx) const {
  co_return dovek_execution_contracts::outcome::ToolOutcome::ok("ran " + std::string(name));
}

namespace {

template <class T>
Async<void> fulfil(Async<T> op, std::shared_ptr<std::promise<T>> promise) {
  promise->set_value(co_await std::move(op));
}

template <class T>
std::future<T> start(dovek_async::Runtime& rt, Async<T> op) {
  auto promise = std::make_shared<std::promise<T>>();
  // Taken before the promise is moved into the coroutine, which leaves the local pointer empty.
  auto future = promise->get_future();
  dovek_async::detach(rt.executor(), fulfil(std::move(op), std::move(promise)));
  return future;
}

}  // namespace

std::future<std::expected<turn::TurnEnd, Error>> start_on(dovek_async::Runtime& rt,
                                                          Async<std::expected<turn::TurnEnd, Error>> op) {
  return start(rt, std::move(op));
}

std::future<std::expected<void, Error>> start_on(dovek_async::Runtime& rt, Async<std::expected<void, Error>> op) {
  return start(rt, std::move(op));
}

std::future<std::expected<turn::TurnEnd, Error>> start_turn(dovek_async::Runtime& rt, turn::TurnInputs inputs) {
  return start(rt, turn::run_turn(std::move(inputs)));
}

std::expected<dovek_auth::refresh::AuthRefresher, dovek_auth::error::AuthError> create_refresher(
    dovek_async::Runtime& rt, dovek_auth::oauth::OAuthConfig config,
    std::shared_ptr<dovek_auth::storage::TokenStorage> storage) {
  return dovek_auth::refresh::AuthRefresher::create(std::move(config), std::move(storage), rt.blocking_executor());
}

void start_title(dovek_async::Runtime& rt, session_title::PendingTitle pending) {
  std::move(pending).start(rt.executor(), rt.blocking_executor());
}

void start_title_and_wait(dovek_async::Runtime& rt, session_title::PendingTitle pending,
                          session_title::SessionTitle& title) {
  std::move(pending).start(rt.executor(), rt.blocking_executor());
  // start stores the running task in the title before returning, so wait finds it. Had start
  // declined, because the title was already started or its owner is gone, wait would join the
  // earlier task or return at once if there is none. The title must be the one that pending was
  // prepared from.
  dovek_async::block_on(rt.executor(), title.wait());
}

bool cache_installed_plugins(dovek_async::Runtime& rt, const std::string& endpoint, const std::string& account) {
  // Blocks the calling thread until discovery ends. The credentials have nothing queued, so they
  // generate tokens for the same account that is being discovered.
  auto found = dovek_async::spawn(rt.executor(),
                                  plugins::activation::installed_plugins(
                                      {.endpoint = endpoint, .organization = std::nullopt, .require_sign_in = true},
                                      account, std::make_shared<ScriptedCredentials>(account),
                                      plugins::activation_cache::activations(), rt.blocking_executor()))
                   .wait();
  return found.has_value();
}

}  // namespace dovek_runtime::test_support
