#include "velmora-program/browser_settings.h"

#include <gtest/gtest.h>

#include <chrono>
#include <fstream>
#include <optional>
#include <thread>

#include "async/runtime.h"
#include "async/task.h"
#include "env/environment.h"
#include "testing/temp_home.h"

namespace velmora_program::browser_settings {
namespace {

using Answer = std::expected<std::string, CliError>;

dovek_env::Environment no_env() { return dovek_env::Environment({}, std::nullopt); }

Answer run_sh(dovek_async::Runtime& rt, const std::string& script) {
  return dovek_async::spawn(rt.executor(), run_program("/bin/sh", {"-c", script}, no_env())).wait();
}

TEST(BrowserCommand, AnswersWithTheTrimmedOutputOrTheTrimmedError) {
  dovek_async::Runtime rt(1, 1);
  struct Case {
    std::string script;
    std::optional<std::string> out;
    std::string err;
  } cases[] = {
      {"printf '  true\\n'", "true", ""},
      {"printf 'no\\n' >&2; printf 'out'; exit 3", std::nullopt, "no"},
      {"exit 1", std::nullopt, ""},
      {"printf 'a\\377b'",
       "a\xEF\xBF\xBD"
       "b",
       ""},
  };
  // More than a pipe holds on each stream: reading one to its end first would never finish.
  auto both = run_sh(rt, "yes e | head -n 100000 >&2; yes o | head -n 100000");
  ASSERT_TRUE(both) << both.error().display();
  EXPECT_EQ(both->size(), 199999u);
  for (const auto& c : cases) {
    auto answer = run_sh(rt, c.script);
    if (c.out) {
      ASSERT_TRUE(answer) << c.script << ": " << answer.error().display();
      EXPECT_EQ(*answer, *c.out) << c.script;
    } else {
      ASSERT_FALSE(answer) << c.script;
      EXPECT_EQ(answer.error().display(), c.err) << c.script;
    }
  }
}

// A check the waiter gives up on ends at once with what it started: it does not run on to its end.
TEST(BrowserCommand, AWaiterThatGivesUpEndsTheCommand) {
  dovek_testing::TempDir dir;
  const auto started = dir.path() / "started";
  const auto finished = dir.path() / "finished";
  dovek_async::Runtime rt(1, 1);
  auto task = dovek_async::spawn(
      rt.executor(),
      run_program("/bin/sh", {"-c", ": > '" + started.string() + "'; sleep 3; : > '" + finished.string() + "'"},
                  no_env()));
  for (int i = 0; i < 500 && !std::filesystem::exists(started); ++i)
    std::this_thread::sleep_for(std::chrono::milliseconds(10));
  ASSERT_TRUE(std::filesystem::exists(started));
  task.abort();
  try {
    (void)task.wait();
  } catch (...) {
  }
  EXPECT_FALSE(std::filesystem::exists(finished));
}

}  // namespace
}  // namespace velmora_program::browser_settings
