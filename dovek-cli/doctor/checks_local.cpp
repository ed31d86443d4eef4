// The first stage's checks: the machine, the program, the toolchain, the terminal, config.toml,
// the stored sign-in, the state folders and the updater's record.

#include <sys/ioctl.h>
#include <sys/stat.h>
#include <unistd.h>

#include <algorithm>
#include <cerrno>
#include <cstdio>
#include <cstring>

#include "config/config.h"
#include "config/paths.h"
#include "config/redaction.h"
#include "config/version.h"
#include "dovek-auth/token.h"
#include "dovek-cli/doctor/checks.h"
#include "dovek-runtime/skills.h"
#include "dovek-toolchain/store.h"
#include "env/environment.h"
#include "formats/found_values.h"
#include "formats/json_value.h"
#include "formats/record.h"
#include "formats/time.h"
#include "formats/url.h"
#include "fs/entry.h"
#include "fs/file.h"
#include "fs/path.h"
#include "session-store/format/line.h"
#include "skills/catalog.h"
#include "text/ascii.h"
#include "text/utf8.h"
#include "updater/state.h"

namespace velmora::cmd::doctor {
namespace {

namespace redaction = dovek_config::redaction;
namespace fsys = std::filesystem;
using dovek_config::Config;
using dovek_fs::io::ErrorKind;

// Paths go through this one conversion before they are placed in a detail or an issue by the
// checks here, so a path reads the same wherever it is reported.
std::string text_of(const fsys::path& p) { return dovek_fs::path::path_to_text(p); }
std::string flag(bool b) { return b ? "true" : "false"; }

constexpr std::string_view kOs =
#if defined(__APPLE__)
    "macos";
#elif defined(__linux__)
    "linux";
#else
    "unknown";
#endif
constexpr std::string_view kArch =
#if defined(__aarch64__)
    "aarch64";
#elif defined(__x86_64__)
    "x86_64";
#else
    "unknown";
#endif

// A time the formatter cannot express becomes a placeholder instead of an error, so a bad stored
// time costs one detail and not the whole check.
std::string rfc3339(int64_t seconds) {
  auto t = dovek_formats::format_rfc3339(dovek_formats::Timestamp::from_unix(seconds));
  return t ? *t : std::string("(invalid time)");
}

}  // namespace

// Gives one detail line for a group of variables, in the order of names and not of the
// environment. With only LANG set, the locale group yields "locale_env: " and that single pair;
// with none usable it ends in "(none)".
std::string env_group_line(std::string_view label, const std::vector<std::string_view>& names,
                           const dovek_env::Environment& env) {
  std::string joined;
  for (auto name : names) {
    auto v = env.get(name);
    // A value that is not UTF-8 is dropped just like an unset one, which keeps invalid bytes out
    // of the report text.
    if (!v || !dovek_text::is_valid_utf8(*v)) continue;
    if (!joined.empty()) joined += ", ";
    joined += redaction::redact_env_pair(name, *v);
  }
  return std::string(label) + "_env: " + (joined.empty() ? "(none)" : joined);
}

// Collects facts and tests nothing, so the status is a fixed Ok and there are no issues to derive
// it from.
Check check_system(const Context& ctx) {
  auto started = Clock::now();
  Details details{"os: " + std::string(kOs), "arch: " + std::string(kArch), "family: unix",
                  env_group_line("locale", {"LC_ALL", "LC_CTYPE", "LANG"}, *ctx.env),
                  env_group_line("shell/editor/pager", {"SHELL", "EDITOR", "VISUAL", "PAGER"}, *ctx.env)};
  return make_check("velmora.system", "system", Status::Ok, std::string(kOs) + " / " + std::string(kArch),
                    std::move(details), {}, std::nullopt, started);
}

// Gathers what it can and turns each failed lookup into a warning, so a missing working directory
// does not hide the remaining details. No status is passed on at the end; the collected issues go
// to derived_check instead.
Check check_runtime(const Context& ctx) {
  auto started = Clock::now();
  Details details{std::string("velmora_version: ") + dovek_config::kProgramVersion,
                  "config_file: " + text_of(ctx.paths->config_file()), "data_dir: " + text_of(ctx.paths->root())};
  Issues issues;
  // The link target is the running program's own path. When it cannot be read, the current_exe
  // detail is left out and the system's message goes into the issue.
  if (auto exe = dovek_fs::file::read_link("/proc/self/exe")) details.push_back("current_exe: " + text_of(*exe));
  else issues.push_back(issue(Status::Warning, "could not resolve current executable", exe.error().message()));
  if (ctx.cwd) details.push_back("cwd: " + text_of(*ctx.cwd));
  else issues.push_back(issue(Status::Warning, "could not resolve current directory", ctx.cwd_error));
  // The variables map is ordered by name, in byte order.
  for (const auto& [name, value] : ctx.env->variables()) {
    // Takes names that start with VELMORA_ and the exact name RUST_LOG. RUST_LOG_STYLE, for
    // example, is not listed.
    if (!(name.starts_with("VELMORA_") || name == "RUST_LOG")) continue;
    if (!dovek_text::is_valid_utf8(name) || !dovek_text::is_valid_utf8(value)) continue;
    // Each pair passes through redaction before it enters the report, since variables of this kind
    // can hold credentials.
    details.push_back(redaction::redact_env_pair(name, value));
  }
  return derived_check("velmora.runtime", "runtime", "runtime metadata collected", std::move(details),
                       std::move(issues), std::nullopt, started);
}

// Maps the three results of the store to three reports: an error, no toolchain prepared, and a
// verified toolchain. Neither of the first two is a Fail, and the remedy text goes along with all
// three.
Check check_toolchain(const Context& ctx) {
  auto started = Clock::now();
  static const std::string kRemedy =
      "Run velmora toolchain setup --manifest <qualified manifest> --sha256 <trusted digest>.";
  dovek_toolchain::store::Store store(ctx.paths->root() / "toolchains");
  auto status = store.status();
  // The status has two layers, an error or a result, and the result may itself be empty. Both
  // tests must come before the double dereference below, which is valid only when a toolchain is
  // present.
  if (!status)
    return make_check("velmora.toolchain", "toolchain", Status::Warning, "Managed NORV toolchain failed verification",
                      {}, {issue(Status::Warning, redaction::redact_value(status.error().to_string()))}, kRemedy,
                      started);
  if (!*status)
    return make_check("velmora.toolchain", "toolchain", Status::Warning, "Managed NORV toolchain is not prepared", {},
                      {}, kRemedy, started);
  const auto& s = **status;
  return make_check("velmora.toolchain", "toolchain", Status::Ok,
                    s.development ? "Development NORV toolchain verified" : "Managed NORV toolchain verified",
                    {"revision: " + s.revision, "NORV " + s.cli_version + "; Node " + s.node_version}, {}, kRemedy,
                    started);
}

// Records how the terminal looks to this process. The status is a fixed Ok, because piped output
// or an unknown size is a normal way to run.
Check check_terminal(const Context& ctx) {
  auto started = Clock::now();
  Details details{
      "stdout_tty: " + flag(::isatty(STDOUT_FILENO) == 1), "stderr_tty: " + flag(::isatty(STDERR_FILENO) == 1),
      env_group_line("color", {"TERM", "COLORTERM", "NO_COLOR", "CLICOLOR", "CLICOLOR_FORCE", "FORCE_COLOR"},
                     *ctx.env)};
  struct winsize ws {};
  // The size is asked of standard output, so it is unavailable when that is redirected to a file,
  // even if standard error is still a terminal. The failure branch reads the last system error, so
  // no other system call may come between. Columns come first: 120 columns by 40 rows gives
  // "120x40".
  if (::ioctl(STDOUT_FILENO, TIOCGWINSZ, &ws) == 0)
    details.push_back("terminal_size: " + std::to_string(ws.ws_col) + "x" + std::to_string(ws.ws_row));
  else details.push_back("terminal_size: unavailable (" + dovek_fs::io::IoError::last_os_error().message() + ")");
  return make_check("velmora.terminal", "terminal", Status::Ok, "terminal metadata collected", std::move(details), {},
                    std::nullopt, started);
}

// Adds at most one issue for a URL and nothing for a good one. The key is repeated in the headline
// and in the suggested command, so it must be the name the user can pass to `config set`.
void check_service_url(std::string_view key, std::string_view value, Issues& issues) {
  auto url = dovek_formats::Url::parse(value);
  std::string k(key);
  if (!url) {
    // The rejected value is redacted before it is shown, as even a malformed URL can contain a
    // password or token.
    issues.push_back(issue(Status::Fail, k + " is not a valid URL",
                           redaction::redact_value(value) + " (" + url.error().message + ")",
                           "run `velmora config set " + k + " <url>`", "valid http(s) URL"));
    // Leaving here is required: there is no parsed URL, and the scheme test below dereferences it.
    return;
  }
  if (url->scheme() != "http" && url->scheme() != "https")
    issues.push_back(issue(Status::Fail, k + " has an unsupported URL scheme", url->scheme(),
                           "run `velmora config set " + k + " <url>` with an http(s) URL", "http or https"));
}

// Works in two stages: the file and the load result first, then the loaded values. Issues pile up
// through both, and the final status is derived once from the whole list, so one bad URL does not
// hide a bad MCP table.
Check check_config(const Context& ctx, const LoadedConfig& loaded) {
  auto started = Clock::now();
  const auto& paths = *ctx.paths;
  Details details{"config_file: " + text_of(paths.config_file()), "data_dir: " + text_of(paths.root())};
  Issues issues;
  std::optional<std::string> remediation;
  // This warning does not end the check. The load result is judged separately below, as loading
  // can succeed on defaults without a file.
  if (!dovek_fs::file::status(paths.config_file()))
    issues.push_back(issue(Status::Warning, "config.toml is missing", std::nullopt,
                           "run `velmora config set api_url <url>` to create config.toml",
                           "readable ~/.velmora/config.toml or defaults"));
  // Nothing past this block can run without a config, so the load failure is reported with the two
  // path details and the function returns before the dereference.
  if (!loaded) {
    issues.push_back(issue(Status::Fail, "config.toml failed to parse", loaded.error(),
                           "fix or move ~/.velmora/config.toml, then rerun `velmora doctor`"));
    Status status = derived_status(issues);
    return make_check("velmora.config", "config", status, "config.toml failed to load", std::move(details),
                      std::move(issues), "fix config.toml before running normal Velmora commands", started);
  }
  const Config& config = **loaded;
  for (const auto& w : config.warnings) issues.push_back(issue(Status::Warning, w));
  const auto& dev = config.development;
  // The project directories are passed empty, so skills_count takes none from the current project.
  auto catalog = dovek_runtime::skills::discover_skills_catalog(
      dovek_runtime::skills::SkillPaths{.root = paths.prompt_root(), .project_dirs = {}}, config);
  // A config without a skills section counts as enabled; only an explicit section can turn skills
  // off.
  bool skills_enabled = !config.skills || config.skills->enabled;
  // The URL details are redacted here, while the checks further down receive the unredacted
  // values, because they must parse what the program would really use.
  details.push_back("api_url: " + redaction::redact_url(dev.api_url));
  details.push_back("search_api_url: " + redaction::redact_url(dev.search_api_url));
  details.push_back("managed_agents_url: " + redaction::redact_url(config.resolved_managed_agents_url()));
  details.push_back("default_model: " + config.default_model);
  details.push_back("auth_issuer: " + redaction::redact_url(dev.auth_issuer));
  details.push_back("auth_audience: " + dev.auth_audience);
  details.push_back("skills_enabled: " + flag(skills_enabled));
  details.push_back("skills_count: " + std::to_string(catalog.skills.size()));
  details.push_back("explicit_mcp_servers: " + std::to_string(config.mcp ? config.mcp->servers.size() : 0));
  check_service_url("api_url", dev.api_url, issues);
  check_service_url("search_api_url", dev.search_api_url, issues);
  check_service_url("image_api_url", dev.image_api_url, issues);
  check_service_url("storage_api_url", dev.storage_api_url, issues);
  check_service_url("auth_issuer", dev.auth_issuer, issues);
  check_service_url("managed_agents_url", config.resolved_managed_agents_url(), issues);
  // Resolution can fail as a whole or per server. A whole failure is a Fail and yields no server
  // counts; a single bad server lands in the invalid list and costs one warning while the others
  // still resolve.
  auto resolved = config.resolve_mcp_servers_lossy(*ctx.env);
  if (!resolved) {
    issues.push_back(issue(Status::Fail, "MCP config failed validation",
                           redaction::redact_value(resolved.error().to_string()),
                           "fix the [mcp.servers.*] table in ~/.velmora/config.toml"));
    // Only this path sets an overall remedy for a config that loaded. Other problems bring their
    // advice within their own issue.
    remediation = "fix config.toml and rerun `velmora doctor`";
  } else {
    details.push_back("mcp_enabled_servers: " + std::to_string(resolved->servers.size()));
    details.push_back("mcp_unavailable_servers: " + std::to_string(resolved->invalid.size()));
    for (const auto& [name, bad] : resolved->invalid)
      issues.push_back(issue(Status::Warning, "MCP server '" + name + "' config is unavailable",
                             redaction::redact_value(bad.error), "fix the server entry in ~/.velmora/config.toml"));
  }
  Status status = derived_status(issues);
  // The summary follows the derived status, so it must be computed after the last issue has been
  // added.
  std::string summary = status == Status::Ok        ? "config loaded"
                        : status == Status::Warning ? "config loaded with warnings"
                                                    : "config loaded with failures";
  return make_check("velmora.config", "config", status, std::move(summary), std::move(details), std::move(issues),
                    std::move(remediation), started);
}

// The chain of branches picks exactly one outcome for the file's content: absent, unreadable, not
// UTF-8, not decodable, or decoded. The permission test then runs whatever the outcome was, so a
// broken file can also be reported as too open.
Check check_auth(const Context& ctx) {
  auto started = Clock::now();
  const auto file = ctx.paths->auth_file();
  Details details{"auth_file: " + text_of(file), "storage_backend: file"};
  Issues issues;
  // A credential file is small; a bound keeps a huge or endless one from being read whole.
  auto text = dovek_fs::file::read_regular_file(file, {.max_bytes = 1 << 20});
  // An absent file means nobody has signed in, which is a warning. Any other read error, such as
  // denied permission or a file over the 1 MiB bound, is a failure.
  if (!text) {
    if (text.error().kind() == ErrorKind::NotFound)
      issues.push_back(issue(Status::Warning, "auth.json is missing", std::nullopt, "run `velmora login`",
                             "stored login at ~/.velmora/auth.json"));
    else
      issues.push_back(issue(Status::Fail, "auth.json could not be read", text.error().message(),
                             "check ~/.velmora/auth.json permissions or run `velmora login` again"));
  } else if (!dovek_text::is_valid_utf8(*text)) {
    // Read as text, which bytes that are not UTF-8 fail.
    issues.push_back(issue(Status::Fail, "auth.json could not be read", "stream did not contain valid UTF-8",
                           "check ~/.velmora/auth.json permissions or run `velmora login` again"));
  } else if (auto token = dovek_auth::token::decode(*text); !token) {
    // The reader's message, with " at line L column C" where it stood (a text read always has a
    // line from 1).
    issues.push_back(issue(Status::Fail, "auth.json failed to parse",
                           dovek_formats::without_found_values(token.error().message()),
                           "run `velmora login` to replace the credential file"));
  } else {
    // Reports the facts around the credential but not the credential itself: the access token is
    // only tested for being empty, and the refresh token is reduced to present or not.
    details.push_back("issuer: " + redaction::redact_value(token->issuer));
    details.push_back("audience: " + token->audience);
    details.push_back("email: " + token->email.value_or("(no email claim)"));
    // The expiry is unsigned while the formatter takes a signed number. A value above INT64_MAX
    // would turn negative in the cast and print a false date, so it is replaced by the placeholder
    // first.
    uint64_t secs = token->expires_at.secs_since_epoch;
    details.push_back("expires_at: " + (secs > static_cast<uint64_t>(INT64_MAX) ? std::string("(invalid time)")
                                                                                : rfc3339(static_cast<int64_t>(secs))));
    details.push_back("refresh_token_present: " + flag(token->refresh_token.has_value()));
    // A file can decode correctly and still hold no usable token, so an empty one is a failure of
    // its own.
    if (token->access_token.empty())
      issues.push_back(
          issue(Status::Fail, "auth.json has an empty access token", std::nullopt, "run `velmora login` again"));
  }
  // The mask 077 covers the permission bits of group and others. Mode 0600 leaves 0 and passes;
  // 0644 leaves 044 and warns.
  if (auto st = dovek_fs::file::status(file); st && (st->st_mode & 077) != 0) {
    char mode[8];
    // Masking with 0777 strips the file type and special bits, so 0100644 prints as "644". At most
    // three digits and the terminator are written, which fits the buffer.
    std::snprintf(mode, sizeof mode, "%o", static_cast<unsigned>(st->st_mode & 0777));
    issues.push_back(issue(Status::Warning, "auth.json permissions are too broad", std::string(mode),
                           "run `chmod 600 ~/.velmora/auth.json`", "0600"));
  }
  Status status = derived_status(issues);
  // A missing file and loose permissions are both warnings and share one summary, so the issues
  // have to tell them apart.
  std::string summary = status == Status::Fail      ? "auth check failed"
                        : status == Status::Warning ? "auth unavailable or has warnings"
                                                    : "stored auth loaded";
  return make_check("velmora.auth", "auth", status, std::move(summary), std::move(details), std::move(issues),
                    std::nullopt, started);
}

// An existing path gives a detail, and also a failure if it is required but no directory. A path
// that cannot be inspected gives a warning in either case. An absent path is a warning when
// required and otherwise just a detail marked missing.
void probe_state_path(std::string_view label, const fsys::path& path, bool required, Issues& issues, Details& details) {
  std::string l(label);
  auto st = dovek_fs::file::status(path);
  if (st) {
    bool dir = S_ISDIR(st->st_mode);
    // "file" here covers everything that is not a directory. "writable" means that at least one of
    // the owner, group and other write bits is set: 0755 gives true, 0555 gives false. It reads
    // mode bits and does not attempt a write.
    details.push_back(l + ": " + text_of(path) + " kind=" + (dir ? "dir" : "file") +
                      " writable=" + flag((st->st_mode & 0222) != 0));
    if (required && !dir) issues.push_back(issue(Status::Fail, l + " is not a directory", text_of(path)));
    return;
  }
  bool not_found = st.error().kind() == ErrorKind::NotFound;
  if (!not_found) issues.push_back(issue(Status::Warning, l + " could not be inspected", st.error().message()));
  else if (required)
    issues.push_back(issue(Status::Warning, l + " is missing", text_of(path),
                           "run any Velmora command once to create state directories"));
  else details.push_back(l + ": " + text_of(path) + " (missing)");
}

namespace {

// Limits for one sampled file: 1 MiB per line, 5 MiB in total and 200 lines that are not blank.
constexpr uint64_t kLineCap = 1 << 20;
constexpr uint64_t kTotalBudget = 5 << 20;
// This must stay equal to the total budget less the line cap, 5 MiB - 1 MiB. Past this point the
// remaining budget is smaller than a full line cap, and sample_jsonl uses that to tell an
// exhausted budget from an oversized line.
constexpr uint64_t kLimitedAfter = 4 << 20;
constexpr uint64_t kMaxLines = 200;

// An empty line counts as blank too, since a test over no characters holds.
bool blank(std::string_view line) {
  return std::all_of(line.begin(), line.end(),
                     [](char c) { return c == ' ' || c == '\t' || c == '\n' || c == '\f' || c == '\r'; });
}

// Lines of a file with a per-line cap: reads through an 8 KiB buffer, holding one line.
class CappedLines {
 public:
  // Stores the descriptor without owning it. The caller must keep the file open for as long as
  // lines are read, as sample_jsonl does by declaring its handle first.
  explicit CappedLines(int fd) : fd_(fd) {}
  enum class Got { Line, End, Error, TooLong };
  // Replaces the content of line with the next line, including its newline, which counts towards
  // cap. After TooLong the rest of that line is still unread, so a further call would start in the
  // middle of it; the caller has to stop there.
  Got next(std::string& line, uint64_t cap) {
    line.clear();
    for (;;) {
      // The buffer is refilled only once it is used up, and a line may span several refills, which
      // is why the text gathers in line and not in the buffer.
      if (pos_ == end_) {
        auto n = dovek_fs::file::read_some(fd_, buf_, sizeof buf_);
        if (!n) return Got::Error;
        // A last line without a newline is still returned as a line. The next call then finds
        // nothing gathered and reports the end.
        if (*n == 0) return line.empty() ? Got::End : Got::Line;
        pos_ = 0;
        end_ = *n;
      }
      const char* start = buf_ + pos_;
      const char* nl = static_cast<const char*>(std::memchr(start, '\n', end_ - pos_));
      size_t take = nl ? static_cast<size_t>(nl - start) + 1 : end_ - pos_;
      // Copies at most one byte beyond the cap, enough to prove the line is too long without
      // holding more of it. The subtraction cannot wrap, because line holds at most cap bytes
      // whenever the loop comes round.
      if (line.size() + take > cap + 1) take = cap + 1 - line.size();
      line.append(start, take);
      pos_ += take;
      if (line.size() > cap) return Got::TooLong;
      if (!line.empty() && line.back() == '\n') return Got::Line;
    }
  }

