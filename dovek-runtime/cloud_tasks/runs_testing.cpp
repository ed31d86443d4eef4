/*
 * Implements the recording host, the session and the git helpers for tests of cloud runs. Runs
 * report to the host from other threads, so its records sit behind one mutex, and each change or
 * completion wakes the waiting test. The git helpers go through the shell and fail the running
 * test when a command does.
 */
#include "dovek-runtime/cloud_tasks/runs_testing.h"

#include <gtest/gtest.h>

#include <csignal>
#include <cstdio>

#include "async/awaitable.h"

namespace dovek_runtime::cloud_tasks::runs_testing {

void RecordingHost::changed(CloudTaskChange change) {
  std::lock_guard lock(mu_);
  changes_.push_back(std::move(change));
  cv_.notify_all();
}

void RecordingHost::completed(std::string origin, CloudTaskCompletion completion) {
  EXPECT_EQ(origin, "session-1");
  std::lock_guard lock(mu_);
  completions_.push_back(std::move(completion));
  cv_.notify_all();
}

dovek_async::Async<bool> RecordingHost::approve(ApprovalAsk ask, CancelToken) {
  // Nothing is awaited under the lock, so it is released on the thread that took it.
  std::lock_guard lock(mu_);
  asks_.push_back(std::move(ask));
  co_return answer;
}

std::optional<CloudTaskCompletion> RecordingHost::wait_completed() {
  std::unique_lock lock(mu_);
  // The end is published after the completion: waiting for it leaves the slot empty.
  auto ended = [&] { return !completions_.empty() && !changes_.empty() && !changes_.back().status; };
  // A run that does not end within the minute gives none, which the tests assert on instead of
  // hanging.
  if (!cv_.wait_for(lock, std::chrono::minutes(1), ended)) return std::nullopt;
  return completions_.front();
}

bool RecordingHost::wait_status(const std::string& text) {
  std::unique_lock lock(mu_);
  // Searches all changes so far, not just the latest, so a status that was soon replaced is still
  // found. Changes without a status mark an end and are skipped.
  return cv_.wait_for(lock, std::chrono::minutes(1), [&] {
    for (const auto& c : changes_) {
      if (c.status && c.status->find(text) != std::string::npos) return true;
    }
    return false;
  });
}

std::vector<CloudTaskChange> RecordingHost::changes() const {
  std::lock_guard lock(mu_);
  return changes_;
}

std::vector<ApprovalAsk> RecordingHost::asks() const {
  std::lock_guard lock(mu_);
  return asks_;
}

Session::Session(const std::string& base_url, std::filesystem::path cwd, std::filesystem::path artifacts) {
  // A git child that ends before it has read its input must not end the test.
  std::signal(SIGPIPE, SIG_IGN);
  // Built in the body, after the runtime, host and credentials it takes have been initialised.
  runs = std::make_shared<SessionRuns>(base_url, std::move(cwd), std::move(artifacts), credentials,
                                       std::make_shared<OneAccount>(), host,
                                       std::make_shared<const dovek_async::Executor>(rt.blocking_executor()));
}

std::string sh(const std::filesystem::path& dir, const std::string& command) {
  // The command is skipped when the directory cannot be entered, and the shell then reports the
  // failure.
  std::string full = "cd '" + dir.string() + "' && " + command;
  FILE* p = ::popen(full.c_str(), "r");
  std::string out;
  char buf[4096];
  size_t n;
  while ((n = std::fread(buf, 1, sizeof buf, p)) > 0) out.append(buf, n);
  // The output is read to its end first, so the child is not cut off while it still writes.
  EXPECT_EQ(::pclose(p), 0) << command;
  while (!out.empty() && out.back() == '\n') out.pop_back();
  return out;
}

void make_repo(const std::filesystem::path& dir, const std::vector<std::pair<std::string, std::string>>& files) {
  std::filesystem::create_directories(dir);
  for (const auto& [path, content] : files) dovek_testing::write_file(dir / path, content);
  // The branch name is fixed because tests refer to "main", and the identity is given on the
  // command line so that the commit works on a machine without a git configuration.
  sh(dir, "git init -q -b main . && git add . && git -c user.name=t -c user.email=t@example.invalid commit -q -m one");
}

std::string bundle_heads(const std::filesystem::path& scratch, const std::string& bundle) {
  auto path = scratch / "uploaded.bundle";
  dovek_testing::write_file(path, bundle);
  // Each listed line is a hash, a space and a ref name; the second field keeps just the name, as
  // hashes differ from run to run.
  return sh(scratch, "git bundle list-heads uploaded.bundle | cut -d' ' -f2");
}

}  // namespace dovek_runtime::cloud_tasks::runs_testing
