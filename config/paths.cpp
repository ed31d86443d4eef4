#include "config/paths.h"
#include "formats/digest.h"

#include <pwd.h>
#include <unistd.h>

#include <climits>
#include <cstdlib>
#include <stdexcept>
#include <string>
#include <vector>

#include "fs/path.h"

namespace dovek_config::paths {

namespace {

namespace fsp = dovek_fs::path;
using dovek_formats::sha256_hex;

constexpr std::string_view kBadRoot = "state root must be an absolute directory without parent traversal";

std::expected<std::filesystem::path, ConfigError> checked_join(const std::filesystem::path& base, std::string_view name,
                                                               std::string_view label, std::string_view suffix = {}) {
  if (auto ok = fsp::validate_path_component(name, label); !ok) return std::unexpected(ConfigError::io(ok.error()));
  return base / (std::string(name) + std::string(suffix));
}

// Decodes one UTF-8 scalar value of valid text at `i`.
char32_t next_scalar(std::string_view s, size_t& i) {
  unsigned char b0 = static_cast<unsigned char>(s[i]);
  size_t n = b0 < 0x80 ? 1 : b0 >= 0xF0 ? 4 : b0 >= 0xE0 ? 3 : 2;
  char32_t c = n == 1 ? b0 : (b0 & (0x7F >> n));
  for (size_t k = 1; k < n; ++k) c = (c << 6) | (static_cast<unsigned char>(s[i + k]) & 0x3F);
  i += n;
  return c;
}

std::string cron_slug(const std::filesystem::path& canonical) {
  std::optional<std::string> name = fsp::file_name(canonical);
  if (!name || fsp::to_string_lossy(std::string_view(*name)) != *name) return "project";
  std::string slug;
  size_t count = 0;
  for (size_t i = 0; i < name->size() && count < 48; ++count) {
    char32_t c = next_scalar(*name, i);
    bool keep = (c < 0x80) && ((c >= 'a' && c <= 'z') || (c >= 'A' && c <= 'Z') || (c >= '0' && c <= '9') || c == '-' ||
                               c == '.' || c == '_');
    slug += keep ? static_cast<char>(c) : '_';
  }
  if (slug.empty() || slug == "." || slug == "..") return "project";
  return slug;
}

}  // namespace

std::optional<std::filesystem::path> home_dir() {
  if (const char* home = std::getenv("HOME"); home != nullptr && *home != '\0') return std::filesystem::path(home);
  long size = ::sysconf(_SC_GETPW_R_SIZE_MAX);
  std::vector<char> buf(size > 0 ? static_cast<size_t>(size) : 16384);
  struct passwd pw;
  struct passwd* found = nullptr;
  if (::getpwuid_r(::getuid(), &pw, buf.data(), buf.size(), &found) != 0 || found == nullptr) return std::nullopt;
  if (found->pw_dir == nullptr || *found->pw_dir == '\0') return std::nullopt;
  return std::filesystem::path(found->pw_dir);
}

std::expected<Paths, ConfigError> Paths::discover() {
  std::optional<std::filesystem::path> home = home_dir();
  if (!home) return std::unexpected(ConfigError::message("could not resolve home directory"));
  return from_root(*home / ".velmora");
}

std::expected<Paths, ConfigError> Paths::from_root(std::filesystem::path root) {
  const std::string& text = root.native();
  if (text.empty() || text[0] != '/' || !fsp::parent(root))
    return std::unexpected(ConfigError::message(std::string(kBadRoot)));
  for (const std::string& c : fsp::components(root)) {
    if (c == "..") return std::unexpected(ConfigError::message(std::string(kBadRoot)));
  }
  return Paths(std::move(root));
}

Paths Paths::with_prompt_sources(const Paths& other) const& {
  Paths copy = *this;
  return std::move(copy).with_prompt_sources(other);
}

Paths Paths::with_prompt_sources(const Paths& other) && {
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
  if (cwd.native().find('\0') != std::string::npos) return fail("file name contained an unexpected NUL byte");
  char buf[PATH_MAX];
  if (::realpath(cwd.c_str(), buf) == nullptr) return fail(dovek_fs::io::IoError::last_os_error().message());
  std::filesystem::path canonical(buf);
  std::string digest = sha256_hex(fsp::path_to_text(canonical));
  return root_ / "cron" / "projects" / (cron_slug(canonical) + "-" + digest + ".json");
}

}  // namespace dovek_config::paths
