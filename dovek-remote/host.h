#pragma once

// What the supervisor runs while remote control is on: one host's serve loop for the settings it
// was made for, and the signal that asks it to end.

#include <atomic>
#include <chrono>
#include <expected>
#include <functional>
#include <memory>

#include <optional>
#include <string>
#include <variant>

#include "async/backoff.h"
#include "async/fwd.h"
#include "dovek-auth/token.h"
#include "dovek-remote/error.h"
#include "dovek-remote/notifications.h"
#include "dovek-remote/relay.h"
#include "dovek-remote/status.h"
#include "dovek-remote/streams.h"
#include "dovek-runtime/credentials.h"

namespace dovek_async {
class Waiters;
}

namespace dovek_remote::host {

// A one-shot signal; copies share it. Firing it twice is firing it once.
class StopSignal {
 public:
  StopSignal();
  void fire() const;
  bool fired() const;
  // Completes once it has fired.
  [[nodiscard]] dovek_async::Async<void> wait() const;
  // Notified when it fires.
  const std::shared_ptr<dovek_async::Waiters>& waiters() const;

 private:
  struct Cell;
  std::shared_ptr<Cell> cell_;
};

// The wait between attempts: 1 s first, doubled after each wait up to 30 s.
struct Backoff : dovek_async::backoff::Doubling {
  static constexpr std::chrono::seconds kFirst{1};
  static constexpr std::chrono::seconds kMost{30};
  constexpr Backoff() : Doubling(kFirst, kMost) {}
};

// How a wait is waited; tests pass one that records the waits instead of sleeping.
using Sleep = std::function<dovek_async::Async<void>(std::chrono::steady_clock::duration)>;
[[nodiscard]] Sleep real_sleep();

enum class Retry : uint8_t { Waited, Stopped };

// For an unreachable relay (Unavailable): logs, then waits the back-off's next wait unless
// `stop` fires first. Any other error comes straight back.
[[nodiscard]] dovek_async::Async<std::expected<Retry, Error>> wait_to_retry(Error error, Backoff& backoff,
                                                                            StopSignal stop, Sleep sleep);

class Host {
 public:
  virtual ~Host() = default;
  // Keeps this machine served at the relay, publishing its progress on `status`, until `stop`
  // fires (success) or a failure that is not retried ends it.
  [[nodiscard]] virtual dovek_async::Async<std::expected<void, Error>> serve(status::StatusSender status,
                                                                             StopSignal stop) = 0;
};

// The relay's status as the host's error: the machine is gone (NotFound, or PermissionDenied
// that says "removed"), the sign-in was refused (any other PermissionDenied), else as
// Error::from_status.
[[nodiscard]] Error relay_error(const relay::Status& status);
// A failure of the credential provider as the host's error: the sign-in errors need the user;
// the rest is "Could not renew the sign-in ({error})", which waiting may cure.
[[nodiscard]] Error sign_in_error(const dovek_runtime::Error& error);
// When to renew a credential that expires at `expiry` (none: unknown): 25 minutes from now at
// most, half the last 10 minutes before the expiry as margin, 1 second at least.
std::chrono::steady_clock::time_point renew_at(std::optional<dovek_auth::token::Expiry> expiry,
                                               std::chrono::system_clock::time_point now_wall,
                                               std::chrono::steady_clock::time_point now);

// How one serve session ended when it did not fail.
struct SessionEnd {
  struct Lost {
    relay::Status status;
  };
  struct Stopped {};
  // The sign-in is due: the token in use, and the connection to keep open until the next one is
  // answered.
  struct Renew {
    std::string token;
    std::shared_ptr<relay::Connection> connection;
  };
  std::variant<Lost, Stopped, Renew> value;
};

// What the host tells the relay about itself.
struct Machine {
  std::string os;
  std::string arch;
  std::string version;
};
// This machine's operating system and processor as the running program sees them.
Machine this_machine(std::string version);

inline constexpr uint32_t kProtocolVersion = 52;

struct RelayHostParts {
  relay::Relay relay;
  std::string installation_id;
  std::string name;
  Machine machine;
  std::shared_ptr<const dovek_runtime::credentials::CredentialProvider> credentials;
  std::shared_ptr<streams::Launcher> launcher;
  // The app-server's completion outbox, whose completions go to the relay, and the pool its file
  // work runs on; none: no completion notifications.
  std::shared_ptr<dovek_app_server::completion_outbox::Outbox> outbox = nullptr;
  dovek_async::Executor blocking = {};
  uint32_t protocol_version = kProtocolVersion;
  // Waits between attempts and before reconnecting (tests record them instead).
  Sleep sleep = real_sleep();
  // A heartbeat goes out when nothing else was sent for this long.
  std::chrono::steady_clock::duration heartbeat = std::chrono::seconds(30);
};

// The host that serves this machine at the relay: enrols once, then keeps one serve session
// open, reconnecting after losses and renewing the sign-in before it expires.
class RelayHost final : public Host {
 public:
  explicit RelayHost(RelayHostParts parts) : parts_(std::move(parts)) {}
  [[nodiscard]] dovek_async::Async<std::expected<void, Error>> serve(status::StatusSender status,
                                                                     StopSignal stop) override;
  const RelayHostParts& parts() const { return parts_; }

  // The serve loop's state that outlives one session.
  struct Loop {
    std::optional<std::string> stale;
    std::shared_ptr<relay::Connection> kept;
    Backoff reconnect;
  };

 private:
  void connecting(const status::StatusSender& status, const std::optional<Error>& problem) const;
  [[nodiscard]] dovek_async::Async<std::expected<dovek_runtime::credentials::AccessCredential, Error>> credential(
      std::optional<std::string> stale) const;
  [[nodiscard]] dovek_async::Async<std::expected<std::string, Error>> enroll() const;
  // The serve sessions of one enrolment, one after another, with the stream table they share.
  [[nodiscard]] dovek_async::Async<std::expected<void, Error>> serve_streams(const std::string& host_id,
                                                                             const status::StatusSender& status,
                                                                             StopSignal stop) const;
  [[nodiscard]] dovek_async::Async<std::expected<SessionEnd, Error>> run_session(Loop& loop, const std::string& host_id,
                                                                                 streams::Streams& streams,
                                                                                 const streams::Events& events,
                                                                                 const status::StatusSender& status,
                                                                                 StopSignal stop) const;
  RelayHostParts parts_;
};

}  // namespace dovek_remote::host
