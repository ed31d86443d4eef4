/*
 * Turns schema text into a JSON value, throwing std::logic_error with the parser's message when it
 * is malformed.
 */
#include "dovek-tools/schema.h"

#include <stdexcept>

namespace dovek_tools::schema {

dovek_formats::json::Value parse(std::string_view text) {
  auto v = dovek_formats::json::parse(text);
  if (!v) throw std::logic_error("broken tool schema: " + v.error().to_string());
  return std::move(*v);
}

}  // namespace dovek_tools::schema
