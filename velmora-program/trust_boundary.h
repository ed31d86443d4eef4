#pragma once

// The workspace-trust boundary command's records and steps: its one-line JSON request, tagged by
// `action`, and its one-line report; the trust target of a canonical folder, and inspecting or
// changing its saved decision under config.lock.

#include <expected>
#include <filesystem>
#include <optional>
#include <string>
#include <string_view>
#include <variant>

#include "config/trust.h"
#include "env/environment.h"
#include "formats/codec_fwd.h"
#include "velmora-program/error.h"

namespace dovek_config {
struct Config;
namespace paths {
class Paths;
}
}  // namespace dovek_config

namespace velmora_program::trust_boundary {

struct TrustRequest {
  struct Inspect {
    std::string path;
  };
  struct Grant {
    std::string path;
    std::string expected_root;
  };
  struct Revoke {
    std::string path;
    std::string expected_root;
  };
  std::variant<Inspect, Grant, Revoke> value;
};

struct TrustReport {
  std::string root;
  bool persistable = false;
  std::string decision;  // "trusted", "untrusted" or "unknown"
  std::optional<std::string> source;
};

// The request of one line (its line feed included); the JSON reader's refusal otherwise.
[[nodiscard]] std::expected<TrustRequest, std::string> read_trust_request(std::string_view line);
// The report as one compact JSON object, members in their fixed order, without the line feed.
std::string write_trust_report(const TrustReport& report);

// The trust target of a non-empty, absolute, UTF-8 folder path that is its own canonical path.
[[nodiscard]] std::expected<dovek_config::trust::TrustTarget, CliError> canonical_trust_target(
    const std::filesystem::path& path, const dovek_env::Environment& env);
// The same, when it is `expected_root` and has a parent folder.
[[nodiscard]] std::expected<dovek_config::trust::TrustTarget, CliError> expected_trust_target(
    const std::filesystem::path& path, const std::filesystem::path& expected_root, const dovek_env::Environment& env);
// What the configuration says of the target.
[[nodiscard]] std::expected<TrustReport, CliError> inspect_trust(const dovek_config::Config& config,
                                                                 const dovek_config::trust::TrustTarget& target);
// Records trusted (grant) or untrusted for the target in a loaded configuration; its report after.
[[nodiscard]] std::expected<TrustReport, CliError> apply_trust_change(dovek_config::Config& config,
                                                                      const std::filesystem::path& path,
                                                                      const std::filesystem::path& expected_root,
                                                                      bool grant, const dovek_env::Environment& env);
// The same under config.lock, saved; the report after the change.
[[nodiscard]] std::expected<TrustReport, CliError> change_trust(const dovek_config::paths::Paths& paths,
                                                                const std::filesystem::path& path,
                                                                const std::filesystem::path& expected_root, bool grant,
                                                                const dovek_env::Environment& env);

}  // namespace velmora_program::trust_boundary

DOVEK_DECLARE_CODEC(velmora_program::trust_boundary::TrustRequest);
DOVEK_DECLARE_CODEC(velmora_program::trust_boundary::TrustReport);
