#pragma once

// TOML text as a document the record layer reads: tables keep document order, every value keeps
// its byte span in the text, and a date-time stands as a table with the single key
// "$__toml_private_datetime" holding its text.

#include <cstdint>
#include <expected>
#include <string>
#include <string_view>

#include "formats/json_doc.h"

namespace dovek_config::toml_doc {

inline constexpr std::string_view kDatetimeKey = dovek_formats::json::kTomlDatetimeKey;

struct SyntaxFault {
  std::string message;
  uint32_t offset = 0;  // byte index in the text where the parser stopped
};

// The document refers to `text`, which must outlive it.
[[nodiscard]] std::expected<dovek_formats::json::Doc, SyntaxFault> parse(std::string_view text);

}  // namespace dovek_config::toml_doc
