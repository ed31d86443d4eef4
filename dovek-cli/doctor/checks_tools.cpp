// The git and helper-tools checks, and the probes they share: a program on PATH and a short
// command with a time-out.

#include <sys/stat.h>

#include "dovek-cli/doctor/checks.h"
#include "env/environment.h"
#include "fs/entry.h"
#include "fs/path.h"
#include "process/git.h"
#include "text/utf8.h"

namespace velmora::cmd::doctor {
namespace {

namespace fsys = std::filesystem;

// Decodes before trimming, so bytes that are not UTF-8 are replaced first and the result is valid
// text for the report. The six ASCII blanks are cut from both ends and inner ones stay: " a b\n"
// gives "a b". Text made up of blanks alone leaves b equal to e and gives an empty string.
std::string trimmed(std::string_view bytes) {
  std::string text = dovek_text::lossy_utf8(bytes);
  auto space = [](char c) { return c == ' ' || c == '\t' || c == '\n' || c == '\r' || c == '\f' || c == '\v'; };
  size_t b = 0, e = text.size();
  while (b < e && space(text[b])) ++b;
  while (e > b && space(text[e - 1])) --e;
  return text.substr(b, e - b);
}

// A directory can carry execute bits too, so the regular-file test must come with the mode test.
// One execute bit, whether for owner, group or others, is enough. A failed status call counts as
// not executable.
bool executable_file(const fsys::path& p) {
  auto st = dovek_fs::file::status(p);
  return st && S_ISREG(st->st_mode) && (st->st_mode & 0111) != 0;
}

}  // namespace

// Returns the first match in PATH order, as a shell would choose it. Without PATH the answer is
// empty, even for a name that contains a separator.
std::optional<fsys::path> find_on_path(std::string_view name, const dovek_env::Environment& env) {
  auto path = env.get("PATH");
  if (!path) return std::nullopt;
  // A name with a separator is a path already: it is tested as it stands and not joined to the
  // PATH entries.
  if (name.find('/') != std::string_view::npos || name.find('\\') != std::string_view::npos) {
    fsys::path candidate{std::string(name)};
    return executable_file(candidate) ? std::optional(candidate) : std::nullopt;
  }
  std::string_view rest = *path;
  for (;;) {
    size_t colon = rest.find(':');
    std::string_view entry = rest.substr(0, colon);
    // An empty entry means the current directory, so the bare name is tested there.
    // "/usr/bin::/bin" is read as "/usr/bin", "" and "/bin"; a PATH that is set but empty is one
    // such entry.
    fsys::path candidate = entry.empty() ? fsys::path(std::string(name)) : fsys::path(std::string(entry)) / name;
    if (executable_file(candidate)) return candidate;
    // The exit comes after the last entry has been tested. It also guards the next step: npos + 1
    // wraps to 0, which would remove nothing and repeat the same entry forever.
    if (colon == std::string_view::npos) return std::nullopt;
    rest.remove_prefix(colon + 1);
  }
}

namespace {

// Shared by run_probe and the repository lookup in check_git, so both run git with the same
// environment, directory and time limit. Callers pass a program that find_on_path has already
// resolved, hence no further search.
dovek_process::git::Command probe(const fsys::path& program, const std::vector<std::string>& args,
                                  const std::optional<fsys::path>& cwd, const dovek_env::Environment& env,
                                  std::chrono::milliseconds timeout) {
  return {
      .program = program,
      .args = args,
      .env = dovek_process::git::without_optional_locks(env),
      .cwd = cwd,
      .search = dovek_process::Search::None,
      .time_limit = timeout,
  };
}

}  // namespace

ProbeResult run_probe(const fsys::path& program, const std::vector<std::string>& args,
                      const std::optional<fsys::path>& cwd, const dovek_env::Environment& env,
                      std::chrono::milliseconds timeout) {
  using Kind = dovek_process::git::Failure::Kind;
  auto ran = dovek_process::git::run_blocking(probe(program, args, cwd, env, timeout));
  // A time-out gets its own flag because record_probe words it differently from a command that ran
  // and failed.
  if (!ran && ran.error().kind == Kind::TimedOut)
    return ProbeResult{.stdout_text = "", .stderr_text = "", .success = false, .timed_out = true};
  // When the command gives no exit status at all, the error's message takes the place of stderr,
  // so record_probe can show it as the reason.
  if (!ran) return ProbeResult{.stdout_text = "", .stderr_text = ran.error().error.message()};
  // A non-zero exit still comes back as a result with both outputs; success is false and stderr
  // usually tells why.
  return ProbeResult{
      .stdout_text = trimmed(ran->out), .stderr_text = trimmed(ran->err), .success = ran->status.code() == 0};
}

// Turns a result into one detail on success or one warning otherwise. The time-out is tested
// before the general failure, since such a result also has success false and would read as
// "failed" with "(no stderr)".
void record_probe(std::string_view label, const ProbeResult& result, Details& details, Issues& issues) {
  std::string l(label);
  if (result.success) {
    details.push_back(l + ": " + result.stdout_text);
  } else if (result.timed_out) {
    issues.push_back(issue(Status::Warning, l + " timed out", std::nullopt, std::nullopt,
                           "completed within " + std::to_string(kProbeTimeout.count()) + "s"));
  } else {
    issues.push_back(issue(Status::Warning, l + " failed",
                           result.stderr_text.empty() ? std::string("(no stderr)") : result.stderr_text));
  }
}

Check check_git(const Context& ctx) {
  auto started = Clock::now();
  Details details;
  Issues issues;
  auto git = find_on_path("git", *ctx.env);
  if (!git) {
    issues.push_back(
        issue(Status::Warning, "git was not found on PATH", std::nullopt, "install git or add it to PATH"));
  } else {
    record_probe("git_version", run_probe(*git, {"--version"}, ctx.cwd, *ctx.env), details, issues);
    auto asked = dovek_process::git::repository_top_blocking(probe(*git, {}, ctx.cwd, *ctx.env, kProbeTimeout));
    if (asked) {
      const std::string top = trimmed(*asked);
      // Being in no repository is recorded as a detail and not as an issue, since the doctor may
      // be started in any directory.
      details.push_back("repo_root: " + top);
      // The branch is asked for at the repository's top, not in the starting directory. On a
      // detached HEAD git prints nothing and exits with 0, so the detail is "git_branch: " with no
      // name.
      record_probe("git_branch", run_probe(*git, {"branch", "--show-current"}, fsys::path(top), *ctx.env), details,
                   issues);
    } else {
      details.push_back("repo: not inside a git repository");
    }
  }
  return derived_check("velmora.git", "git", "git metadata inspected", std::move(details), std::move(issues),
                       std::nullopt, started);
}

Check check_tools(const Context& ctx) {
  auto started = Clock::now();
  // Pairs of program name and remedy. The loop below reads both from here, so a new helper needs
  // just a new row.
  static constexpr std::string_view kTools[][2] = {
      {"git", "Install git for version-control operations or add it to PATH."},
      {"rg", "Install ripgrep for the native grep tool: `apt-get install ripgrep` or `brew install ripgrep`."},
      {"sh", "Install a POSIX shell for the native shell tool and add sh to PATH."},
  };
  Details details;
  Issues issues;
  // The tools are looked up but not run. A missing one adds its own warning and the loop goes on,
  // so one report names all that are absent.
  for (const auto& [name, remedy] : kTools) {
    if (auto found = find_on_path(name, *ctx.env))
      details.push_back(std::string(name) + ": " + dovek_fs::path::path_to_text(*found));
    else
      issues.push_back(
          issue(Status::Warning, std::string(name) + " was not found on PATH", std::nullopt, std::string(remedy)));
  }
  return derived_check("velmora.tools", "tools", "external helper tools inspected", std::move(details),
                       std::move(issues), std::nullopt, started);
}

}  // namespace velmora::cmd::doctor
