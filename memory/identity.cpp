#include "memory/identity.h"

#include "env/environment.h"
#include "formats/digest.h"
#include "fs/entry.h"
#include "fs/path.h"
#include "memory/files.h"
#include "process/git.h"
#include "text/utf8.h"

namespace dovek_memory::identity {

namespace {

// Git did not answer within the time given it.
struct NoAnswer {};

// The common git folder of the repository around `dir`, none when git cannot tell. Git and what it
// started are stopped when it runs over its time or `stop` is requested.
[[nodiscard]] std::expected<std::optional<std::filesystem::path>, NoAnswer> git_common_dir(
    const std::filesystem::path& dir, std::chrono::steady_clock::duration time_limit, std::stop_token stop = {}) {
  auto ran = dovek_process::git::run_blocking({
      .args = {"-C", dir.native(), "rev-parse", "--path-format=absolute", "--git-common-dir"},
      .env = dovek_env::Environment::capture(),
      .search = dovek_process::Search::ProcessPath,
      .own_process_group = true,
      .time_limit = time_limit,
      .stop = std::move(stop),
  });
  if (!ran && ran.error().kind == dovek_process::git::Failure::Kind::TimedOut) return std::unexpected(NoAnswer{});
  if (!ran || !ran->status.success()) return std::nullopt;
  const std::string& out = ran->out;
  if (!dovek_text::is_valid_utf8(out)) return std::nullopt;
  auto trimmed = dovek_text::trim_white_space(out);
  if (trimmed.empty()) return std::nullopt;
  auto canonical = dovek_fs::file::real_path(std::filesystem::path(std::string(trimmed)));
  if (!canonical) return std::nullopt;
  return std::move(*canonical);
}

std::string key_name(const std::filesystem::path& root) {
  std::filesystem::path source = root;
  if (dovek_fs::path::file_name(root) == ".git") source = dovek_fs::path::parent(root).value_or(root);
  auto name = dovek_fs::path::file_name(source);
  std::string text = name && dovek_text::is_valid_utf8(*name) ? *name : std::string("project");
  std::string out;
  size_t chars = 0;
  for (size_t i = 0; i < text.size() && chars < kKeyNameChars; ++chars) {
    auto d = dovek_text::decode(text, i);
    char c = text[i];
    bool keep = d.len == 1 && ((c >= 'A' && c <= 'Z') || (c >= 'a' && c <= 'z') || (c >= '0' && c <= '9') || c == '-');
    out.push_back(keep ? c : '_');
    i += d.len;
  }
  return out;
}

}  // namespace

std::expected<ProjectMemoryIdentity, MemoryError> ProjectMemoryIdentity::resolve(
    const std::filesystem::path& dir, std::stop_token stop, std::chrono::steady_clock::duration limit) {
  auto canonical = dovek_fs::file::real_path(dir);
  if (!canonical) return std::unexpected(MemoryError(canonical.error()));
  auto root = git_common_dir(*canonical, limit, std::move(stop)).value_or(std::nullopt);
  return from_canonical_root(root ? std::move(*root) : std::move(*canonical));
}

std::optional<ProjectMemoryIdentity> ProjectMemoryIdentity::resolve_within(const std::filesystem::path& dir,
                                                                           std::chrono::steady_clock::duration limit) {
  auto canonical = dovek_fs::file::real_path(dir);
  if (!canonical) return std::nullopt;
  auto root = git_common_dir(*canonical, limit);
  if (!root) return std::nullopt;
  return from_canonical_root(*root ? std::move(**root) : std::move(*canonical));
}

ProjectMemoryIdentity ProjectMemoryIdentity::from_canonical_root(std::filesystem::path canonical_root) {
  std::string digest = dovek_formats::sha256_hex(canonical_root.native());
  std::string key = key_name(canonical_root) + "-" + digest.substr(0, 24);
  return ProjectMemoryIdentity{std::move(canonical_root), std::move(key)};
}

}  // namespace dovek_memory::identity
