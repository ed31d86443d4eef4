#pragma once

// A stand-in for the NORV toolchain's visualize command, for tests: a launcher script that
// inspects a folder (printing its canvas.json on one line), runs a preview server on 127.0.0.1
// that announces itself and stops on an authorised shutdown request, and initialises new
// visuals. A file in the folder picks a misbehaviour:
//   .fake-inspect: "nothing", "two-lines", "fail" (exit 3 after the line), "hang",
//                  "line-then-hang" (the line, then no end)
//   .fake-dev:     "never-ready", "garbage" (a log line first), "exit" (ends at once)
//   .fake-shutdown: "403" (refuses the shutdown)
//   .fake-init-fail in the working folder of init: init exits 4
// The server appends each start to .fake-dev-starts and each shutdown request to
// .fake-shutdown.log (one JSON line: path, auth, body); init appends its arguments to
// .fake-init.log in its working folder.

#include <atomic>
#include <filesystem>
#include <memory>
#include <string>

#include "dovek-tools/workspace/shell_process/manager.h"

namespace dovek_tools::canvas::preview_testing {

// Writes the launcher into `dir` and returns its path.
std::filesystem::path write_fake_norv(const std::filesystem::path& dir);

// A toolchain host whose launcher is the fake. With `prepare_waits`, preparing waits until it is
// cancelled and then fails as the real toolchain does.
class FakeNorvHost final : public shell_process::ToolchainHost {
 public:
  FakeNorvHost(std::filesystem::path launcher, bool prepare_waits = false)
      : launcher_(std::move(launcher)), prepare_waits_(prepare_waits) {}
  [[nodiscard]] std::expected<std::filesystem::path, std::string> launcher() const override { return launcher_; }
  [[nodiscard]] dovek_async::Async<std::expected<void, std::string>> prepare(
      dovek_execution_contracts::cancel::CancelToken cancel) const override;

  mutable std::atomic<int> prepared{0};
  mutable std::atomic<bool> preparing{false};

 private:
  std::filesystem::path launcher_;
  bool prepare_waits_;
};

}  // namespace dovek_tools::canvas::preview_testing
