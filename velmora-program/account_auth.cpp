/*
 * Carries sign-in instructions from the device-code flow to whoever shows them, and words a failed
 * sign-in as one sentence. The two channel ends share one State through a shared_ptr, so either
 * may outlive the other, and its mutex guards the queue and the receiver_open flag. A channel from
 * open() is polled, while one from forward() hands each message straight to a function and leaves
 * the queue unused. device_login sends the instructions between starting the authorization and
 * waiting for the token.
 */
#include "velmora-program/account_auth.h"

#include "async/task.h"

namespace velmora_program::account_auth {

bool ProgressChannel::Sender::send(LoginProgress m) const {
  // The sink is set before the first Sender exists and not changed afterwards, so it is read
  // without the lock. It runs on the sender's thread with `mu` free.
  if (s_->sink) {
    s_->sink(std::move(m));
    return true;
  }
  std::lock_guard lock(s_->mu);
  if (!s_->receiver_open) return false;
  s_->queue.push_back(std::move(m));
  return true;
}

ProgressChannel::Receiver::~Receiver() {
  // A moved-from Receiver holds a null pointer and has no channel to close.
  if (!s_) return;
  std::lock_guard lock(s_->mu);
  s_->receiver_open = false;
  s_->queue.clear();
}

// Does not wait: nullopt means that nothing is queued now, not that the senders are gone. A
// moved-from Receiver must not call it, as its `s_` is null.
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

ProgressChannel::Sender ProgressChannel::forward(std::function<void(LoginProgress)> sink) {
  auto s = std::make_shared<State>();
  // `sink` must hold a function: send tests it to choose the path, and an empty one would queue
  // messages that no Receiver can take.
  s->sink = std::move(sink);
  return Sender(std::move(s));
}

dovek_async::Async<std::expected<dovek_auth::token::StoredToken, dovek_auth::AuthError>> device_login(
    dovek_auth::oauth::OAuthConfig config, std::shared_ptr<dovek_auth::storage::TokenStorage> storage,
    ProgressChannel::Sender progress, dovek_async::Executor blocking) {
  auto begun = dovek_auth::device::PendingDeviceAuthorization::begin(std::move(config), blocking);
  auto pending = co_await std::move(begun);
  // Nothing has been sent yet, so a refused start leaves the receiver's queue empty.
  if (!pending) co_return std::unexpected(pending.error());
  // Sent before the wait, since the user needs the code to approve the login. The result is
  // ignored: a closed receiver does not stop the sign-in.
  progress.send(LoginProgress{pending->instructions()});
  auto op = std::move(*pending).wait_for_token(std::move(storage), /*console=*/false, blocking);
  co_return co_await std::move(op);
}

std::string failure_text(const dovek_auth::AuthError& error) {
  using K = dovek_auth::AuthError::Kind;
  switch (error.kind()) {
    case K::Cancelled:
      return "Login was cancelled or timed out.";
    case K::StableIdentityMissing:
      return "The authentication server did not return a stable account identity. Please try again.";
    case K::NoFreePort:
      return "Could not start the local browser callback. Try device-code login.";
    case K::StateMismatch:
      return "Login validation failed. Please try again.";
    case K::DeviceDenied:
      return "Device login was denied.";
    case K::DeviceExpired:
      return "The device code expired. Please try again.";
    case K::Browser:
      return "Could not open a browser. Try device-code login.";
    case K::Io:
      return "Could not update the local credential file. See the newest log in ~/.velmora/logs/.";
    case K::TlsUntrustedAuthIssuer:
      return "The authentication server certificate is not trusted on this machine.";
    case K::Http:
      return "Could not reach the authentication server. Check your connection.";
    default:
      return "Could not complete login. Please try again.";
  }
}

}  // namespace velmora_program::account_auth
