#include "dovek-tools/workspace/canvas/manager.h"

#include <gtest/gtest.h>

#include "async/awaitable.h"
#include "dovek-tools/workspace/shell_process/manager.h"

namespace dovek_tools::canvas {
namespace {

TEST(CanvasManager, ComposesTheVisualizeCommandInTheVisualsFolder) {
  dovek_execution_contracts::cancel::CancelToken cancel;
  CanvasManager plain("/opt/norv/bin/norv", nullptr);
  auto inspect = plain.command("/lib/v1", "inspect", cancel, 15);
  ASSERT_TRUE(inspect);
  EXPECT_EQ(inspect->command, "exec /opt/norv/bin/norv visualize inspect .");
  EXPECT_EQ(inspect->timeout_secs, 15u);
  EXPECT_EQ(inspect->cwd, "/lib/v1");
  EXPECT_TRUE(inspect->cancel == cancel);
  EXPECT_EQ(inspect->yield_ms, 250u);
  EXPECT_FALSE(inspect->writable_stdin);
  EXPECT_EQ(inspect->wait_kind, shell_process::WaitKind::Poll);
  EXPECT_FALSE(inspect->structured_stdout);

  CanvasManager spaced("/Applications/My Tools/norv", nullptr);
  auto dev = spaced.command("/lib/v1", "dev", /*cancel=*/{}, /*timeout_secs=*/std::nullopt);
  ASSERT_TRUE(dev);
  EXPECT_EQ(dev->command, "exec '/Applications/My Tools/norv' visualize dev .");
  EXPECT_EQ(dev->timeout_secs, std::nullopt);
}

// A toolchain host whose launcher is a fixed path or a fixed error.
class LauncherHost final : public shell_process::ToolchainHost {
 public:
  explicit LauncherHost(std::expected<std::filesystem::path, std::string> launcher) : launcher_(std::move(launcher)) {}
  [[nodiscard]] std::expected<std::filesystem::path, std::string> launcher() const override { return launcher_; }
  [[nodiscard]] dovek_async::Async<std::expected<void, std::string>> prepare(
      dovek_execution_contracts::cancel::CancelToken) const override {
    co_return std::expected<void, std::string>{};
  }

 private:
  std::expected<std::filesystem::path, std::string> launcher_;
};

TEST(CanvasManager, UsesTheLauncherOfTheSharedShellManagersToolchain) {
  auto shell = shell_process::ShellProcessManager::without_session();
  CanvasManager canvas(std::nullopt, shell);
  EXPECT_EQ(canvas.command("/v", "dev", /*cancel=*/{}, /*timeout_secs=*/std::nullopt).error().message(),
            "spawn failed: The bundled NORV dependency is missing. Rebuild or reinstall Velmora with its NORV bundle.");
  shell->configure_norv(std::make_shared<LauncherHost>(std::filesystem::path("/state/norv-launcher-ab12CD/norv")));
  auto inspect = canvas.command("/lib/v1", "inspect", /*cancel=*/{}, 15);
  ASSERT_TRUE(inspect) << inspect.error().message();
  EXPECT_EQ(inspect->command, "exec /state/norv-launcher-ab12CD/norv visualize inspect .");

  auto failing = shell_process::ShellProcessManager::without_session();
  failing->configure_norv(std::make_shared<LauncherHost>(
      std::unexpected(std::string("Toolchain verification failed: host launch paths."))));
  EXPECT_EQ(CanvasManager(std::nullopt, failing)
                .command("/v", "dev", /*cancel=*/{}, /*timeout_secs=*/std::nullopt)
                .error()
                .message(),
            "spawn failed: Toolchain verification failed: host launch paths.");
}

TEST(CanvasManager, RefusesWithTheToolsOwnErrors) {
  EXPECT_EQ(CanvasManager(std::nullopt, nullptr)
                .command("/v", "dev", /*cancel=*/{}, /*timeout_secs=*/std::nullopt)
                .error()
                .message(),
            "spawn failed: The bundled NORV dependency is missing. Rebuild or reinstall Velmora with its NORV bundle.");
  auto nul = CanvasManager(std::string("no\0rv", 5), nullptr)
                 .command("/v", "dev", /*cancel=*/{}, /*timeout_secs=*/std::nullopt);
  ASSERT_FALSE(nul);
  EXPECT_TRUE(std::holds_alternative<CanvasError::StartFailed>(nul.error().value));
  EXPECT_EQ(nul.error().message(), kCouldNotStart);

  EXPECT_TRUE(std::holds_alternative<CanvasError::InvalidMetadata>(
      canvas_error(CanvasRecordError{std::string(kUnsupportedMetadata)}).value));
  EXPECT_TRUE(std::holds_alternative<CanvasError::ChangedIdentity>(
      canvas_error(CanvasRecordError{std::string(kForeignIdentity)}).value));
  auto plain = canvas_error(CanvasRecordError{"spawn failed: no launcher"});
  EXPECT_EQ(plain.message(), "spawn failed: no launcher");
  EXPECT_EQ(plain.cause(), std::nullopt);
}

}  // namespace
}  // namespace dovek_tools::canvas
