#pragma once

#include <cstdint>
#include <expected>
#include <filesystem>
#include <optional>
#include <string_view>

#include "session-store/format/storage_error.h"

namespace dovek_session_store::format {
class SessionItem;
}

namespace dovek_session_store::recency {

// Whether a line stands for the start of work in a turn: such lines carry a recency stamp.
bool starts_work(const format::SessionItem& item);

// Moves the session's recency in its overlay forward to `at_unix_ms`, and always by at least
// one millisecond, so the order of sessions follows their activity even when the clock steps
// back. A turn already indexed is left alone. A time before 1970 is negative.
[[nodiscard]] std::expected<void, format::StorageError> advance(const std::filesystem::path& transcript,
                                                                std::optional<std::string_view> turn_id,
                                                                int64_t at_unix_ms);

// A turn's start time as the clock's milliseconds give it, held where a recency goes: a time past
// the largest signed value keeps that value.
int64_t saturated_ms(uint64_t at_unix_ms);

}  // namespace dovek_session_store::recency
