#include "dovek-cli/doctor/check.h"

#include <limits>

#include "config/redaction.h"
#include "formats/record.h"

namespace velmora::cmd::doctor {

constexpr auto describe(dovek_formats::tag_t<Issue>) {
  using namespace dovek_formats;
  using T = Issue;
  return record<T>("Issue", req("severity", &T::severity), req("cause", &T::cause),
                   opt("measured", &T::measured, kWriteNull), opt("expected", &T::expected, kWriteNull),
                   opt("remedy", &T::remedy, kWriteNull), req("fields", &T::fields));
}

constexpr auto describe(dovek_formats::tag_t<Check>) {
  using namespace dovek_formats;
  using T = Check;
  return record<T>("Check", req("id", &T::id), req("category", &T::category), req("status", &T::status),
                   req("summary", &T::summary), req("details", &T::details), req("issues", &T::issues),
                   opt("remediation", &T::remediation, kWriteNull), req("durationMs", &T::duration_ms));
}

}  // namespace velmora::cmd::doctor

DOVEK_DEFINE_RECORD_CODEC(velmora::cmd::doctor::Issue);
DOVEK_DEFINE_RECORD_CODEC(velmora::cmd::doctor::Check);

namespace velmora::cmd::doctor {

Check make_check(std::string id, std::string category, Status status, std::string summary,
                 std::vector<std::string> details, std::vector<Issue> issues, std::optional<std::string> remediation,
                 std::chrono::steady_clock::time_point started) {
  auto now = std::chrono::steady_clock::now();
  uint64_t ms = 0;
  if (now > started) {
    auto count = std::chrono::duration_cast<std::chrono::milliseconds>(now - started).count();
    ms = count < 0 ? 0 : static_cast<uint64_t>(count);
  }
  return Check{.id = std::move(id),
               .category = std::move(category),
               .status = status,
               .summary = std::move(summary),
               .details = std::move(details),
               .issues = std::move(issues),
               .remediation = std::move(remediation),
               .duration_ms = ms};
}

Check skipped_check(std::string id, std::string category, std::string summary, std::string_view reason,
                    std::chrono::steady_clock::time_point started) {
  std::string redacted = dovek_config::redaction::redact_value(reason);
  Issue issue{.severity = Status::Warning,
              .cause = "check skipped",
              .measured = redacted,
              .expected = std::nullopt,
              .remedy = "fix config.toml and rerun `velmora doctor`",
              .fields = {}};
  return make_check(std::move(id), std::move(category), Status::Warning, std::move(summary),
                    {"skip_reason: " + redacted}, {std::move(issue)}, /*remediation=*/std::nullopt, started);
}

std::vector<Check> skipped_for_config_error(std::string_view error, std::chrono::steady_clock::time_point started) {
  static constexpr std::string_view kSkipped[][3] = {
      {"velmora.computer", "computer", "Computer check skipped because config.toml did not load"},
      {"velmora.playwright", "playwright", "Playwright checks skipped because config.toml did not load"},
      {"velmora.mcp", "mcp", "MCP checks skipped because config.toml did not load"},
      {"velmora.memory", "memory", "memory checks skipped because config.toml did not load"},
      {"velmora.connectivity", "connectivity", "connectivity checks skipped because config.toml did not load"},
      {"velmora.models", "models", "model checks skipped because config.toml did not load"},
  };
  std::vector<Check> out;
  for (const auto& s : kSkipped)
    out.push_back(skipped_check(std::string(s[0]), std::string(s[1]), std::string(s[2]), error, started));
  return out;
}

Status derived_status(const std::vector<Issue>& issues) {
  if (issues.empty()) return Status::Ok;
  for (const auto& i : issues)
    if (i.severity == Status::Fail) return Status::Fail;
  return Status::Warning;
}

Check derived_check(std::string id, std::string category, std::string summary, std::vector<std::string> details,
                    std::vector<Issue> issues, std::optional<std::string> remediation,
                    std::chrono::steady_clock::time_point started) {
  Status status = derived_status(issues);
  return make_check(std::move(id), std::move(category), status, std::move(summary), std::move(details),
                    std::move(issues), std::move(remediation), started);
}

Issue issue(Status severity, std::string cause, std::optional<std::string> measured, std::optional<std::string> remedy,
            std::optional<std::string> expected) {
  return Issue{.severity = severity,
               .cause = std::move(cause),
               .measured = std::move(measured),
               .expected = std::move(expected),
               .remedy = std::move(remedy),
               .fields = {}};
}

std::string to_json(const Check& check) { return dovek_formats::to_json(check); }

}  // namespace velmora::cmd::doctor
