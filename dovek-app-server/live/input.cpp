/*
 * Turns a request's optional input into an admitted copy or the first error met, and keeps the set
 * of ids that makes a reused id a conflict. The two halves stay separate: checked_input looks at
 * the id's form alone, and whether it was used before is decided by claim.
 */
#include "dovek-app-server/live/input.h"

#include "formats/uuid.h"
#include "text/text.h"

namespace dovek_app_server::live {

namespace v1 = dovek_protocol::v1;

namespace {
constexpr size_t kMaxAttachments = 10;
}

std::expected<void, v1::Error> canonical_id(std::string_view id) {
  if (!dovek_formats::is_canonical_uuid(id))
    return std::unexpected(v1::Error{v1::ErrorCode::InvalidParams, "input id must be a canonical UUID"});
  return {};
}

std::expected<v1::TurnInput, v1::Error> checked_input(std::string_view thread_id, std::string_view requested_thread,
                                                      const std::optional<v1::TurnInput>& input) {
  if (!input) return std::unexpected(v1::Error{v1::ErrorCode::InvalidParams, "input is required"});
  // Blank text passes when something is attached: " \t\n" with one attachment is admitted, with
  // none it is refused.
  if (dovek_text::is_blank(input->text) && input->attachments.empty())
    return std::unexpected(v1::Error{v1::ErrorCode::InvalidParams, "input needs text or an attachment"});
  if (input->attachments.size() > kMaxAttachments)
    return std::unexpected(v1::Error{v1::ErrorCode::Attachment, "A message can carry at most 10 attachments"});
  if (requested_thread != thread_id)
    return std::unexpected(v1::Error{v1::ErrorCode::InvalidParams, "unknown thread_id"});
  if (auto ok = canonical_id(input->id); !ok) return std::unexpected(ok.error());
  return *input;
}

std::expected<void, v1::Error> InputIds::claim(const std::string& id) const {
  // One insert both tests and records: its bool is false when the id was present, and the set then
  // stays as it was.
  if (!used_.insert(id).second)
    return std::unexpected(v1::Error{v1::ErrorCode::Conflict, "input id has already been used in this session"});
  return {};
}

void InputIds::record(const std::string& id) const { used_.insert(id); }

bool InputIds::contains(const std::string& id) const { return used_.contains(id); }

}  // namespace dovek_app_server::live
