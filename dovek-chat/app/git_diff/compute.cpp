/*
 * Builds one diff text from a chain of git calls. compute first asks whether the folder is in a
 * work tree, then turns the configured content filters into overrides that every later call
 * carries. The tracked diff and the list of untracked files run side by side; a small pool of
 * workers then diffs each listed file against /dev/null, and the pieces are joined in listed
 * order. All calls go through run, which adds the protective options. A failing call ends the work
 * with an error text and no partial diff.
 */
#include "dovek-chat/app/git_diff/compute.h"

#include <algorithm>
#include <optional>

#include "async/race.h"
#include "dovek-tui/git_diff/paths.h"
#include "text/debug.h"
#include "text/utf8.h"

namespace dovek_chat::app::git_diff {

using dovek_async::Async;

namespace {

constexpr size_t kUntrackedParallel = 8;

std::vector<std::string> diff_base_args() {
  return str_args(
      {"diff", "--no-textconv", "--no-ext-diff", "--submodule=short", "--ignore-submodules=dirty", "--color=never"});
}

// Runs `args_of(i)` for every index, at most kUntrackedParallel at once; results by index.
struct UntrackedJobs {
  GitRunner& runner;
  const std::filesystem::path& dir;
  const ConfigOverrides& overrides;
  const std::vector<std::string>& paths;
  std::vector<std::optional<std::expected<std::string, std::string>>> results;
  size_t next = 0;

