/*
 * Builds locations under one state root and refuses roots or names that could lead out of it. A
 * root is checked once on construction, after which locations are plain joins; names arriving as
 * data go through a shared component check first. Prompt sources hang off a second root, equal to
 * the first until another value's is taken over. Locating a project's cron file is the one step
 * here that asks the file system, since it needs the folder's real path.
 */
#include "config/paths.h"
#include "formats/digest.h"

#include <unistd.h>

#include <stdexcept>
#include <string>
#include <vector>

#include "fs/entry.h"
#include "fs/path.h"
#include "text/utf8.h"

namespace dovek_config::paths {

namespace {

namespace fsp = dovek_fs::path;
using dovek_formats::sha256_hex;

constexpr std::string_view kBadRoot = "state root must be an absolute directory without parent traversal";

[[nodiscard]] std::expected<std::filesystem::path, ConfigError> checked_join(const std::filesystem::path& base,
                                                                             std::string_view name,
                                                                             std::string_view label,
                                                                             std::string_view suffix = {}) {
  // The check sees the bare name, before the suffix is added: "." is a disallowed character, so
  // "consolidate.lock" would be refused while "consolidate" passes.
  if (auto ok = fsp::validate_path_component(name, label); !ok) return std::unexpected(ConfigError::io(ok.error()));
  return base / (std::string(name) + std::string(suffix));
}

// Makes a readable but lossy label: "my app" and "my_app" give the same slug. The digest appended
// by the caller is what keeps such folders apart.
std::string cron_slug(const std::filesystem::path& canonical) {
  std::optional<std::string> name = fsp::file_name(canonical);
  // The file system root has no last component, and the decoding below needs valid UTF-8; both
  // cases take the fixed label.
  if (!name || !dovek_text::is_valid_utf8(*name)) return "project";
  std::string slug;
  size_t count = 0;
  // Counts code points, not input bytes. Each adds one ASCII byte, so a slug is at most 48 bytes
  // long and a two-character name of six bytes becomes "__".
  for (size_t i = 0; i < name->size() && count < 48; ++count) {
    auto d = dovek_text::decode(*name, i);
    i += d.len;
    char32_t c = d.c;
    bool keep = (c < 0x80) && ((c >= 'a' && c <= 'z') || (c >= 'A' && c <= 'Z') || (c >= '0' && c <= '9') || c == '-' ||
                               c == '.' || c == '_');
    slug += keep ? static_cast<char>(c) : '_';
  }
  // Dots are kept above, so a slug made of dots alone is replaced here.
  if (slug.empty() || slug == "." || slug == "..") return "project";
  return slug;
}

}  // namespace

std::expected<Paths, ConfigError> Paths::discover(const dovek_env::Environment& env) {
  const std::optional<std::filesystem::path>& home = env.home();
  if (!home) return std::unexpected(ConfigError::message("could not resolve home directory"));
  // Goes through from_root, so a relative home directory is refused like any other relative root.
  return from_root(*home / ".velmora");
}

std::expected<Paths, ConfigError> Paths::from_root(std::filesystem::path root) {
  const std::string& text = root.native();
  // A path without a parent is the file system root itself, written "/" or "//".
  if (text.empty() || text[0] != '/' || !fsp::parent(root))
    return std::unexpected(ConfigError::message(std::string(kBadRoot)));
  // Compares whole components, so a name such as "a..b" is allowed. Nothing is resolved on disk,
  // which lets a root be named before it exists.
  for (const std::string& c : fsp::components(root)) {
    if (c == "..") return std::unexpected(ConfigError::message(std::string(kBadRoot)));
  }
  return Paths(std::move(root));
}

std::string Paths::unusable_root(const dovek_fs::io::IoError& error) const {
  std::string text = "Cannot use the state folder " + dovek_fs::path::path_to_text(root_) + ": " + error.message();
  using Kind = dovek_fs::io::ErrorKind;
  // The hint is added just for refusals, where ownership or write access is the likely cause;
  // other errors keep the system's message alone.
  if (error.kind() == Kind::PermissionDenied || error.kind() == Kind::ReadOnlyFilesystem)
    text += "; it must be a folder that this user owns and can write";
  return text;
}

Paths Paths::with_prompt_sources(const Paths& other) const& {
  Paths copy = *this;
  // Works on a copy, so the value it is called on keeps its own prompt root.
  return std::move(copy).with_prompt_sources(other);
}

Paths Paths::with_prompt_sources(const Paths& other) && {
  // root_ is left alone: config, sessions and the rest stay where they were, and only paths built
  // from prompt_root_ move.
  prompt_root_ = other.prompt_root_;
  return std::move(*this);
}

std::filesystem::path Paths::mcp_auth_file(std::string_view server_name) const {
  return root_ / "mcp-auth" / (std::string(server_name) + ".json");
}

std::filesystem::path Paths::subagent_session_dir(std::string_view root_session_id) const {
  return root_ / "subagents" / std::string(root_session_id);
}

std::expected<std::filesystem::path, ConfigError> Paths::root_agent_dir(std::string_view root_session_id) const {
  return checked_join(root_ / "root-agents", root_session_id, "root_session_id");
}

std::expected<std::filesystem::path, ConfigError> Paths::memory_lock_file(std::string_view lock_name) const {
  return checked_join(root_ / "memories" / "locks", lock_name, "memory_lock_name", ".lock");
}

std::expected<std::filesystem::path, ConfigError> Paths::project_memory_dir(std::string_view project_memory_key) const {
  return checked_join(root_ / "memories" / "projects", project_memory_key, "project_memory_key");
}

std::expected<std::filesystem::path, ConfigError> Paths::project_cron_jobs_file(
    const std::filesystem::path& cwd) const {
  auto fail = [&](const std::string& why) {
    return std::unexpected(
        ConfigError::message("could not resolve automation cwd " + fsp::path_to_text(cwd) + ": " + why));
  };
  // Resolving links and ".." first gives one folder one file, however it was reached. A missing
  // folder fails here.
  auto real = dovek_fs::file::real_path(cwd);
  if (!real) return fail(real.error().message());
  const std::filesystem::path& canonical = *real;
  // Hashes the full canonical path, not the last component, so folders of the same name under
  // different parents get different files.
  std::string digest = sha256_hex(fsp::path_to_text(canonical));
  return root_ / "cron" / "projects" / (cron_slug(canonical) + "-" + digest + ".json");
}

}  // namespace dovek_config::paths
