#pragma once

// The working tree's changes as unified diff text: unstaged changes of tracked files and the
// whole content of untracked ones. Every git call here turns off hooks, the file-system monitor,
// optional locks, content filters, external diff and text conversion.

#include <expected>
#include <filesystem>
#include <initializer_list>
#include <string>
#include <string_view>
#include <utility>
#include <vector>

#include "async/fwd.h"
#include "dovek-chat/app/git_diff/runner.h"

namespace dovek_chat::app::git_diff {

using ConfigOverrides = std::vector<std::pair<std::string, std::string>>;

struct Diff {
  bool inside_work_tree = false;
  std::string text;
  friend bool operator==(const Diff&, const Diff&) = default;
};

// git with the protective options, the arguments and the overrides (as GIT_CONFIG_* variables).
[[nodiscard]] dovek_async::Async<std::expected<GitOutput, std::string>> run(GitRunner& runner,
                                                                            const std::filesystem::path& dir,
                                                                            std::vector<std::string> args,
                                                                            const ConfigOverrides& overrides);

// Standard output as text for exit code 0, and for 1 when there is output or no error text;
// otherwise the failure text.
[[nodiscard]] dovek_async::Async<std::expected<std::string, std::string>> run_text(GitRunner& runner,
                                                                                   const std::filesystem::path& dir,
                                                                                   std::vector<std::string> args,
                                                                                   const ConfigOverrides& overrides);

[[nodiscard]] dovek_async::Async<std::expected<Diff, std::string>> compute(GitRunner& runner,
                                                                           std::filesystem::path dir);

// `git ["a", "b"] failed with status N: <trimmed standard error>`.
std::string format_git_error(const std::vector<std::string>& args, const GitOutput& output);

std::vector<std::string> untracked_diff_args(std::string_view from, std::string_view to);

std::vector<std::string> str_args(std::initializer_list<std::string_view> args);

}  // namespace dovek_chat::app::git_diff
