/*
 * Runs a device login as a coroutine and carries its progress to another part of the program
 * through a queue. open() makes one state under a mutex for both ends: the sender appends, the
 * receiver polls, and a closed receiver makes further sends fail.
 */
#include "dovek-cli/account_auth.h"

#include "async/task.h"

namespace velmora::cmd::account_auth {

bool ProgressChannel::Sender::send(LoginProgress m) const {
  std::lock_guard lock(s_->mu);
  if (!s_->receiver_open) return false;
  s_->queue.push_back(std::move(m));
  return true;
}

ProgressChannel::Receiver::~Receiver() {
  // A receiver without state, as after a move, has no channel to close.
  if (!s_) return;
  std::lock_guard lock(s_->mu);
  s_->receiver_open = false;
  s_->queue.clear();
}

// Does not wait for a message: none means that the queue is empty now, not that the login has
// ended.
std::optional<LoginProgress> ProgressChannel::Receiver::try_receive() {
  std::lock_guard lock(s_->mu);
  if (s_->queue.empty()) return std::nullopt;
  LoginProgress m = std::move(s_->queue.front());
  s_->queue.pop_front();
  return m;
}

std::pair<ProgressChannel::Sender, ProgressChannel::Receiver> ProgressChannel::open() {
  auto s = std::make_shared<State>();
  return {Sender(s), Receiver(s)};
}

dovek_async::Async<std::expected<dovek_auth::token::StoredToken, dovek_auth::AuthError>> device_login(
    dovek_auth::oauth::OAuthConfig config, std::shared_ptr<dovek_auth::storage::TokenStorage> storage,
    ProgressChannel::Sender progress, dovek_async::Executor blocking) {
  auto begun = dovek_auth::device::PendingDeviceAuthorization::begin(std::move(config), blocking);
  auto pending = co_await std::move(begun);
  if (!pending) co_return std::unexpected(pending.error());
  // The instructions must go out before `*pending` is moved from below. The result is ignored, so
  // the login goes on even when nobody listens.
  progress.send(LoginProgress{pending->instructions()});
  auto op = std::move(*pending).wait_for_token(std::move(storage), /*console=*/false, blocking);
  co_return co_await std::move(op);
}

}  // namespace velmora::cmd::account_auth
