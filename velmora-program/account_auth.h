#pragma once

// Sign-in of the command-line program: the device-code flow with its instructions handed to
// whoever shows progress.

#include <deque>
#include <expected>
#include <functional>
#include <memory>
#include <mutex>
#include <optional>
#include <string>
#include <utility>
#include <variant>

#include "async/fwd.h"
#include "dovek-auth/device.h"
#include "dovek-auth/error.h"
#include "dovek-auth/oauth.h"
#include "dovek-auth/token.h"

namespace velmora_program::account_auth {

// One sign-in progress message.
struct LoginProgress {
  std::variant<dovek_auth::device::DeviceInstructions> value;
};

// An unbounded queue of progress messages. A message sent after the receiver is gone is dropped.
class ProgressChannel {
  struct State {
    std::mutex mu;
    std::deque<LoginProgress> queue;
    bool receiver_open = true;
    // Set for a forwarding sender: messages go straight to it.
    std::function<void(LoginProgress)> sink;
  };

 public:
  class Sender {
   public:
    // False when the receiver is gone (the message is dropped).
    bool send(LoginProgress m) const;

   private:
    friend class ProgressChannel;
    explicit Sender(std::shared_ptr<State> s) : s_(std::move(s)) {}
    std::shared_ptr<State> s_;
  };
  class Receiver {
   public:
    Receiver(Receiver&&) noexcept = default;
    Receiver& operator=(Receiver&&) noexcept = default;
    ~Receiver();
    std::optional<LoginProgress> try_receive();

   private:
    friend class ProgressChannel;
    explicit Receiver(std::shared_ptr<State> s) : s_(std::move(s)) {}
    std::shared_ptr<State> s_;
  };

  static std::pair<Sender, Receiver> open();
  // A sender whose messages go to `sink` as they are sent, for a receiver that is woken by them.
  static Sender forward(std::function<void(LoginProgress)> sink);
};

// Starts the device authorization, sends its instructions, and waits until the user approves,
// the code expires or the issuer refuses. The login is saved to `storage`.
[[nodiscard]] dovek_async::Async<std::expected<dovek_auth::token::StoredToken, dovek_auth::AuthError>> device_login(
    dovek_auth::oauth::OAuthConfig config, std::shared_ptr<dovek_auth::storage::TokenStorage> storage,
    ProgressChannel::Sender progress, dovek_async::Executor blocking);

// The one sentence the interface shows for a failed sign-in; the details go to the log only.
std::string failure_text(const dovek_auth::AuthError& error);

}  // namespace velmora_program::account_auth
