#pragma once

// The envelope a spoken request reaches the model in, and the meter of recent audio levels.

#include <cstdint>
#include <deque>
#include <optional>
#include <string>
#include <string_view>

namespace dovek_tui::voice {

// The four-line envelope around the trimmed, escaped spoken text.
std::string request_message(std::string_view spoken);

// The spoken text of an envelope; none for any other message.
std::optional<std::string> said_text(std::string_view message);

// Six block glyphs, oldest level first, padded in front with the lowest one. Holds at most six.
std::string level_meter(const std::deque<uint16_t>& levels);

}  // namespace dovek_tui::voice
