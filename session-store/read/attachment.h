#pragma once

// The bytes of an image attached to a record of a saved session, in pages.

#include <cstdint>
#include <expected>
#include <filesystem>
#include <optional>
#include <string>

#include "session-store/read.h"

namespace dovek_session_store::read::attachment {

inline constexpr size_t kPageBytes = 524288;
inline constexpr uint64_t kMaxImageBytes = 20971520;

struct AttachmentReadRequest {
  std::filesystem::path root;  // the state root
  std::string account_id;
  std::string session_id;
  std::filesystem::path cwd;  // the workspace the client believes the session belongs to
  uint64_t record = 0;        // byte offset of the record's line
  uint32_t index = 0;         // the attachment's position within the record
  std::string sha256;
  uint64_t offset = 0;  // where in the attachment the page starts
};

struct AttachmentPage {
  std::string data;
  std::optional<uint64_t> next_offset;
  std::string media_type;
  std::string sha256;
  uint64_t size = 0;
};

[[nodiscard]] std::expected<AttachmentPage, ReadError> read(const AttachmentReadRequest& request);

}  // namespace dovek_session_store::read::attachment
