#include "dovek-app-server/workspace/allowed_roots.h"

#include <sys/stat.h>

#include <algorithm>
#include <system_error>

#include "config/config.h"
#include "config/trust.h"
#include "env/environment.h"
#include "fs/entry.h"
#include "fs/io_error.h"
#include "fs/path.h"
#include "log/log.h"

namespace dovek_app_server::workspace {

namespace fs = std::filesystem;

namespace {

constexpr const char* kOutside = "That folder is outside the folders this machine allows";

std::string io_text(const std::error_code& ec) { return dovek_fs::io::IoError::from_errno(ec.value()).message(); }

bool is_folder(const fs::path& p) {
  std::error_code ec;
  return fs::is_directory(p, ec);
}

// Only existing folders, sorted, without duplicates and without folders inside another one.
std::vector<fs::path> normalize_roots(std::vector<fs::path> roots) {
  std::erase_if(roots, [](const fs::path& p) { return !is_folder(p); });
  std::sort(roots.begin(), roots.end(), [](const fs::path& a, const fs::path& b) {
    return dovek_fs::path::components(a) < dovek_fs::path::components(b);
  });
  std::vector<fs::path> out;
  for (auto& r : roots) {
    if (!out.empty() && dovek_fs::path::starts_with_components(r, out.back())) continue;
    out.push_back(std::move(r));
  }
  return out;
}

// Canonical forms of `paths`, skipping the missing ones; any other failure is returned.
[[nodiscard]] std::expected<std::vector<fs::path>, std::string> canonical_root(const std::vector<fs::path>& paths) {
  std::vector<fs::path> out;
  for (const auto& p : paths) {
    std::error_code ec;
    auto c = fs::canonical(p, ec);
    if (ec == std::errc::no_such_file_or_directory) continue;
    if (ec) return std::unexpected(io_text(ec));
    out.push_back(std::move(c));
  }
  return normalize_roots(std::move(out));
}

[[nodiscard]] std::expected<fs::path, std::string> resolve_existing(const std::string& text) {
  if (text.empty()) return std::unexpected("path is required");
  if (text.size() > 4096) return std::unexpected("path is too long");
  if (text.find('\0') != std::string::npos) return std::unexpected("path contains a NUL byte");
  if (text.front() != '/') return std::unexpected("path must be absolute");
  std::error_code ec;
  auto c = fs::canonical(text, ec);
  if (ec == std::errc::no_such_file_or_directory) return std::unexpected("That path does not exist");
  if (ec) return std::unexpected("Could not read that path: " + io_text(ec));
  return c;
}

bool lies_inside_any(const fs::path& p, const std::vector<fs::path>& roots) {
  return std::any_of(roots.begin(), roots.end(),
                     [&](const fs::path& r) { return dovek_fs::path::starts_with_components(p, r); });
}

bool admitted(const AllowedRoots& roots, const fs::path& path, const dovek_env::Environment& env) {
  if (lies_inside_any(path, roots.roots)) return true;
  if (auto st = dovek_fs::file::symlink_status(roots.scratch); st && S_ISDIR(st->st_mode)) {
    std::error_code ec;
    auto scratch = fs::canonical(roots.scratch, ec);
    if (!ec && dovek_fs::path::starts_with_components(path, scratch) && !dovek_fs::path::same_components(path, scratch))
      return true;
  }
  if (!roots.trust) return false;
  fs::path folder = is_folder(path) ? path : path.parent_path();
  if (folder.empty()) return false;
  auto target = dovek_config::trust::resolve_trust_target(folder, env);
  if (!target) return false;
  auto config = dovek_config::Config::load(*roots.trust);
  if (!config) {
    dovek_log::warn("dovek_app_server::workspace", "could not read workspace trust",
                    {{"error", config.error().to_string()}});
    return false;
  }
  return config->trust_decision(*target) == dovek_config::trust::TrustLevel::Trusted;
}

}  // namespace

std::expected<fs::path, std::string> home_folder(const dovek_env::Environment& env) {
  auto home = env.get("HOME");
  if (!home || home->empty() || home->front() != '/') return std::unexpected("could not resolve the home folder");
  return fs::path(std::string(*home));
}

std::expected<AllowedRoots, std::string> allowed_roots(const dovek_config::Config& config,
                                                       const dovek_config::paths::Paths& paths,
                                                       const dovek_env::Environment& env) {
  AllowedRoots out;
  out.scratch = paths.scratch_dir();
  if (config.app_server && !config.app_server->allowed_roots.empty()) {
    for (const auto& r : config.app_server->allowed_roots) {
      if (!r.native().starts_with('/'))
        return std::unexpected("app_server.allowed_roots must be absolute: " + r.string());
    }
    auto roots = canonical_root(config.app_server->allowed_roots);
    if (!roots) return std::unexpected(roots.error());
    if (roots->empty()) return std::unexpected("None of app_server.allowed_roots exist");
    out.roots = std::move(*roots);
    return out;
  }
  auto home = home_folder(env);
  if (!home) return std::unexpected(home.error());
  auto roots = canonical_root({*home});
  if (!roots) return std::unexpected(roots.error());
  out.roots = std::move(*roots);
  out.trust = paths;
  return out;
}

std::expected<fs::path, std::string> thread_cwd(const AllowedRoots& roots, const fs::path& cwd,
                                                const dovek_env::Environment& env) {
  auto path = resolve_existing(cwd.native());
  if (!path) return path;
  if (!admitted(roots, *path, env)) return std::unexpected(kOutside);
  if (!is_folder(*path)) return std::unexpected("cwd must be a folder");
  return path;
}

}  // namespace dovek_app_server::workspace
