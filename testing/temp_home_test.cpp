#include "testing/temp_home.h"

#include <sys/stat.h>

namespace dovek_testing {
namespace {

TEST(TempHome, GivesAFreshHomeAndLeavesTheProcessAlone) {
  const std::optional<std::filesystem::path> before = dovek_env::Environment::capture().home();
  std::filesystem::path seen;
  {
    TempHome home;
    seen = home.home();
    EXPECT_EQ(home.env().home(), home.home());
    EXPECT_EQ(dovek_env::Environment::capture().home(), before);
    EXPECT_EQ(home.state_root(), home.home() / ".velmora");
    struct stat st {};
    ASSERT_EQ(::stat(home.state_root().c_str(), &st), 0);
    EXPECT_TRUE(S_ISDIR(st.st_mode));
    EXPECT_EQ(st.st_mode & 0777, 0700u);
  }
  EXPECT_FALSE(std::filesystem::exists(seen));
}

class TempHomeFixture : public TempHomeTest {};

TEST_F(TempHomeFixture, GivesEachTestItsOwnStateRoot) {
  EXPECT_EQ(env().home(), home());
  EXPECT_TRUE(std::filesystem::is_directory(state_root()));
}

}  // namespace
}  // namespace dovek_testing
