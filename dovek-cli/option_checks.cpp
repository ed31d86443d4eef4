#include "dovek-cli/option_checks.h"

#include <string_view>

#include "dovek-cli/duration.h"
#include "dovek-cli/matches.h"
#include "text/utf8.h"
#include "velmora-program/cli.h"

namespace velmora::option_checks {

std::string utf8_text(std::string& value) {
  return dovek_text::is_valid_utf8(value) ? std::string() : std::string("invalid UTF-8 was detected");
}

std::string path_value(std::string& value) {
  return value.empty() ? std::string("a path must not be empty") : std::string();
}

std::string signed_value(std::string& value) {
  return to_signed(value) ? std::string() : std::string("invalid digit found in string");
}

std::string unsigned_value(std::string& value) {
  if (to_unsigned(value)) return {};
  // The reasons of the standard number reader: digits alone that still fail are out of range.
  if (value.empty()) return "cannot parse integer from empty string";
  std::string_view digits = value;
  if (digits.starts_with('+')) digits.remove_prefix(1);
  const bool all_digits = !digits.empty() && digits.find_first_not_of("0123456789") == std::string_view::npos;
  return all_digits ? "number too large to fit in target type" : "invalid digit found in string";
}

std::string duration_value(std::string& value) {
  auto d = parse_duration(value);
  return d ? std::string() : d.error();
}

std::string version_line() { return std::string("velmora ") + velmora_program::kVersion; }

}  // namespace velmora::option_checks