  Async<void> worker() {
    while (next < paths.size()) {
      // The index is claimed before the worker suspends, so other workers move on to later paths
      // while this git call runs.
      size_t i = next++;
      auto op = run_text(runner, dir, untracked_diff_args("/dev/null", paths[i]), overrides);
      results[i] = co_await std::move(op);
    }
  }
  // A balanced tree of two-way joins over `n` workers.
  Async<void> workers(size_t n) {
    // `n` must be at least 1: zero would split into zero and zero without end. Eight workers split
    // into 4 and 4, then into pairs, then into single ones; three split into 1 and 2.
    if (n == 1) {
      co_await worker();
      co_return;
    }
    co_await dovek_async::all_of(workers(n / 2), workers(n - n / 2));
  }
};

}  // namespace

std::vector<std::string> str_args(std::initializer_list<std::string_view> args) {
  std::vector<std::string> out;
  out.reserve(args.size());
  for (auto a : args) out.emplace_back(a);
  return out;
}

std::vector<std::string> untracked_diff_args(std::string_view from, std::string_view to) {
  auto args = diff_base_args();
  // `--no-index` compares two paths on disk without the index, and `--` keeps a path that starts
  // with a dash from being read as an option.
  args.insert(args.end(), {"--no-index", "--", std::string(from), std::string(to)});
  return args;
}

std::string format_git_error(const std::vector<std::string>& args, const GitOutput& output) {
  std::string list = "[";
  for (size_t i = 0; i < args.size(); ++i) {
    if (i) list += ", ";
    list += dovek_text::debug_quoted(args[i]);
  }
  list += "]";
  std::string err(dovek_text::trim_white_space(dovek_text::lossy_utf8(output.std_err)));
  std::string text = "git " + list + " failed with status " + std::to_string(output.code);
  if (!err.empty()) text += ": " + err;
  return text;
}

Async<std::expected<GitOutput, std::string>> run(GitRunner& runner, const std::filesystem::path& dir,
                                                 std::vector<std::string> args, const ConfigOverrides& overrides) {
  GitInvocation inv;
  inv.args = str_args({"git", "-c", "core.fsmonitor=false", "-c", "core.hooksPath=/dev/null"});
  inv.args.insert(inv.args.end(), std::make_move_iterator(args.begin()), std::make_move_iterator(args.end()));
  inv.cwd = dir;
  inv.env.emplace_back("GIT_OPTIONAL_LOCKS", "0");
  if (!overrides.empty()) {
    // git reads exactly this many numbered pairs, counted from 0, so the count and the indexes
    // must agree.
    inv.env.emplace_back("GIT_CONFIG_COUNT", std::to_string(overrides.size()));
    for (size_t i = 0; i < overrides.size(); ++i) {
      inv.env.emplace_back("GIT_CONFIG_KEY_" + std::to_string(i), overrides[i].first);
      inv.env.emplace_back("GIT_CONFIG_VALUE_" + std::to_string(i), overrides[i].second);
    }
  }
  auto op = runner.run(std::move(inv));
  co_return co_await std::move(op);
}

Async<std::expected<std::string, std::string>> run_text(GitRunner& runner, const std::filesystem::path& dir,
                                                        std::vector<std::string> args,
                                                        const ConfigOverrides& overrides) {
  auto op = run(runner, dir, args, overrides);
  auto r = co_await std::move(op);
  if (!r) co_return std::unexpected(std::move(r.error()));
  // `git diff --no-index` exits with 1 when the files differ, which is the normal case for an
  // untracked file. Exit 1 with error text and no output counts as a failure.
  if (r->code == 0 || (r->code == 1 && (!r->std_out.empty() || r->std_err.empty())))
    co_return dovek_text::lossy_utf8(r->std_out);
  co_return std::unexpected(format_git_error(args, *r));
}

Async<std::expected<Diff, std::string>> compute(GitRunner& runner, std::filesystem::path dir) {
  const ConfigOverrides none;
  {
    auto op = run(runner, dir, str_args({"rev-parse", "--is-inside-work-tree"}), none);
    auto inside = co_await std::move(op);
    if (!inside) co_return std::unexpected(std::move(inside.error()));
    // A non-zero exit here is taken as an answer, not an error: the folder is outside a work tree.
    if (inside->code != 0) co_return Diff{.inside_work_tree = false, .text = {}};
  }

  ConfigOverrides overrides;
  {
    auto args = str_args({"config", "--null", "--name-only", "--get-regexp", "^filter\\..*\\.(clean|process)$"});
    auto op = run(runner, dir, args, none);
    auto filters = co_await std::move(op);
    if (!filters) co_return std::unexpected(std::move(filters.error()));
    // `git config` exits with 1 when no key matches, which just means there are no filters to turn
    // off.
    if (filters->code != 0 && filters->code != 1) co_return std::unexpected(format_git_error(args, *filters));
    std::vector<std::string> names;
    for (auto& key : dovek_tui::git_diff::paths::parse_nul_paths(filters->std_out)) {
      std::string_view k = dovek_text::trim_white_space(key);
      // Both `filter.evil.clean` and `filter.evil.process` shorten to `filter.evil`; the sort and
      // unique below leave one entry, so each filter gets its three overrides once.
      for (std::string_view suffix : {".clean", ".process"})
        if (k.ends_with(suffix)) names.emplace_back(k.substr(0, k.size() - suffix.size()));
    }
    std::sort(names.begin(), names.end());
    names.erase(std::unique(names.begin(), names.end()), names.end());
    for (const auto& p : names) {
      overrides.emplace_back(p + ".clean", "");
      overrides.emplace_back(p + ".process", "");
      // A filter marked as required makes git fail when it does not run, so that mark is lifted
      // too.
      overrides.emplace_back(p + ".required", "false");
    }
  }

  std::optional<std::expected<std::string, std::string>> tracked;
  std::optional<std::expected<GitOutput, std::string>> untracked;
  auto ls_args = str_args({"ls-files", "-z", "--others", "--exclude-standard"});
  {
    auto both = dovek_async::all_of(dovek_async::into(run_text(runner, dir, diff_base_args(), overrides), tracked),
                                    dovek_async::into(run(runner, dir, ls_args, overrides), untracked));
    co_await std::move(both);
  }
  if (!*tracked) co_return std::unexpected(std::move(tracked->error()));
  if (!*untracked) co_return std::unexpected(std::move(untracked->error()));
  // run hands back non-zero exits as results, so the exit code has to be checked here.
  if ((*untracked)->code != 0) co_return std::unexpected(format_git_error(ls_args, **untracked));

  auto paths = dovek_tui::git_diff::paths::parse_nul_paths((*untracked)->std_out);
  // An untracked repository inside the work tree is listed as its folder with a trailing "/": it
  // has no content of its own to diff, and diffing a folder against /dev/null only fails.
  std::erase_if(paths, [](const std::string& p) { return p.ends_with('/'); });
  std::string text = std::move(**tracked);
  if (!paths.empty()) {
    // The jobs refer to locals of this coroutine, which stay alive because the workers are awaited
    // below. The slots must exist before the workers start, since they write by index.
    UntrackedJobs jobs{.runner = runner, .dir = dir, .overrides = overrides, .paths = paths, .results = {}};
    jobs.results.resize(paths.size());
    auto op = jobs.workers(std::min(kUntrackedParallel, paths.size()));
    co_await std::move(op);
    // Every slot is filled by now. The first failure in listed order discards the text gathered so
    // far.
    for (auto& r : jobs.results) {
      if (!*r) co_return std::unexpected(std::move(r->error()));
      text += **r;
    }
  }
  co_return Diff{.inside_work_tree = true, .text = std::move(text)};
}

}  // namespace dovek_chat::app::git_diff
