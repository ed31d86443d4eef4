#pragma once

// Test repositories made by shell scripts, and a blocking way to await an operation.

#include <filesystem>
#include <optional>
#include <string>
#include <utility>

#include "async/race.h"
#include "async/runtime.h"
#include "dovek-chat/app/git_diff/runner.h"

namespace dovek_chat::app::git_diff::git_diff_testing {

// Runs `script` with sh in `dir`; its output, or a test failure when it did not exit with 0.
std::string sh(const std::filesystem::path& dir, const std::string& script);

// A fresh repository in `dir` with one committed file "a.txt" on branch "main".
void init_repo(const std::filesystem::path& dir);

// The environment of this process with git's user and global configuration kept out.
dovek_env::Environment git_env();

template <class T>
T await(dovek_async::Runtime& rt, dovek_async::Async<T> op) {
  std::optional<T> out;
  dovek_async::block_on(rt.executor(), dovek_async::into(std::move(op), out));
  return std::move(*out);
}

}  // namespace dovek_chat::app::git_diff::git_diff_testing
