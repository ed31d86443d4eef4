#pragma once

// The state a server session shares with its route, its task and the interface: how the session
// is reached, whether it is ready (a watched value with a version), the turn this client started,
// the activity of the followed thread, the results of ended turns, and the errors through which
// the session's failures reach the user. The watched readiness and the results belong to the loop
// the session was made on, as the session does (owner.h), and take no lock.

#include <cstdint>
#include <expected>
#include <filesystem>
#include <map>
#include <memory>
#include <optional>
#include <set>
#include <string>
#include <variant>

#include "async/fwd.h"
#include "async/waiters.h"
#include "dovek-chat/session/owner.h"
#include "dovek-client/client.h"
#include "dovek-client/error.h"
#include "dovek-protocol/v1/dovek.pb.h"
#include "dovek-tui/reach.h"

namespace dovek_async {
class Waiters;
}

namespace dovek_chat::session {

// The record of a ready session: the daemon's thread information and how it is reached.
struct Ready {
  std::optional<dovek_protocol::v1::ThreadSettings> settings;
  std::string thread_id;
  std::string session_id;
  std::string cwd;
  std::optional<std::string> viewer_token;
  dovek_tui::server_session::Reach reach;
  dovek_client::SessionClient client;

  static Ready on(dovek_client::SessionClient client, const dovek_protocol::v1::ThreadInfo& info,
                  dovek_tui::server_session::Reach reach);
};

namespace readiness {
struct NotYet {};
// Final: the session failed or ended, with the text every later request reports.
struct Failed {
  std::string text;
};
// The connection went and the session is not open again (yet).
struct Lost {};
}  // namespace readiness
using Readiness = std::variant<dovek_chat::session::readiness::NotYet, Ready, dovek_chat::session::readiness::Failed,
                               dovek_chat::session::readiness::Lost>;

// The watched readiness value: every replacement bumps the version and wakes every waiter. Copies
// watch the same value.
class ReadyWatch {
 public:
  ReadyWatch();

  // A copy of the value with its version.
  std::pair<Readiness, uint64_t> get() const;
  uint64_t version() const;
  // `f` on the value, which `f` must not replace.
  template <class F>
  auto with(F&& f) const {
    return f(static_cast<const Readiness&>(s_->value));
  }
  void set(Readiness value) const;
  // Completes once the version differs from `seen`, or the watch closed; false when closed.
  [[nodiscard]] dovek_async::Async<bool> changed(uint64_t seen) const;
  // No further change comes: waiters of `changed` wake and see false.
  void close() const;
  // `wake` runs once, at the next change or at the close.
  [[nodiscard]] dovek_async::Subscription on_change(std::function<void()> wake) const;

 private:
  struct Shared {
    LoopOwner owner;
    Readiness value;
    uint64_t version = 0;
    bool closed = false;
    std::shared_ptr<dovek_async::Waiters> waiters;
  };
  std::shared_ptr<Shared> s_;
};

// The turn this client started on the followed thread.
struct OwnTurn {
  std::optional<std::string> turn;  // once known
  bool pending = false;             // a turn start awaits the daemon's confirmation
  friend bool operator==(const OwnTurn&, const OwnTurn&) = default;
};

namespace activity {
// The followed session's open prompts and whether one of its turns runs.
struct State {
  std::set<std::string> approvals;
  std::set<std::string> questions;
  bool turn_running = false;
};
}  // namespace activity

// What a failed turn reports: its text and a kind. The two sign-in kinds differ only in the flag
// SignInRequired carries.
struct Failure {
  enum class Kind : uint8_t { SignIn, SignInOther, Other };
  std::string message;
  Kind kind = Kind::Other;

  // The two sign-in reasons ask for sign-in; any other value is an ordinary failure.
  static Failure from_reason(std::string message, dovek_protocol::v1::TurnFailureReason reason);
  static Failure ordinary(std::string message) { return {std::move(message), Kind::Other}; }
  friend bool operator==(const Failure&, const Failure&) = default;
};

// One text; displays as it.
struct ServerTurnError {
  std::string message;

  // Logs the client error and gives the sentence the user sees for it.
  static ServerTurnError from_client(const dovek_client::ClientError& error);
  const std::string& to_string() const { return message; }
  friend bool operator==(const ServerTurnError&, const ServerTurnError&) = default;
};

struct SignInRequired {
  std::string message;
  bool flag = false;
  const std::string& to_string() const { return message; }
  friend bool operator==(const SignInRequired&, const SignInRequired&) = default;
};

using TurnError = std::variant<ServerTurnError, SignInRequired>;
// The error a failure shows; `desktop`: the session is managed by the desktop application.
TurnError into_error(const Failure& failure, bool desktop);
const std::string& error_text(const TurnError& error);

inline constexpr std::string_view kConnectionLost = "The connection to the Dovek server was lost.";
inline constexpr std::string_view kTryAgain = "The Dovek server could not do that; try again.";
inline constexpr std::string_view kDesktopSignIn =
    "Sign in again in Desktop, then reopen this session from Roriro Dizad Oridavi.";

// Waits until `ready` holds a ready session: its record, or the failure every request then
// reports (a final failure's text, or the lost connection).
[[nodiscard]] dovek_async::Async<std::expected<Ready, ServerTurnError>> wait_ready(ReadyWatch ready);

// One ended turn of the followed thread: no failure when it completed.
struct TurnEnd {
  std::string turn_id;
  std::optional<Failure> failure;
};

// The results of ended turns, for whoever waits on a turn: the route posts every turn end, the
// session task posts a lost connection or the session being opened elsewhere. A turn's result
// waits in the table until its waiter takes it; the two other records end the waits that run
// when they are posted.
class TurnResults {
 public:
  // Results nobody waited for (turns of other clients, say) are kept up to this many, the oldest
  // going first.
  static constexpr size_t kKept = 256;

  TurnResults();

  void post(TurnEnd end);
  void connection_lost();
  void opened_elsewhere();

  // What a wait for one turn ends with.
  struct Lost {};
  struct Elsewhere {};
  using Outcome = std::variant<TurnEnd, Lost, Elsewhere>;

  // A position in the records: a wait started from it sees the records posted after it.
  uint64_t mark() const;
  // The turn's result if it is waiting (taken out of the table), else the first lost or
  // elsewhere record posted after `mark`.
  std::optional<Outcome> take(const std::string& turn_id, uint64_t mark);
  // Waits for `take` to give something.
  [[nodiscard]] dovek_async::Async<Outcome> wait(std::string turn_id, uint64_t mark);

 private:
  struct Shared {
    LoopOwner owner;
    uint64_t sequence = 0;
    // By turn id, with the sequence number it came with.
    std::map<std::string, std::pair<uint64_t, TurnEnd>> table;
    // The sequence numbers of the lost and elsewhere records, in order.
    std::map<uint64_t, Outcome> ends;
    std::shared_ptr<dovek_async::Waiters> waiters;
  };
  void bump();
  std::shared_ptr<Shared> s_;
};

}  // namespace dovek_chat::session
