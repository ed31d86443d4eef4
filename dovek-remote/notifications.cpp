/*
 * Delivers owed completions from the outbox to the relay. `run` repeats `deliver_once`, which asks
 * `fetch_context` for the owner and token, then reports each entry and acknowledges it. The
 * `stale` token lives in `run` and carries a refusal from one pass into the next credential
 * request. An entry is acknowledged only after the relay has answered, so a pass cut off between
 * the two steps sends the same completion again.
 */
#include "dovek-remote/notifications.h"

#include <algorithm>
#include <iterator>

#include "async/awaitable.h"
#include "async/race.h"
#include "dovek-remote/host.h"
#include "formats/protobuf.h"
#include "http/grpc_status.h"
#include "log/log.h"

namespace dovek_remote::notifications {

namespace v1 = dovek_hosts_protocol::v1;
namespace pb = dovek_formats::protobuf;
using relay::Status;
namespace code = relay::code;

namespace {

constexpr const char* kTarget = "dovek_remote::notifications";
// Limits a single call. The default pass limit of 15 seconds spans the whole pass, so after one
// slow call it can cut off the next before that call's own 10 seconds are up.
constexpr std::chrono::milliseconds kCallTimeout{10'000};

std::unexpected<Status> failed_call(uint32_t c, std::string message) {
  return std::unexpected(Status{c, std::move(message)});
}

}  // namespace

dovek_async::Async<std::expected<NotificationContext, Status>> fetch_context(const Delivery& d,
                                                                             const std::string& host_id,
                                                                             std::optional<std::string>& stale) {
  auto cred_op = d.credentials->credential(stale);
  auto cred = co_await std::move(cred_op);
  if (!cred) {
    // A refresh that may work later leaves the binding alone. For other errors the outbox is
    // unbound right here, because `delivery_failed` does not unbind on `kUnauthenticated`. `stale`
    // is kept in both cases, so the next pass names the refused token again.
    if (host::sign_in_error(cred.error()).kind() == Error::Kind::Unavailable)
      co_return failed_call(code::kUnavailable, "The host sign-in could not be refreshed");
    d.outbox->bind(std::nullopt);
    co_return failed_call(code::kUnauthenticated, "The host sign-in is unavailable");
  }
  v1::GetNotificationContextRequest req;
  req.host_id = host_id;
  auto call = d.relay.call("GetNotificationContext", cred->token, pb::encode(req), kCallTimeout);
  auto reply = co_await std::move(call);
  if (!reply) {
    // Only a refused token is remembered; after another failure the next pass asks for a
    // credential without naming one.
    if (reply.error().code == code::kUnauthenticated) stale = cred->token;
    else stale.reset();
    co_return std::unexpected(reply.error());
  }
  auto decoded = pb::decode<v1::GetNotificationContextResponse>(*reply);
  if (!decoded) {
    stale.reset();
    co_return failed_call(code::kInternal, decoded.error().to_string());
  }
  outbox::OutboxOwner owner{.account_id = cred->account,
                            .owner_sub = decoded->owner_sub,
                            .organization_id = decoded->organization_id,
                            .host_id = host_id};
  // Bound anew on every successful fetch, before anything is reported, so a changed account or
  // organisation takes effect with the next pass.
  d.outbox->bind(owner);
  stale.reset();
  co_return NotificationContext{std::move(owner), cred->token};
}

v1::ReportCompletionRequest request(const outbox::OutboxEntry& entry) {
  v1::ReportCompletionRequest r;
  r.host_id = entry.host_id;
  r.host_session_id = entry.host_session_id;
  r.turn_id = entry.turn_id;
  r.owner_sub = entry.owner_sub;
  r.organization_id = entry.organization_id;
  // Emplaced unconditionally, so the field is present even when the time is zero.
  auto& at = r.completed_at.emplace();
  // Already in the timestamp's form: before the epoch the seconds are negative and the
  // nanoseconds still count forward from them.
  at.seconds = entry.completed_at.secs_since_epoch;
  // For example, 500 ms before the epoch is -1 seconds and 500,000,000 nanoseconds. A part below
  // one second fits an `int32_t`.
  at.nanos = static_cast<int32_t>(entry.completed_at.nanos_since_epoch);
  r.title = entry.title;
  r.reply = entry.reply;
  return r;
}

dovek_async::Async<std::expected<void, Status>> deliver_once(const Delivery& d, const std::string& host_id,
                                                             std::optional<std::string>& stale) {
  auto ctx_op = fetch_context(d, host_id, stale);
  auto ctx = co_await std::move(ctx_op);
  if (!ctx) co_return std::unexpected(ctx.error());
  // An inner coroutine, so that each of its early returns comes back to the one place below that
  // updates `stale`. It captures nothing; its reference parameters point into the outer coroutine,
  // which waits for it.
  auto pass = [](const Delivery& d, const NotificationContext& ctx) -> dovek_async::Async<std::expected<void, Status>> {
    // The job holds its own copies of the outbox pointer and the owner, so it does not depend on
    // this coroutine, which the pass limit may abandon meanwhile.
    auto listing = dovek_async::run_blocking(d.blocking,
                                             [outbox = d.outbox, owner = ctx.owner] { return outbox->pending(owner); });
    auto owed = co_await std::move(listing);
    if (!owed) co_return failed_call(code::kInternal, "Could not read completion queue");
    for (const auto& entry : *owed) {
      auto call = d.relay.call("ReportCompletion", ctx.token, pb::encode(request(entry)), kCallTimeout);
      auto reply = co_await std::move(call);
      if (!reply) {
        // The four codes tested below fall through to the acknowledgement. Any other, 16 for
        // instance, ends the pass and leaves this entry and those after it owed.
        const uint32_t c = reply.error().code;
        // The relay will never take these: they are dropped, not retried.
        if (c != 3 && c != 5 && c != 6 && c != 7) co_return std::unexpected(reply.error());
      } else {
        auto decoded = pb::decode<v1::ReportCompletionResponse>(*reply);
        // A reply that cannot be decoded is treated like one without a disposition. Only 1 to 3 go
        // on to the acknowledgement.
        const int32_t disposition = decoded ? decoded->disposition : 0;
        if (disposition == 0) co_return failed_call(code::kInternal, "Missing completion disposition");
        if (disposition < 0 || disposition > 3)
          co_return failed_call(code::kInternal, "Unknown completion disposition");
      }
      auto ack =
          dovek_async::run_blocking(d.blocking, [outbox = d.outbox, entry] { return outbox->acknowledge(entry); });
      // Awaited before the next entry is sent. If it fails the pass ends, and an entry still in
      // the queue will be reported again.
      if (!co_await std::move(ack)) co_return failed_call(code::kInternal, "Could not acknowledge completion queue");
    }
    co_return std::expected<void, Status>{};
  };
  auto op = pass(d, *ctx);
  auto result = co_await std::move(op);
  if (!result && result.error().code == code::kUnauthenticated) stale = ctx->token;
  else stale.reset();
  co_return result;
}

// With any other code the binding stays as it is. Once cleared, it is set again by the next
// successful `fetch_context`.
void delivery_failed(outbox::Outbox& outbox, const Status& status) {
  if (status.code == code::kNotFound || status.code == code::kPermissionDenied ||
      status.code == code::kFailedPrecondition)
    outbox.bind(std::nullopt);
  dovek_log::warn(kTarget, "host completion delivery will retry",
                  {{"code", std::string(dovek_http::grpc_status::code_name(status.code))}});
}

// Takes its arguments by value because the loop outlives the caller's expression and every pass
// refers to them.
dovek_async::Async<void> run(Delivery d, std::string host_id) {
  // However the loop ends (it is aborted with the serve loop), the outbox is left unbound.
  struct Unbind {
    std::shared_ptr<outbox::Outbox> outbox;
    ~Unbind() { outbox->bind(std::nullopt); }
  } unbind{d.outbox};
  std::optional<std::string> stale;
  // The first tick is now, so the first pass starts without waiting a period.
  auto tick = std::chrono::steady_clock::now();
  for (;;) {
    auto wait = dovek_async::sleep_until(tick);
    co_await std::move(wait);
    const auto started = std::chrono::steady_clock::now();
    // Still empty after the race when the pass limit won; that becomes `kDeadlineExceeded`.
    std::optional<std::expected<void, Status>> outcome;
    auto race = dovek_async::first_of(dovek_async::into(deliver_once(d, host_id, stale), outcome),
                                      dovek_async::sleep_for(d.pass_limit));
    co_await std::move(race);
    if (!outcome) delivery_failed(*d.outbox, Status{code::kDeadlineExceeded, "Completion delivery timed out"});
    else if (!*outcome) delivery_failed(*d.outbox, outcome->error());
    // The period counts from the start of a pass: with 2 seconds, a pass of 0.5 is followed by a
    // wait of 1.5, and one of 5 by the next pass at once. Missed ticks are not made up.
    tick = std::max(started + d.period, std::chrono::steady_clock::now());
  }
}

}  // namespace dovek_remote::notifications
