#include "testing/temp_home.h"

#include <sys/stat.h>

#include <cstdlib>

namespace dovek_testing {
namespace {

TEST(TempHome, PointsHomeAtAFreshDirectoryAndRestoresIt) {
  const char* before = std::getenv("HOME");
  const std::optional<std::string> old = before ? std::optional<std::string>(before) : std::nullopt;
  std::filesystem::path seen;
  {
    TempHome home;
    seen = home.home();
    EXPECT_EQ(std::getenv("HOME"), home.home().string());
    EXPECT_EQ(home.state_root(), home.home() / ".velmora");
    struct stat st {};
    ASSERT_EQ(::stat(home.state_root().c_str(), &st), 0);
    EXPECT_TRUE(S_ISDIR(st.st_mode));
    EXPECT_EQ(st.st_mode & 0777, 0700u);
  }
  EXPECT_FALSE(std::filesystem::exists(seen));
  const char* after = std::getenv("HOME");
  EXPECT_EQ(after ? std::optional<std::string>(after) : std::nullopt, old);
}

TEST(ScopedEnv, UnsetsAndRestores) {
  ScopedEnv outer("VELMORA_TEST_SCOPED_ENV", std::nullopt);
  {
    ScopedEnv inner("VELMORA_TEST_SCOPED_ENV", "x");
    EXPECT_STREQ(std::getenv("VELMORA_TEST_SCOPED_ENV"), "x");
  }
  EXPECT_EQ(std::getenv("VELMORA_TEST_SCOPED_ENV"), nullptr);
}

class TempHomeFixture : public TempHomeTest {};

TEST_F(TempHomeFixture, GivesEachTestItsOwnStateRoot) {
  EXPECT_EQ(std::getenv("HOME"), home().string());
  EXPECT_TRUE(std::filesystem::is_directory(state_root()));
}

}  // namespace
}  // namespace dovek_testing
