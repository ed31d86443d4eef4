/*
 * Implements the watched readiness, the table of turn results and the mapping from failures to the
 * errors shown. ReadyWatch and TurnResults keep their state behind a shared pointer, so copies see
 * the same data. A new value or record raises a counter and then wakes the waiters; a waiter
 * compares the counter with the one it last saw, so a change made just before it starts waiting is
 * not missed.
 */
#include "dovek-chat/session/state.h"

#include "async/awaitable.h"
#include "async/waiters.h"
#include "log/log.h"

namespace dovek_chat::session {

namespace {

constexpr const char* kLogTarget = "dovek_tui::server_session";
constexpr const char* kReadiness = "a session's readiness was changed off the session's loop";
constexpr const char* kResults = "a session's turn results were changed off the session's loop";

}  // namespace

Ready Ready::on(dovek_client::SessionClient client, const dovek_protocol::v1::ThreadInfo& info,
                dovek_tui::server_session::Reach reach) {
  return Ready{.settings = info.settings,
               .thread_id = info.thread_id,
               .session_id = info.session_id,
               .cwd = info.cwd,
               .viewer_token = info.viewer_token,
               .reach = std::move(reach),
               .client = std::move(client)};
}

ReadyWatch::ReadyWatch() : s_(std::make_shared<Shared>()) { s_->waiters = std::make_shared<dovek_async::Waiters>(); }

std::pair<Readiness, uint64_t> ReadyWatch::get() const { return {s_->value, s_->version}; }

uint64_t ReadyWatch::version() const { return s_->version; }

void ReadyWatch::set(Readiness value) const {
  s_->owner.check(kReadiness);
  s_->value = std::move(value);
  ++s_->version;
  s_->waiters->notify_all();
}

dovek_async::Async<bool> ReadyWatch::changed(uint64_t seen) const {
  auto s = s_;
  auto op = dovek_async::wait_until(s->waiters, [s, seen] { return s->version != seen || s->closed; });
  co_await std::move(op);
  // A change wins over the close: with seen 3, a set to version 4 followed by close still gives
  // true, and the next wait from 4 gives false.
  co_return s->version != seen;
}

dovek_async::Async<std::expected<Ready, ServerTurnError>> wait_ready(ReadyWatch ready) {
  using Result = std::expected<Ready, ServerTurnError>;
  for (;;) {
    // get() copies, so the record can be moved out below without emptying the watched value.
    auto [value, version] = ready.get();
    if (auto* r = std::get_if<Ready>(&value)) co_return Result(std::move(*r));
    if (auto* failed = std::get_if<dovek_chat::session::readiness::Failed>(&value))
      co_return Result(std::unexpected(ServerTurnError{failed->text}));
    if (std::holds_alternative<dovek_chat::session::readiness::Lost>(value))
      co_return Result(std::unexpected(ServerTurnError{std::string(kConnectionLost)}));
    auto op = ready.changed(version);
    if (!co_await std::move(op)) co_return Result(std::unexpected(ServerTurnError{std::string(kConnectionLost)}));
  }
}

dovek_async::Subscription ReadyWatch::on_change(std::function<void()> wake) const {
  return s_->waiters->subscribe(std::move(wake));
}

void ReadyWatch::close() const {
  s_->owner.check(kReadiness);
  s_->closed = true;
  s_->waiters->notify_all();
}

Failure Failure::from_reason(std::string message, dovek_protocol::v1::TurnFailureReason reason) {
  using R = dovek_protocol::v1::TurnFailureReason;
  Kind kind = reason == R::SignIn ? Kind::SignIn : reason == R::SignInMessageKept ? Kind::SignInOther : Kind::Other;
  return {std::move(message), kind};
}

ServerTurnError ServerTurnError::from_client(const dovek_client::ClientError& error) {
  dovek_log::warn(kLogTarget, "Dovek server request failed", {{"error", error.to_string()}});
  using Kind = dovek_client::ClientError::Kind;
  switch (error.kind()) {
    case Kind::Server:
      // An internal error's own message goes to the log alone; other server messages are shown as
      // they came.
      if (error.code() == dovek_protocol::v1::number(dovek_protocol::v1::ErrorCode::Internal))
        return {std::string(kTryAgain)};
      return {error.message()};
    case Kind::Transport:
    case Kind::Closed:
      return {std::string(kConnectionLost)};
    case Kind::Unreadable:
      return {std::string(kTryAgain)};
    case Kind::TooLarge:
      break;
  }
  return {error.to_string()};
}

TurnError into_error(const Failure& failure, bool desktop) {
  // Tested before desktop, so an ordinary failure keeps its own text there too.
  if (failure.kind == Failure::Kind::Other) return ServerTurnError{failure.message};
  if (desktop) return ServerTurnError{std::string(kDesktopSignIn)};
  return SignInRequired{failure.message, failure.kind == Failure::Kind::SignIn};
}

const std::string& error_text(const TurnError& error) {
  // The explicit reference return type matters: returning a copy from the visitor would leave the
  // caller with a dangling reference.
  return std::visit([](const auto& e) -> const std::string& { return e.message; }, error);
}

TurnResults::TurnResults() : s_(std::make_shared<Shared>()) { s_->waiters = std::make_shared<dovek_async::Waiters>(); }

void TurnResults::post(TurnEnd end) {
  s_->owner.check(kResults);
  const uint64_t seq = ++s_->sequence;
  auto id = end.turn_id;
  s_->table.insert_or_assign(std::move(id), std::pair(seq, std::move(end)));
  if (s_->table.size() > kKept) {
    // The map is ordered by turn id, so the oldest entry has to be searched for by sequence
    // number. At 257 entries one goes, and it cannot be the one just posted, which has the highest
    // number.
    auto oldest = s_->table.begin();
    for (auto it = s_->table.begin(); it != s_->table.end(); ++it)
      if (it->second.first < oldest->second.first) oldest = it;
    s_->table.erase(oldest);
  }
  s_->waiters->notify_all();
}

void TurnResults::connection_lost() {
  s_->owner.check(kResults);
  s_->ends.emplace(++s_->sequence, Lost{});
  s_->waiters->notify_all();
}

void TurnResults::opened_elsewhere() {
  s_->owner.check(kResults);
  s_->ends.emplace(++s_->sequence, Elsewhere{});
  s_->waiters->notify_all();
}

uint64_t TurnResults::mark() const { return s_->sequence; }

std::optional<TurnResults::Outcome> TurnResults::take(const std::string& turn_id, uint64_t mark) {
  s_->owner.check(kResults);
  // The table comes first and without regard to mark, so a result posted before the wait began, or
  // before the connection went, is still delivered.
  if (auto it = s_->table.find(turn_id); it != s_->table.end()) {
    TurnEnd end = std::move(it->second.second);
    s_->table.erase(it);
    return Outcome(std::move(end));
  }
  // upper_bound skips records up to mark: with records at 3 and 6 and mark 4, the one at 6 is
  // returned. It is copied and stays, so other waits can end with it too.
  if (auto it = s_->ends.upper_bound(mark); it != s_->ends.end()) return it->second;
  return std::nullopt;
}

dovek_async::Async<TurnResults::Outcome> TurnResults::wait(std::string turn_id, uint64_t mark) {
  for (;;) {
    if (auto got = take(turn_id, mark)) co_return std::move(*got);
    auto s = s_;
    // Read with no suspension since take(), so a post on the same loop cannot slip in between.
    const uint64_t seen = s->sequence;
    auto op = dovek_async::wait_until(s->waiters, [s, seen] { return s->sequence != seen; });
    co_await std::move(op);
  }
}

}  // namespace dovek_chat::session
