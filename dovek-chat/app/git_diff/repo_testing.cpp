/*
 * Builds throwaway repositories by running shell scripts through the same bounded runner the
 * viewer uses, in an environment that gives the same commits settings on any machine.
 */
#include "dovek-chat/app/git_diff/repo_testing.h"

#include <gtest/gtest.h>

#include "async/awaitable.h"

namespace dovek_chat::app::git_diff::git_diff_testing {

dovek_env::Environment git_env() {
  auto vars = dovek_env::Environment::capture().variables();
  vars["GIT_CONFIG_GLOBAL"] = "/dev/null";
  vars["GIT_CONFIG_NOSYSTEM"] = "1";
  // A commit needs an identity, and with the configuration files shut out it has to come from
  // these variables.
  vars["GIT_AUTHOR_NAME"] = vars["GIT_COMMITTER_NAME"] = "t";
  vars["GIT_AUTHOR_EMAIL"] = vars["GIT_COMMITTER_EMAIL"] = "t@example.com";
  return dovek_env::Environment(std::move(vars), std::nullopt);
}

std::string sh(const std::filesystem::path& dir, const std::string& script) {
  dovek_async::Runtime rt(1, 1);
  GitInvocation inv{.args = {"sh", "-c", script}, .cwd = dir, .env = {}};
  // The temporary environment is passed by reference and lives to the end of this statement, which
  // blocks until the child is done.
  auto r = await(rt, run_bounded(git_env(), std::move(inv), std::chrono::seconds(60)));
  EXPECT_TRUE(r.has_value()) << script;
  if (!r) return {};
  EXPECT_EQ(r->code, 0) << script << "\n" << r->std_err;
  return r->std_out;
}

void init_repo(const std::filesystem::path& dir) {
  sh(dir, "git init -q -b main . && printf 'one\\ntwo\\n' > a.txt && git add a.txt && git commit -qm init");
}

}  // namespace dovek_chat::app::git_diff::git_diff_testing
