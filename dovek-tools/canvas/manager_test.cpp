/*
 * Checks the composed command line, the launch fields and the mapping of errors to kinds. No
 * process is started: the tests only inspect the returned records, so the paths need not exist.
 */
#include "dovek-tools/canvas/manager.h"

#include <gtest/gtest.h>

namespace dovek_tools::canvas {
namespace {

TEST(CanvasManager, ComposesTheVisualizeCommandInTheVisualsFolder) {
  auto caller = std::make_shared<int>(7);
  CanvasManager plain("/opt/norv/bin/norv", nullptr);
  auto inspect = plain.command("/lib/v1", "inspect", caller, 15);
  // Stops the test here on failure, since the lines below dereference the result.
  ASSERT_TRUE(inspect);
  EXPECT_EQ(inspect->command_line, "exec /opt/norv/bin/norv visualize inspect .");
  EXPECT_EQ(inspect->timeout_secs, 15u);
  EXPECT_EQ(inspect->cwd, "/lib/v1");
  // Compares addresses, so the launch must carry the very same caller object and not an equal
  // copy.
  EXPECT_EQ(inspect->caller.get(), caller.get());
  EXPECT_EQ(inspect->yield_time_ms, 250u);
  EXPECT_FALSE(inspect->writable_stdin);

  // A space in the path makes the launcher a quoted word, while the plain path above stays bare.
  CanvasManager spaced("/Applications/My Tools/norv", nullptr);
  auto dev = spaced.command("/lib/v1", "dev", nullptr, std::nullopt);
  ASSERT_TRUE(dev);
  EXPECT_EQ(dev->command_line, "exec '/Applications/My Tools/norv' visualize dev .");
  EXPECT_EQ(dev->timeout_secs, std::nullopt);
}

TEST(CanvasManager, RefusesWithTheToolsOwnErrors) {
  EXPECT_EQ(CanvasManager(std::nullopt, nullptr).command("/v", "dev", nullptr, std::nullopt).error().message(),
            "spawn failed: The bundled NORV dependency is missing. Rebuild or reinstall Velmora with its NORV bundle.");
  // The explicit length of 5 keeps the embedded NUL; built from the literal alone, the string
  // would end after "no".
  auto nul = CanvasManager(std::string("no\0rv", 5), nullptr).command("/v", "dev", nullptr, std::nullopt);
  ASSERT_FALSE(nul);
  EXPECT_TRUE(std::holds_alternative<CanvasError::StartFailed>(nul.error().value));
  EXPECT_EQ(nul.error().message(), kCouldNotStart);

  EXPECT_TRUE(std::holds_alternative<CanvasError::InvalidMetadata>(
      canvas_error(CanvasRecordError{std::string(kUnsupportedMetadata)}).value));
  EXPECT_TRUE(std::holds_alternative<CanvasError::ChangedIdentity>(
      canvas_error(CanvasRecordError{std::string(kForeignIdentity)}).value));
  // A text that matches none of the known messages comes back unchanged and reports no cause.
  auto plain = canvas_error(CanvasRecordError{"spawn failed: no launcher"});
  EXPECT_EQ(plain.message(), "spawn failed: no launcher");
  EXPECT_EQ(plain.cause(), std::nullopt);
}

}  // namespace
}  // namespace dovek_tools::canvas