 private:
  int fd_;
  char buf_[8192];
  // The unread part of the buffer is the range from pos_ up to end_. It survives between calls, as
  // one read often brings in several lines.
  size_t pos_ = 0, end_ = 0;
};

// For history, any line that parses as JSON is good. For a session, the line must be readable as a
// session line, and the first one must also be a Meta item, so a session file that has lost its
// head counts a malformed line.
bool good_line(std::string_view line, bool session, bool first) {
  if (!session) return dovek_formats::json::parse(line).has_value();
  auto read = dovek_session_store::format::read_line(line);
  if (!read) return false;
  return !first || read->item.kind() == dovek_session_store::format::ItemKind::Meta;
}

}  // namespace

// Reads the start of one file within the limits above and adds one detail line with the counts.
// Trouble in the content raises one combined warning per file, not one per line.
void sample_jsonl(std::string_view label, const fsys::path& path, bool session, Details& details, Issues& issues) {
  std::string l(label);
  auto fd = dovek_fs::file::open_read(path);
  if (!fd) {
    details.push_back(l + "_jsonl: " + text_of(path) + " (missing)");
    return;
  }
  uint64_t sampled = 0, malformed = 0, oversized = 0, read = 0;
  bool limited = false;
  CappedLines lines(fd->get());
  std::string line;
  for (;;) {
    // The cap shrinks as the budget runs out: with 4.5 MiB read, a line may have 0.5 MiB. The
    // inner minimum keeps the unsigned subtraction from wrapping.
    uint64_t cap = std::min(kLineCap, kTotalBudget - std::min(read, kTotalBudget));
    auto got = lines.next(line, cap);
    if (got == CappedLines::Got::End) break;
    // A read error counts as one sampled and malformed line, so it shows up in the warning.
    // Reading stops, since the position in the file is no longer reliable.
    if (got == CappedLines::Got::Error) {
      ++sampled;
      ++malformed;
      break;
    }
    if (got == CappedLines::Got::TooLong) {
      // Tells why the line did not fit. With more than 4 MiB read the cap was already below 1 MiB,
      // so the budget is to blame and the line is not called oversized. At exactly 4 MiB the full
      // cap still applied.
      if (read > kLimitedAfter) limited = true;
      else ++oversized;
      break;
    }
    read += line.size();
    if (!blank(line)) {
      // Must be taken before the count goes up. Blank lines are not counted, so leading ones do
      // not use up the place of the Meta line.
      bool first = sampled == 0;
      ++sampled;
      if (!good_line(line, session, first)) ++malformed;
    }
    // Reaching either limit exactly at the end of a line stops quietly: sample_limited stays
    // false.
    if (sampled >= kMaxLines || read >= kTotalBudget) break;
  }
  details.push_back(l + "_jsonl: " + text_of(path) + " sampled_lines=" + std::to_string(sampled) +
                    " malformed=" + std::to_string(malformed) + " oversized=" + std::to_string(oversized) +
                    " sample_limited=" + flag(limited));
  if (malformed != 0 || oversized != 0)
    issues.push_back(issue(Status::Warning, l + " JSONL has malformed lines",
                           std::to_string(malformed) + " malformed, " + std::to_string(oversized) + " oversized / " +
                               std::to_string(sampled) + " sampled lines",
                           "move the malformed file aside if history/session loading misbehaves"));
}

// The status is taken without following links, so a symbolic link to a log is not accepted.
// "velmora.log" and "velmora.log.1" match; "velmora.logs" does not.
bool is_log_file_name(const fsys::path& path) {
  auto st = dovek_fs::file::symlink_status(path);
  if (!st || !S_ISREG(st->st_mode)) return false;
  auto name = dovek_fs::path::file_name(path);
  return name && (*name == "velmora.log" || name->starts_with("velmora.log."));
}

// Returns nothing both for a directory that cannot be listed and for one without log files, so the
// caller can go straight to its next choice.
std::optional<fsys::path> newest_log_file(const fsys::path& dir) {
  auto names = dovek_fs::file::entry_names(dir);
  if (!names) return std::nullopt;
  std::optional<fsys::path> best;
  int64_t best_time = 0;
  for (const auto& name : *names) {
    fsys::path p = dir / name;
    if (!is_log_file_name(p)) continue;
    auto st = dovek_fs::file::status(p);
    // Joins seconds and nanoseconds in one number, so files written within the same second still
    // compare correctly. A file whose status cannot be read gets 0 and loses to any normal time.
    int64_t t = st ? static_cast<int64_t>(st->st_mtim.tv_sec) * 1'000'000'000 + st->st_mtim.tv_nsec : 0;
    // The first match is taken whatever its time. On equal times the later entry in the listing
    // wins.
    if (!best || t >= best_time) {
      best = p;
      best_time = t;
    }
  }
  return best;
}

Check check_state(const Context& ctx) {
  auto started = Clock::now();
  const auto& paths = *ctx.paths;
  Details details;
  Issues issues;
  // Only the data directory is required. The other three may be absent on a fresh setup, which
  // adds a detail and no warning.
  probe_state_path("data_dir", paths.root(), true, issues, details);
  probe_state_path("sessions_dir", paths.sessions_dir(), false, issues, details);
  probe_state_path("logs_dir", paths.logs_dir(), false, issues, details);
  probe_state_path("mcp_log_dir", paths.mcp_log_dir(), false, issues, details);
  sample_jsonl("history", paths.history_file(), false, details, issues);
  std::vector<std::string> sessions;
  if (auto names = dovek_fs::file::entry_names(paths.sessions_dir())) {
    for (auto& n : *names) {
      if (!dovek_text::is_valid_utf8(n)) continue;
      auto dot = n.rfind('.');
      // Skips names without an extension and names whose only dot comes first, so a file called
      // just ".jsonl" is no session.
      if (dot == std::string::npos || dot == 0) continue;
      if (dovek_text::iequals_ascii(std::string_view(n).substr(dot + 1), "jsonl")) sessions.push_back(std::move(n));
    }
  }
  std::sort(sessions.begin(), sessions.end());
  // Names are sorted in byte order and the last five kept: of seven, the first two are erased.
  // This picks by name, not by modification time, and bounds the sampling work.
  if (sessions.size() > 5) sessions.erase(sessions.begin(), sessions.end() - 5);
  details.push_back("recent_session_files_sampled: " + std::to_string(sessions.size()));
  for (const auto& s : sessions) sample_jsonl("session", paths.sessions_dir() / s, true, details, issues);
  auto log = newest_log_file(paths.logs_dir());
  // The data directory is searched only when the log directory yields nothing, so a newer log
  // there does not displace one found in the log directory.
  if (!log) log = newest_log_file(paths.root());
  details.push_back("recent_log: " + (log ? text_of(*log) : std::string("(none)")));
  return derived_check("velmora.state", "state", "state paths inspected", std::move(details), std::move(issues),
                       std::nullopt, started);
}

// Works with or without a usable config: the setting is read only after loaded has been tested,
// and the recorded update state is reported in both cases.
Check check_update(const Context& ctx, const LoadedConfig& loaded) {
  auto started = Clock::now();
  const auto& paths = *ctx.paths;
  std::string background = !loaded                          ? "config_unavailable"
                           : (*loaded)->auto_update_enabled ? "enabled"
                                                            : "disabled_by_config";
  Details details{"state_file: " + text_of(paths.update_version_file()),
                  "lock_file: " + text_of(paths.update_lock_file()),
                  std::string("runtime_version: ") + dovek_config::kProgramVersion, "background_update: " + background};
  Issues issues;
  // This text stands when no state can be read, which raises no issue.
  std::string state_summary = "no update check recorded";
  if (auto state = dovek_updater::state::UpdateState::read(paths.update_version_file())) {
    using dovek_updater::state::UpdateStatus;
    // The record may come from another version of the program. It is then marked historical, both
    // in state_scope and in the summary.
    bool current = state->current_version == dovek_config::kProgramVersion;
    details.push_back(std::string("state_scope: ") + (current ? "current" : "historical"));
    details.push_back("status: " + std::string(dovek_updater::state::status_name(state->last_status)));
    details.push_back("last_checked_binary_version: " + state->current_version);
    if (state->latest_version) details.push_back("latest_version: " + *state->latest_version);
    if (state->last_checked_at) details.push_back("last_checked_at_unix: " + std::to_string(*state->last_checked_at));
    details.push_back("updated_at_unix: " + std::to_string(state->updated_at));
    // Redacted once and used twice, in the detail and in the warning, so neither place can show
    // the raw message.
    std::string message = redaction::redact_value(state->message);
    details.push_back("message: " + message);
    switch (state->last_status) {
      case UpdateStatus::UpToDate:
        state_summary = "update status available";
        break;
      case UpdateStatus::Installed:
        state_summary = "update installed; restart required";
        break;
      // Every status other than the two above is treated as a failed attempt, so a newly added
      // status would raise this warning until it gets a case of its own.
      default:
        state_summary = "last update attempt failed";
        issues.push_back(issue(Status::Warning, "last update attempt failed", message,
                               "run `velmora update` or reinstall Velmora manually"));
    }
    // Must follow the switch, which replaces the summary. An installed update recorded by another
    // version reads "historical update installed; restart required".
    if (!current) state_summary = "historical " + state_summary;
  }
  std::string summary = !loaded ? "background update status unavailable; " + state_summary
                                : std::string("background update ") +
                                      ((*loaded)->auto_update_enabled ? "enabled" : "disabled by config") + "; " +
                                      state_summary;
  return derived_check("velmora.update", "update", std::move(summary), std::move(details), std::move(issues),
                       std::nullopt, started);
}

}  // namespace velmora::cmd::doctor
