#pragma once

// One page of a saved session's stored attachment, as a client names it by the record that holds
// it: for the server's read request and for the command line's native boundary. Blocking.

#include <expected>
#include <filesystem>
#include <string>

#include "dovek-protocol/v1/dovek.pb.h"
#include "session-store/read.h"

namespace dovek_app_server::session_attachment {

using dovek_session_store::read::ReadError;

// The attachment of `request.source` in `account_id`'s session under `state_root`; "missing
// attachment reference" (invalid data) without a source.
[[nodiscard]] std::expected<dovek_protocol::v1::SessionAttachmentPage, ReadError> read(
    const std::filesystem::path& state_root, std::string account_id,
    const dovek_protocol::v1::SessionAttachmentReadRequest& request);

// The same for a request that carries its state folder and account; "missing attachment request"
// (invalid data) without its read part.
[[nodiscard]] std::expected<dovek_protocol::v1::SessionAttachmentPage, ReadError> read(
    const dovek_protocol::v1::SessionAttachmentRequest& request);

}  // namespace dovek_app_server::session_attachment
