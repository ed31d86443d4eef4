/*
 * Holds a message's attachment slot until the server has started the turn or the cancel of its
 * imports has been settled. The destructor of an armed batch hands the slot and a copy of the
 * client to a detached cancel_import, so both outlive the batch. Calling accepted first disarms it
 * and frees the slot directly.
 */
#include "dovek-client/attachments.h"

#include <utility>

#include "async/awaitable.h"
#include "async/loop.h"
#include "async/race.h"

namespace dovek_client::attachments {

namespace v1 = dovek_protocol::v1;

ClientError refusal(std::string_view reason) { return ClientError::server(std::string(reason), REFUSED); }

AttachmentBatch::AttachmentBatch(std::optional<Semaphore::Permit> slot, SessionClient client, std::string input_id,
                                 std::vector<std::string> import_ids, bool armed)
    : slot_(std::move(slot)),
      client_(std::move(client)),
      input_id_(std::move(input_id)),
      import_ids_(std::move(import_ids)),
      armed_(armed) {}

// A moved-from optional still counts as filled, so the exchange is needed to empty the source; its
// destructor then sees no client and returns.
AttachmentBatch::AttachmentBatch(AttachmentBatch&& other) noexcept
    : slot_(std::exchange(other.slot_, std::nullopt)),
      client_(std::exchange(other.client_, std::nullopt)),
      input_id_(std::move(other.input_id_)),
      import_ids_(std::move(other.import_ids_)),
      armed_(std::exchange(other.armed_, false)) {}

AttachmentBatch::~AttachmentBatch() {
  if (!client_) return;  // moved from
  if (!armed_) return;
  Semaphore::Permit slot;
  if (slot_) slot = std::move(*slot_);
  slot_.reset();
  // Dropped on no loop of a runtime, no request can be sent: the imports stay as they are, and
  // the slot is free at once.
  if (!dovek_async::current_loop()) return;
  SessionClient client = *client_;
  // Read before client is moved into the call below.
  dovek_async::Executor ex = client.inner()->ex;
  dovek_async::detach(ex, cancel_import(input_id_, std::move(client), std::move(slot)));
}

void AttachmentBatch::accepted() {
  armed_ = false;
  slot_.reset();
}

dovek_async::Async<void> cancel_import(std::string input_id, SessionClient client, Semaphore::Permit slot,
                                       std::chrono::steady_clock::duration limit) {
  // The limit is compared with the time left on the clock because now + limit could overflow, as
  // it would for duration::max().
  const auto now = dovek_async::SteadyClock::now();
  // A deadline beyond the clock's range means no limit.
  const bool bounded = limit < dovek_async::SteadyClock::time_point::max() - now;
  v1::Request request;
  request.set_attachment_import_cancel_request().input_id = std::move(input_id);
  std::optional<std::expected<v1::Response, ClientError>> reply;
  if (bounded) {
    auto race = dovek_async::first_of(dovek_async::into(client.request(std::move(request)), reply),
                                      dovek_async::sleep_until(now + limit));
    (void)co_await std::move(race);
  } else {
    auto op = dovek_async::into(client.request(std::move(request)), reply);
    co_await std::move(op);
  }
  // An empty reply means that the time ran out first.
  const bool confirmed = reply && reply->has_value() && (*reply)->accepted() && (*reply)->accepted()->accepted;
  if (!confirmed) {
    fail_waiting(*client.inner()->pending, ClientError::closed());
    if (client.inner()->end_signal) client.inner()->end_signal();
  }
  // Released last, so that the next batch cannot start while these imports are unsettled.
  slot.release();
}

}  // namespace dovek_client::attachments
