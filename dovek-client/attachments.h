#pragma once

// One message's attachment imports, from the end of their upload until the server has started
// the turn that uses them. A batch holds its client's attachment slot, so the imports of one
// client never overlap; dropped before the server accepted it, it asks the server to cancel the
// imports and only then frees the slot, or ends the connection when the server does not confirm.

#include <chrono>
#include <optional>
#include <string>
#include <string_view>
#include <vector>

#include "async/fwd.h"
#include "dovek-client/client.h"
#include "dovek-client/error.h"

namespace dovek_client::attachments {

// How long the server has to confirm the cancel of a dropped batch.
inline constexpr std::chrono::seconds CANCEL_LIMIT{5};
// The protocol's code of a refused message, used for the client's own refusals too.
inline constexpr int32_t REFUSED = 8;

// The error a front end reports when it refuses a message's attachments before sending anything.
ClientError refusal(std::string_view reason);

class AttachmentBatch {
 public:
  // `slot` held and `armed` for a message with attachments; neither for one without.
  AttachmentBatch(std::optional<Semaphore::Permit> slot, SessionClient client, std::string input_id,
                  std::vector<std::string> import_ids, bool armed);
  // The source is left disarmed: only the batch moved into cancels or frees the slot.
  AttachmentBatch(AttachmentBatch&& other) noexcept;
  AttachmentBatch& operator=(AttachmentBatch&&) = delete;
  AttachmentBatch(const AttachmentBatch&) = delete;
  AttachmentBatch& operator=(const AttachmentBatch&) = delete;
  // An armed batch dropped on a loop of a runtime starts the cancel task on the client's runtime;
  // dropped on any other thread it frees the slot and sends nothing. Never waits, never fails.
  ~AttachmentBatch();

  // The server started the turn: the slot is free at once. Again changes nothing.
  void accepted();
  const std::vector<std::string>& import_ids() const { return import_ids_; }
  const std::string& input_id() const { return input_id_; }

 private:
  std::optional<Semaphore::Permit> slot_;
  std::optional<SessionClient> client_;
  std::string input_id_;
  std::vector<std::string> import_ids_;
  bool armed_;
};

// Asks the server to cancel every import of `input_id` and waits CANCEL_LIMIT for its
// confirmation (Accepted with accepted true). Anything else ends the client's connection with
// Closed. Then the slot is released.
dovek_async::Async<void> cancel_import(std::string input_id, SessionClient client, Semaphore::Permit slot,
                                       std::chrono::steady_clock::duration limit = CANCEL_LIMIT);

}  // namespace dovek_client::attachments
