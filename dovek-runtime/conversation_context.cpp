/*
 * Renders the environment block as escaped markup and gathers it with the project instructions and
 * the nested tracker. Collection runs discovery first, because the block's workspace root and git
 * flag come from the discovered context. Date and zone name are chosen as a pair: the local date
 * with the zone's name when both a name and an offset are known, else the UTC date with Etc/UTC.
 * The zone name comes from the environment handed in, while SystemRuntime asks the C library for
 * the offset.
 */
#include "dovek-runtime/conversation_context.h"

#include <unistd.h>

#include <ctime>

#include "config/config.h"
#include "env/environment.h"
#include "fs/entry.h"
#include "fs/path.h"
#include "text/text.h"
#include "text/utf8.h"

namespace dovek_runtime::context {

namespace fs = std::filesystem;

namespace {

// An exclusive bound on either side of zero: 93600 seconds are 26 hours, so an offset of 25:59:59
// passes and one of 26:00:00 counts as unknown.
constexpr long kMaxOffsetSeconds = 93600;

std::string markup_escaped(std::string_view s) {
  std::string out;
  dovek_text::append_markup_escaped(out, s, /*apostrophe=*/true);
  return out;
}

// Only the value is escaped; the name goes into both tags as it is, so it has to be a plain tag
// name.
void element(std::string& out, std::string_view name, std::string_view value) {
  out += "  <";
  out += name;
  out += ">";
  out += markup_escaped(value);
  out += "</";
  out += name;
  out += ">\n";
}

std::string format_date(std::chrono::sys_days day) {
  std::chrono::year_month_day ymd(day);
  int y = static_cast<int>(ymd.year());
  char buf[32];
  std::snprintf(buf, sizeof buf, "%04d-%02u-%02u", y, static_cast<unsigned>(ymd.month()),
                static_cast<unsigned>(ymd.day()));
  return buf;
}

// A zone name is made of the characters zone files are named with, and names a file of `dir`.
bool plausible_zone(std::string_view name, const fs::path& dir) {
  // A leading slash must go because joining an absolute path to `dir` would drop `dir`; ".." could
  // climb out of it, and is refused even inside a longer component.
  if (name.empty() || name.front() == '/' || name.find("..") != std::string_view::npos) return false;
  // The comma and the dot are not in the set, so a POSIX rule like "PST8PDT,M3.2.0,M11.1.0"
  // already stops here. "XYZ3" passes and is turned down by the file check.
  for (char c : name) {
    bool ok = (c >= 'A' && c <= 'Z') || (c >= 'a' && c <= 'z') || (c >= '0' && c <= '9') || c == '/' || c == '_' ||
              c == '-' || c == '+';
    if (!ok) return false;
  }
  std::error_code ec;
  // A directory such as "Europe" is no zone. With the error_code a failed lookup reads as false
  // instead of throwing.
  return fs::is_regular_file(dir / name, ec);
}

// The zone a zone file holds: what follows "zoneinfo/" in its path, or else in the target of the
// link it is.
std::optional<std::string> zone_of_file(const fs::path& file) {
  std::string text = file.string();
  size_t at = text.find("zoneinfo/");
  if (at == std::string::npos) {
    // The path itself says nothing, as with /etc/localtime, so the link's target is searched: one
    // ending in zoneinfo/Europe/Paris gives "Europe/Paris".
    auto target = dovek_fs::file::read_link(file);
    if (!target) return std::nullopt;
    text = target->string();
    at = text.find("zoneinfo/");
    if (at == std::string::npos) return std::nullopt;
  }
  // "zoneinfo/" has nine characters, and the first occurrence counts.
  std::string name = text.substr(at + 9);
  // Both prefixes are six characters long and name parallel trees of the same zones:
  // "posix/America/Los_Angeles" becomes "America/Los_Angeles".
  if (name.starts_with("posix/") || name.starts_with("right/")) name = name.substr(6);
  if (name.empty()) return std::nullopt;
  return name;
}

}  // namespace

std::optional<UtcOffset> SystemRuntime::local_offset() const {
  std::time_t now = std::time(nullptr);
  std::tm local{};
  if (localtime_r(&now, &local) == nullptr) return std::nullopt;
  long off = local.tm_gmtoff;
  if (off >= kMaxOffsetSeconds || off <= -kMaxOffsetSeconds) return std::nullopt;
  int total = static_cast<int>(off);
  // Integer division truncates toward zero, so each part keeps the sign of the whole: -12600 gives
  // -3, -30 and 0, which total_seconds() adds up to -12600 again.
  return UtcOffset{total / 3600, (total % 3600) / 60, total % 60};
}

std::optional<std::string> system_time_zone(const dovek_env::Environment& env) {
  // The C library's local time follows TZ whenever it is set, so the name must come from TZ too:
  // one that names no zone (a POSIX rule such as "XYZ3", a missing file) gives no name rather than
  // /etc/localtime's, whose zone the local date would not be in.
  auto tz = env.get("TZ");
  if (!tz) return zone_of_file("/etc/localtime");
  std::string_view value = *tz;
  // Once the colon is gone an empty value can remain; plausible_zone refuses it, so an empty TZ
  // gives no name.
  if (value.starts_with(':')) value.remove_prefix(1);
  fs::path dir = "/usr/share/zoneinfo";
  // A non-empty TZDIR replaces the default folder and is not searched in addition to it.
  if (auto tzdir = env.get("TZDIR"); tzdir && !tzdir->empty()) dir = std::string(*tzdir);
  if (!value.starts_with('/')) return plausible_zone(value, dir) ? std::optional<std::string>(value) : std::nullopt;
  // A zone file named by its path.
  std::error_code ec;
  if (!fs::is_regular_file(std::string(value), ec)) return std::nullopt;
  auto name = zone_of_file(std::string(value));
  // The name cut from the path must also exist under `dir`, so a file from some other zoneinfo
  // tree is named only when `dir` knows the same zone.
  if (name && plausible_zone(*name, dir)) return name;
  return std::nullopt;
}

std::string shell_name(const dovek_env::Environment& env) {
  std::optional<std::string_view> value;
  for (std::string_view var : {"SHELL", "COMSPEC"}) {
    auto v = env.get(var);
    // Text that is not UTF-8 is passed over in favour of the next variable. A valid SHELL ends the
    // search even when no name comes of it: "/bin/" gives "unknown" although COMSPEC may be set.
    if (v && dovek_text::is_valid_utf8(*v)) {
      value = *v;
      break;
    }
  }
  if (!value) return "unknown";
  std::string_view trimmed = dovek_text::trim_white_space(*value);
  size_t sep = trimmed.find_last_of("/\\");
  std::string_view name = sep == std::string_view::npos ? trimmed : trimmed.substr(sep + 1);
  return name.empty() ? "unknown" : std::string(name);
}

std::string render_environment(const std::string& cwd_text,
                               const dovek_project_instructions::ProjectInstructionsContext& ctx,
                               const EnvironmentInputs& inputs) {
  static const dovek_env::Environment kNoEnv;
  const dovek_env::Environment& env = inputs.env ? *inputs.env : kNoEnv;
  SystemRuntime system;
  const Runtime& runtime = inputs.runtime ? *inputs.runtime : system;
  // Read once, so the UTC day and the local day below are computed from the same instant.
  auto now = inputs.now.value_or(std::chrono::system_clock::now());

  auto utc_day = std::chrono::floor<std::chrono::days>(now);
  std::string date = format_date(utc_day);
  std::optional<std::string> zone = "Etc/UTC";
  // A filled outer optional wins even when the inner one is empty; the system lookup then does not
  // run.
  auto name = inputs.zone_name ? *inputs.zone_name : system_time_zone(env);
  if (name && !name->empty()) {
    if (auto offset = runtime.local_offset()) {
      // Date and zone change together, so a local date never stands beside Etc/UTC. At 23:30 UTC
      // on 6 March an offset of one hour gives 00:30 on the 7th, hence the 7th is printed.
      date = format_date(std::chrono::floor<std::chrono::days>(now + std::chrono::seconds(offset->total_seconds())));
      zone = *name;
    }
  }

  std::string out = "<environment_context>\n";
  element(out, "cwd", cwd_text);
  element(out, "workspace_root", dovek_fs::path::path_to_text(ctx.workspace.root));
  element(out, "is_git_repository", ctx.workspace.is_git ? "true" : "false");
  element(out, "shell", shell_name(env));
  element(out, "current_date", date);
  if (zone && !zone->empty()) element(out, "timezone", *zone);
  out += "</environment_context>";
  return out;
}

RuntimeContextBlocks collect_for_config_with_cwd(const fs::path& state_root, const dovek_config::Config& config,
                                                 const fs::path& cwd, const CollectOptions& options) {
  // Discovery runs even when this is false, since the environment block still needs the workspace
  // root and the git flag.
  bool read_instructions = config.include_project_instructions && options.workspace_trusted;
  dovek_project_instructions::DiscoverOptions discover = options.discover;
  if (const auto* env = options.environment.env) {
    // Git gets the variables of the injected environment unless the caller chose some for it. Only
    // the local copy of the options changes.
    if (discover.git.env.empty()) discover.git.env = env->variables();
  }
  auto ctx = dovek_project_instructions::ProjectInstructionsContext::discover(cwd, state_root / "AGENTS.md",
                                                                              read_instructions, discover);
  RuntimeContextBlocks blocks;
  if (config.include_environment_context)
    blocks.environment = render_environment(dovek_fs::path::path_to_text(cwd), ctx, options.environment);
  blocks.instructions = ctx.block;
  blocks.nested = ctx.nested_tracker();
  return blocks;
}

}  // namespace dovek_runtime::context
