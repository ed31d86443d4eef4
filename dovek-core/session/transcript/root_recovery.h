#pragma once

// What recovery of interrupted message_root_agent calls asks of the root-agent store.

#include <cstdint>
#include <expected>
#include <optional>
#include <string>
#include <string_view>
#include <vector>

#include "formats/json_value.h"
#include "session-store/format/line.h"

namespace dovek_core::session::root_recovery {

inline constexpr std::string_view kUnreadableArguments =
    "message_root_agent arguments could not be recovered after interruption";
inline constexpr std::string_view kNotCommitted = "message_root_agent delivery was not committed before interruption";

// The delivery that a call committed to the recipient's mailbox.
struct CommittedDelivery {
  std::string delivery_id;
  std::string recipient_session_id;
  uint64_t sequence = 0;
  bool expect_reply = true;
};

// The root-agent store's lookup of a message a call may have delivered before an interruption.
// The error is the store's own display text.
class SentRootMessages {
 public:
  virtual ~SentRootMessages() = default;
  [[nodiscard]] virtual std::expected<std::optional<CommittedDelivery>, std::string> recover_sent_message(
      std::string_view session_id, std::string_view call_id, std::string_view target, std::string_view message,
      bool expect_reply) = 0;
};

// The success text: the delivery as a JSON object, two-space indentation.
std::string delivery_text(const CommittedDelivery& delivery);

// A message_root_agent call that no later record answers.
struct UnansweredSend {
  std::string call_id;
  dovek_formats::json::Value arguments;
};

// The message_root_agent calls of `records` without a result after them, in call order: the calls
// whose results the recovery of sent root messages writes.
std::vector<UnansweredSend> unanswered_sends(const std::vector<dovek_session_store::format::SessionItem>& records);

}  // namespace dovek_core::session::root_recovery
