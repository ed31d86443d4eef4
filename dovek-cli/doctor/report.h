#pragma once

// The doctor's report: every check under its id, the overall status, and its two renderings.

#include <cstdint>
#include <map>
#include <string>
#include <vector>

#include "config/version.h"
#include "dovek-cli/doctor/check.h"
#include "formats/codec_fwd.h"
#include "formats/time.h"

namespace velmora::cmd::doctor {

inline constexpr std::string_view kProgramVersion = dovek_config::kProgramVersion;

struct Report {
  uint32_t schema_version = 1;
  std::string generated_at;
  Status overall_status = Status::Ok;
  std::string velmora_version{kProgramVersion};
  std::map<std::string, Check> checks;  // by id, ascending bytes
};

// The report of `checks`: the greatest status overall; a later check replaces an earlier one of
// the same id.
Report assemble(std::vector<Check> checks, const dovek_formats::Timestamp& now);

// RFC 3339 in UTC with "Z", the fraction only as long as it needs; the epoch when it cannot be
// written.
std::string generated_at(const dovek_formats::Timestamp& now);

struct TextOptions {
  bool summary = false;
  bool color = false;
  bool ascii = false;
};

std::string render_text(const Report& report, const TextOptions& options);
// The pretty JSON document, without a final line feed.
std::string render_json(const Report& report);

// Whether standard output takes color by the usual variables and whether it is a terminal.
bool stdout_supports_color(const dovek_env::Environment& env, bool stdout_is_terminal);

}  // namespace velmora::cmd::doctor

DOVEK_DECLARE_CODEC(velmora::cmd::doctor::Report);
