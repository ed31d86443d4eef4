#pragma once

// Skills: directories named after the skill holding a SKILL.md (front matter with a one-line
// description, then Markdown instructions), found in the project skill directories, then the
// user's `skills` folder under the state root. Nothing is cached; every call scans again.

#include <expected>
#include <filesystem>
#include <optional>
#include <string>
#include <string_view>
#include <variant>
#include <vector>

#include "fs/io_error.h"

namespace dovek_config {
struct SkillsConfig;
}
namespace dovek_session_store::skills {
struct SkillContext;
}

namespace dovek_skills {

inline constexpr size_t kMaxSkillNameBytes = 64;
inline constexpr size_t kMaxDescriptionBytes = 1024;

struct SkillMeta {
  std::string name;
  std::string description;
  std::filesystem::path path;  // the SKILL.md
  bool project = false;        // read without following any link, here and when loaded

  friend bool operator==(const SkillMeta&, const SkillMeta&) = default;
};

struct SkillError {
  struct InvalidName {
    std::string name, reason;
  };
  struct NotFound {
    std::string name;
  };
  struct Read {
    std::string name;
    dovek_fs::io::IoError error;
  };
  struct Malformed {
    std::string name, reason;
  };
  std::variant<InvalidName, NotFound, Read, Malformed> kind;

  std::string message() const;
};

struct FrontMatter {
  std::string description;
  std::string body;
};

// The description and body of a SKILL.md text, or the reason it is malformed.
[[nodiscard]] std::expected<FrontMatter, std::string> parse_frontmatter(std::string_view text);

// False for over-long, built-in and disabled names, and for every name when skills are off.
bool skill_enabled(const dovek_config::SkillsConfig& config, std::string_view name);

// Reads an absolute path opening each component relative to the last without following any
// link, so a link anywhere on the path fails the read.
[[nodiscard]] std::expected<std::string, dovek_fs::io::IoError> read_skill_file_nofollow(
    const std::filesystem::path& path);

// The text of a listed skill's SKILL.md, read as its origin requires.
[[nodiscard]] std::expected<std::string, dovek_fs::io::IoError> read_skill_text(const SkillMeta& meta);

struct SkillsCatalog {
  std::vector<SkillMeta> skills;  // by name in byte order, names unique

  // Project directories first, in order, then `user_root`; an earlier one hides a later skill
  // of the same name.
  static SkillsCatalog for_workspace(const std::filesystem::path& user_root,
                                     const std::vector<std::filesystem::path>& project_dirs,
                                     const dovek_config::SkillsConfig& config);

  // The skills block for the session's instructions; none when no skill is listed.
  std::optional<std::string> render_system_block_with(bool builtins) const;
};

namespace project {
[[nodiscard]] std::expected<dovek_session_store::skills::SkillContext, SkillError> load_skill(
    const std::filesystem::path& user_root, const std::vector<std::filesystem::path>& project_dirs,
    std::string_view name, const dovek_config::SkillsConfig& config);
}

}  // namespace dovek_skills
