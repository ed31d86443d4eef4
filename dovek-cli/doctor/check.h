#pragma once

// The check results of `velmora doctor`: one record per check, written under the check's id.

#include <chrono>
#include <cstdint>
#include <optional>
#include <string>
#include <string_view>
#include <vector>

#include "formats/codec_fwd.h"

namespace velmora::cmd::doctor {

enum class Status : uint8_t { Ok, Warning, Fail };
inline constexpr std::string_view kStatusNames[] = {"ok", "warning", "fail"};
inline constexpr auto describe(dovek_formats::tag_t<Status>) {
  return dovek_formats::enumeration<Status>("Status", kStatusNames);
}

struct Issue {
  Status severity = Status::Ok;
  std::string cause;
  std::optional<std::string> measured;
  std::optional<std::string> expected;
  std::optional<std::string> remedy;
  std::vector<std::string> fields;
};

struct Check {
  std::string id;  // also the key the report files it under
  std::string category;
  Status status = Status::Ok;
  std::string summary;
  std::vector<std::string> details;
  std::vector<Issue> issues;
  std::optional<std::string> remediation;
  uint64_t duration_ms = 0;
};

// A result whose duration runs from `started` to now, in whole milliseconds (0 when the clock
// reads earlier, saturating).
Check make_check(std::string id, std::string category, Status status, std::string summary,
                 std::vector<std::string> details, std::vector<Issue> issues, std::optional<std::string> remediation,
                 std::chrono::steady_clock::time_point started);

// A warning that the check did not run, its reason redacted.
Check skipped_check(std::string id, std::string category, std::string summary, std::string_view reason,
                    std::chrono::steady_clock::time_point started);

// The six checks that cannot run when config.toml does not load, with the load error as reason.
std::vector<Check> skipped_for_config_error(std::string_view error, std::chrono::steady_clock::time_point started);

// ok without issues, fail when any issue fails, warning otherwise.
Status derived_status(const std::vector<Issue>& issues);

// A result whose status follows from its issues.
Check derived_check(std::string id, std::string category, std::string summary, std::vector<std::string> details,
                    std::vector<Issue> issues, std::optional<std::string> remediation,
                    std::chrono::steady_clock::time_point started);

// An issue without measured, expected or fields, the common shape.
Issue issue(Status severity, std::string cause, std::optional<std::string> measured = std::nullopt,
            std::optional<std::string> remedy = std::nullopt, std::optional<std::string> expected = std::nullopt);

// The check's object, as compact JSON.
std::string to_json(const Check& check);

}  // namespace velmora::cmd::doctor

DOVEK_DECLARE_CODEC(velmora::cmd::doctor::Issue);
DOVEK_DECLARE_CODEC(velmora::cmd::doctor::Check);
