#include "testing/temp_home.h"

#include <limits.h>
#include <sys/stat.h>

#include <algorithm>
#include <stdexcept>

#include "env/variable_testing.h"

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

// A folder that cannot be made says why (a full disk once showed only that it failed): here its
// name, in a temporary folder of a long name, is too long for the system.
TEST(TempDir, AFolderThatCannotBeMadeSaysWhy) {
  TempDir parent;
  std::filesystem::path deep = parent.path();
  const size_t length = PATH_MAX - 20;  // less than the most, but not with the folder's own name
  while (deep.native().size() < length) deep /= std::string(std::min<size_t>(200, length - deep.native().size()), 'd');
  std::filesystem::create_directories(deep);
  dovek_env::variable_testing::ScopedVariable tmpdir("TMPDIR", deep.native());
  try {
    TempDir dir;
    ADD_FAILURE() << "made " << dir.path();
  } catch (const std::runtime_error& e) {
    EXPECT_NE(std::string(e.what()).find("File name too long"), std::string::npos) << e.what();
  }
}

class TempHomeFixture : public TempHomeTest {};

TEST_F(TempHomeFixture, GivesEachTestItsOwnStateRoot) {
  EXPECT_EQ(env().home(), home());
  EXPECT_TRUE(std::filesystem::is_directory(state_root()));
}

}  // namespace
}  // namespace dovek_testing
