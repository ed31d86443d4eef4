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

namespace {

// The reasons of the standard number reader for a value it refused: digits alone that still
// fail are out of range, on the side their sign says.
std::string number_refusal(std::string_view value, bool sign_allowed) {
  if (value.empty()) return "cannot parse integer from empty string";
  const bool negative = sign_allowed && value.starts_with('-');
  if (value.starts_with('+') || negative) value.remove_prefix(1);
  const bool all_digits = !value.empty() && value.find_first_not_of("0123456789") == std::string_view::npos;
  if (!all_digits) return "invalid digit found in string";
  return negative ? "number too small to fit in target type" : "number too large to fit in target type";
}

}  // namespace

// A value that is no UTF-8 text is refused as such before it is read as a number.
std::string signed_value(std::string& value) {
  if (auto bad = utf8_text(value); !bad.empty()) return bad;
  return to_signed(value) ? std::string() : number_refusal(value, /*sign_allowed=*/true);
}

std::string unsigned_value(std::string& value) {
  if (auto bad = utf8_text(value); !bad.empty()) return bad;
  return to_unsigned(value) ? std::string() : number_refusal(value, /*sign_allowed=*/false);
}

std::string duration_value(std::string& value) {
  auto d = parse_duration(value);
  return d ? std::string() : d.error();
}

std::string version_line() { return std::string("velmora ") + velmora_program::kVersion; }

}  // namespace velmora::option_checks
