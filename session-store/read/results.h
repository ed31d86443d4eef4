#pragma once

// The full text of one tool result, in pages, from its record or from its spool file.

#include <cstdint>
#include <expected>
#include <filesystem>
#include <optional>
#include <string>
#include <string_view>

#include "session-store/read.h"

namespace dovek_session_store::read::results {

inline constexpr size_t kPageBytes = 65536;

struct ResultPage {
  std::string content;  // at most 64 KiB, ending on a character boundary
  std::optional<uint64_t> next_offset;
  uint64_t total_bytes = 0;
  uint8_t ui_hidden_suffix_lines = 0;  // on the last page only
};

// The page at `offset` of the result of `call_id`, reading the transcript no further than
// `limit` bytes. The session must belong to `account_id`.
[[nodiscard]] std::expected<ResultPage, ReadError> read_result(const std::filesystem::path& transcript,
                                                               const std::filesystem::path& spool_dir,
                                                               std::string_view session_id, std::string_view account_id,
                                                               std::string_view call_id, uint64_t offset,
                                                               std::optional<uint64_t> limit);

}  // namespace dovek_session_store::read::results
