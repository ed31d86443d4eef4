#pragma once

// The page count of a PDF document, from its own page tree.

#include <cstdint>
#include <expected>
#include <string>
#include <string_view>

namespace dovek_core::session::pdf_pages {

[[nodiscard]] std::expected<uint64_t, std::string> page_count(std::string_view bytes);

}  // namespace dovek_core::session::pdf_pages
