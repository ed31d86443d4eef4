#include "fs/remove_on_signal.h"

#include <gtest/gtest.h>
#include <signal.h>
#include <sys/wait.h>
#include <unistd.h>

#include <filesystem>
#include <fstream>

#include "testing/temp_home.h"

namespace dovek_fs::file {
namespace {

namespace fs = std::filesystem;

// Each case in a child of its own, which may be ended by its signal: the guard changes the
// process's signal actions.
TEST(RemoveOnEndingSignal, AnEndingSignalRemovesTheFileFirst) {
  struct Case {
    const char* name;
    int signo;
    bool ignored;     // the signal is ignored before the guard is made
    bool guard_gone;  // the signal comes after the guard has gone
    int killed_by;    // 0: the child lives on and exits
    bool file_left;
  };
  const Case cases[] = {
      {"SIGTERM", SIGTERM, false, false, SIGTERM, false},       {"SIGINT", SIGINT, false, false, SIGINT, false},
      {"SIGHUP", SIGHUP, false, false, SIGHUP, false},          {"ignored SIGHUP", SIGHUP, true, false, 0, true},
      {"after the guard", SIGTERM, false, true, SIGTERM, true},
  };
  for (const auto& c : cases) {
    dovek_testing::TempDir dir;
    const fs::path file = dir.path() / "update.lock";
    std::ofstream(file) << "held";
    pid_t pid = ::fork();
    ASSERT_GE(pid, 0);
    if (pid == 0) {
      if (c.ignored) ::signal(c.signo, SIG_IGN);
      {
        RemoveOnEndingSignal guard(file);
        if (!c.guard_gone) ::raise(c.signo);
      }
      if (c.guard_gone) ::raise(c.signo);
      ::_exit(0);
    }
    int status = 0;
    ASSERT_EQ(::waitpid(pid, &status, 0), pid);
    if (c.killed_by != 0) {
      ASSERT_TRUE(WIFSIGNALED(status)) << c.name;
      EXPECT_EQ(WTERMSIG(status), c.killed_by) << c.name;
    } else {
      ASSERT_TRUE(WIFEXITED(status)) << c.name;
      EXPECT_EQ(WEXITSTATUS(status), 0) << c.name;
    }
    EXPECT_EQ(fs::exists(file), c.file_left) << c.name;
  }
}

}  // namespace
}  // namespace dovek_fs::file
