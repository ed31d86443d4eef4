#include "dovek-cli/option_checks.h"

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
  return to_unsigned(value) ? std::string() : std::string("invalid digit found in string");
}

std::string duration_value(std::string& value) {
  auto d = parse_duration(value);
  return d ? std::string() : d.error();
}

std::string version_line() { return std::string("velmora ") + velmora_program::kVersion; }

}  // namespace velmora::option_checks
