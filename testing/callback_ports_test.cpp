#include "testing/callback_ports.h"

#include <gtest/gtest.h>

#include <filesystem>

#include "env/variable_testing.h"
#include "testing/temp_home.h"

namespace dovek_testing {
namespace {

// A lock that cannot be taken stops the test instead of letting it race the others unguarded.
TEST(CallbackPortsLock, ALockFileThatCannotBeUsedIsAnError) {
  TempDir dir;
  std::filesystem::create_symlink(dir.path() / "elsewhere", dir.path() / "velmora-test-callback-ports.lock");
  dovek_env::variable_testing::ScopedVariable tmp("TMPDIR", dir.path().string());
  EXPECT_THROW(CallbackPortsLock(), std::runtime_error);
  EXPECT_FALSE(std::filesystem::exists(dir.path() / "elsewhere"));
}

}  // namespace
}  // namespace dovek_testing
