/*
 * Tests the saving of settings against a real config.toml in a temporary home. The fixture runs
 * the asynchronous saves to their end on its own runtime, and the tests then read the result both
 * as raw text and through Config::load. The last test runs two writers at once to check that the
 * config lock orders them.
 */
#include "dovek-chat/app/settings/saved_settings.h"

#include <gtest/gtest.h>

#include <atomic>
#include <fstream>
#include <thread>

#include "async/race.h"
#include "async/runtime.h"
#include "async/task.h"
#include "config/config.h"
#include "fs/lock.h"
#include "testing/block_on.h"
#include "testing/temp_home.h"

namespace dovek_chat::app::settings::saved_settings {
namespace {

namespace fs = std::filesystem;

class SavedSettingsTest : public dovek_testing::TempHomeTest {
 protected:
  // The state root must exist before a test writes config.toml or takes the lock file in it.
  SavedSettingsTest() { fs::create_directories(state_root()); }
  dovek_config::paths::Paths paths() const { return *dovek_config::paths::Paths::from_root(state_root()); }
  // Blocks the test thread until the operation ends and gives back its value.
  template <class T>
  T run(dovek_async::Async<T> op) {
    return dovek_testing::block_on_value(rt_.executor(), std::move(op));
  }
  std::string config_text() const { return dovek_testing::read_file(state_root() / "config.toml"); }

  // The saves need both halves: the executor drives the coroutine, the blocking pool is passed to
  // the save itself.
  dovek_async::Runtime rt_{2, 2};
};

TEST_F(SavedSettingsTest, EffortAndSpeedWords) {
  // The edges matter here: none and -1 give an empty word, other negatives give "unspecified", and
  // numbers above 7 are held at "max".
  struct Case {
    std::optional<int32_t> code;
    const char* word;
  } cases[] = {{std::nullopt, ""}, {-1, ""},      {-5, "unspecified"}, {0, "unspecified"}, {1, "none"}, {2, "minimal"},
               {3, "low"},         {4, "medium"}, {5, "high"},         {6, "xhigh"},       {7, "max"},  {99, "max"}};
  // An unset code is printed as -100 in a failure message, a number no row uses.
  for (const auto& c : cases)
    EXPECT_EQ(effort_word(c.code ? std::optional(dovek_protocol::v1::Effort{*c.code}) : std::nullopt), c.word)
        << (c.code ? *c.code : -100);
  using dovek_protocol::v1::Speed;
  EXPECT_EQ(speed_word(Speed::Unspecified), "unspecified");
  EXPECT_EQ(speed_word(Speed::Standard), "standard");
  EXPECT_EQ(speed_word(Speed::Fast), "fast");
  EXPECT_EQ(speed_word(Speed::UltraFast), "ultra_fast");
}

TEST_F(SavedSettingsTest, SavingTheModelSelection) {
  dovek_tui::display::settings::SessionSettings s;
  s.provider = "velmora";
  s.model = "gpt-5.2";
  s.effort = dovek_protocol::v1::Effort{7};
  s.speed = dovek_protocol::v1::Speed{2};
  auto saved = run(save_default_model(paths(), rt_.blocking_executor(), s));
  ASSERT_TRUE(saved) << saved.error();
  auto loaded = dovek_config::Config::load(paths());
  ASSERT_TRUE(loaded);
  EXPECT_EQ(loaded->default_model, "gpt-5.2");
  // Speed 2 is written as "fast" and effort 7 as "max", under the key names of the config file.
  EXPECT_NE(config_text().find("service_tier = \"fast\""), std::string::npos) << config_text();
  EXPECT_NE(config_text().find("reasoning_effort = \"max\""), std::string::npos) << config_text();

  // Another provider leaves the speed alone; effort -1 clears the effort.
  std::ofstream(state_root() / "config.toml", std::ios::app) << "\n[model_providers.local]\nkind = \"ollama\"\n"
                                                                "base_url = \"http://127.0.0.1:9\"\n";
  s.provider = "local";
  s.effort = dovek_protocol::v1::Effort{-1};
  s.speed = dovek_protocol::v1::Speed{3};
  saved = run(save_default_model(paths(), rt_.blocking_executor(), s));
  ASSERT_TRUE(saved) << saved.error();
  // Speed 3 was passed in, yet the "fast" of the first save must still be there.
  EXPECT_NE(config_text().find("service_tier = \"fast\""), std::string::npos) << config_text();
  EXPECT_EQ(config_text().find("reasoning_effort"), std::string::npos) << config_text();
  EXPECT_NE(config_text().find("default_model_provider = \"local\""), std::string::npos) << config_text();

  // An unknown provider is refused and nothing is saved.
  const std::string before = config_text();
  s.provider = "nowhere";
  saved = run(save_default_model(paths(), rt_.blocking_executor(), s));
  EXPECT_FALSE(saved);
  EXPECT_EQ(config_text(), before);
}

TEST_F(SavedSettingsTest, ASaveWaitsOnTheConfigLockAndStartsFromTheHoldersResult) {
  // This thread holds the lock until the guard is moved into the short block below. Joining the
  // saver before that would wait forever.
  auto held = dovek_fs::lock::lock_exclusive_private(paths().config_lock_file());
  ASSERT_TRUE(held);
  std::atomic<bool> done{false};
  // The save runs on its own thread because wait() blocks, and this thread must go on to release
  // the lock.
  std::thread saver([&] {
    dovek_config::status_line::StatusLineConfig line;
    line.use_theme_colors = false;
    auto saved = dovek_async::spawn(rt_.executor(), save_status_line(paths(), rt_.blocking_executor(), line)).wait();
    EXPECT_TRUE(saved) << saved.error();
    done = true;
  });
  // Gives a save that ignored the lock time to finish and be noticed.
  std::this_thread::sleep_for(std::chrono::milliseconds(100));
  EXPECT_FALSE(done) << "the save waits for the lock";
  // The other chat's save, made while it holds the lock.
  std::ofstream(state_root() / "config.toml") << "default_model = \"first-chat\"\n";
  { auto release = std::move(*held); }
  saver.join();
  auto loaded = dovek_config::Config::load(paths());
  ASSERT_TRUE(loaded);
  // Both values must survive. A save that had read the file before it got the lock would have
  // written back the old contents and lost "first-chat".
  EXPECT_EQ(loaded->default_model, "first-chat");
  EXPECT_FALSE(loaded->status_line.use_theme_colors);
}

}  // namespace
}  // namespace dovek_chat::app::settings::saved_settings
