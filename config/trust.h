#pragma once

// Workspace trust: the `[projects]` entries of config.toml and the rules that match, record and
// remove them.
//
// Config wraps these as thin members over its `projects` map (ProjectsMap):
//   Config::trust_source(target)        -> trust_source(projects, target)
//   Config::trust_decision(target)      -> trust_decision(projects, target)
//   Config::trusted_roots()             -> trusted_roots(projects)
//   Config::persist_trust(root, level)  -> persist_trust(projects, root, level)
//   Config::untrust(root)               -> untrust(projects, root)
// The record `ProjectConfig` (with `TrustLevel`) is described for the record layer here, so the
// map reads and writes through dovek_formats::Codec like any other keyed table.

#include <expected>
#include <filesystem>
#include <map>
#include <optional>
#include <string>
#include <string_view>
#include <unordered_map>
#include <vector>

#include "config/error.h"
#include "env/environment.h"
#include "formats/codec_fwd.h"

namespace dovek_config::trust {

enum class TrustLevel { Trusted, Untrusted };

inline constexpr std::string_view kTrustLevelNames[] = {"trusted", "untrusted"};

// Read from config.toml, so with the TOML reader's forms and messages.
inline constexpr auto describe(dovek_formats::tag_t<TrustLevel>) {
  return dovek_formats::enumeration<TrustLevel>("TrustLevel", kTrustLevelNames).toml_form();
}

// "trusted" or "untrusted".
inline std::string_view to_string(TrustLevel level) { return dovek_formats::enum_name(level); }

// One entry of `[projects]`.
struct ProjectConfig {
  TrustLevel trust_level = TrustLevel::Trusted;

  friend bool operator==(const ProjectConfig&, const ProjectConfig&) = default;
};

// Keyed by the directory text exactly as written; std::less<std::string> orders by bytes.
using ProjectsMap = std::map<std::string, ProjectConfig>;

// The subject of a trust question: the workspace root decisions apply to, and the home
// directory; both canonical and in true-case form.
struct TrustTarget {
  std::filesystem::path root;
  std::filesystem::path home;
};

// The entry that governs a target: its key path and its level.
struct TrustSource {
  std::filesystem::path path;
  TrustLevel level;

  friend bool operator==(const TrustSource&, const TrustSource&) = default;
};

// Canonicalises `path` and finds its workspace root: the top of its git checkout, or the main
// checkout of a linked worktree. Reads the file system, changes nothing.
// The home folder is the environment's.
[[nodiscard]] std::expected<TrustTarget, ConfigError> resolve_trust_target(const std::filesystem::path& path,
                                                                           const dovek_env::Environment& env);

std::optional<TrustSource> trust_source(const ProjectsMap& projects, const TrustTarget& target);
// The configured keys resolved once, for the sources of many targets: trust_source resolves
// every key against the file system again at each call. A target's source is found by looking up
// its root and the folders above it, so its cost does not grow with the number of keys.
class TrustKeys {
 public:
  explicit TrustKeys(const ProjectsMap& projects);
  // As trust_source(projects, target).
  std::optional<TrustSource> source(const TrustTarget& target) const;

 private:
  // By the resolved key's components; of keys that resolve alike, the last in the map's order.
  std::unordered_map<std::string, TrustSource> by_path_;
};
std::optional<TrustLevel> trust_decision(const ProjectsMap& projects, const TrustTarget& target);
std::vector<std::filesystem::path> trusted_roots(const ProjectsMap& projects);
// Records the decision under the root's text (invalid UTF-8 replaced); refuses "/" and "".
[[nodiscard]] std::expected<void, ConfigError> persist_trust(ProjectsMap& projects, const std::filesystem::path& root,
                                                             TrustLevel level);
// Removes the entry whose key is exactly the root's text; true when one was removed.
bool untrust(ProjectsMap& projects, const std::filesystem::path& root);

// The canonical path a key stands for, when the key as written already is that canonical,
// true-case form and is not the file-system root.
std::optional<std::filesystem::path> trust_key_path(std::string_view key);
// The path rebuilt with each component's name as stored on disk.
std::filesystem::path true_case_path(const std::filesystem::path& path);

}  // namespace dovek_config::trust

DOVEK_DECLARE_CODEC(dovek_config::trust::ProjectConfig);
