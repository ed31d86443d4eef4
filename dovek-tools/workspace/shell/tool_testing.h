#pragma once

// The fixture of the shell tool tests: a runtime, a temporary folder and a session's manager.

#include <gtest/gtest.h>

#include "async/race.h"
#include "async/runtime.h"
#include "dovek-tools/workspace/shell/output.h"
#include "dovek-tools/workspace/shell/tool.h"
#include "formats/errors.h"
#include "testing/temp_home.h"

namespace dovek_tools::shell {

namespace fs = std::filesystem;
using shell_process::ShellProcessManager;

class ShellTools : public ::testing::Test {
 protected:
  ShellTools() { manager->set_base_environment({{"PATH", "/usr/bin:/bin"}, {"NORV_API_KEY", "k"}, {"KEEP", "v"}}); }
  ShellContext ctx() {
    return ShellContext{.default_cwd = dir.path(),
                        .policy = std::nullopt,
                        .cancel = cancel,
                        .manager = manager,
                        .progress = std::nullopt,
                        .canvas = canvas};
  }
  template <class T>
  T run(dovek_async::Async<T> op) {
    std::optional<T> out;
    dovek_async::block_on(rt.executor(), dovek_async::into(std::move(op), out));
    return std::move(*out);
  }
  std::string shell(std::string cmd, uint64_t yield = 10000, bool stdin_ = false,
                    std::optional<uint64_t> timeout = std::nullopt) {
    ShellArgs a{.command = std::move(cmd),
                .cwd = std::nullopt,
                .timeout_secs = timeout,
                .writable_stdin = stdin_,
                .yield_time_ms = yield};
    auto r = run(run_shell(ctx(), a));
    return r ? *r : "ERR " + r.error().message();
  }
  std::string wait(uint64_t id, uint64_t window = 30000) {
    auto r = run(run_shell_wait(ctx(), ShellWaitArgs{id, window}));
    return r ? *r : "ERR " + r.error().message();
  }
  std::string write(uint64_t id, std::string chars) {
    auto r = run(run_write_stdin(ctx(), WriteStdinArgs{id, std::move(chars), std::nullopt}));
    return r ? *r : "ERR " + r.error().message();
  }
  std::string stop(uint64_t id) {
    auto r = run(run_shell_stop(ctx(), ShellStopArgs{id}));
    return r ? *r : "ERR " + r.error().message();
  }
  static std::string content(const std::string& json) { return read_shell_tool_output(json)->content; }

  dovek_async::Runtime rt{2};
  dovek_testing::TempDir dir;
  dovek_execution_contracts::cancel::CancelToken cancel;
  std::shared_ptr<canvas::CanvasManager> canvas;
  std::shared_ptr<ShellProcessManager> manager = ShellProcessManager::for_session("sess-1");
};

}  // namespace dovek_tools::shell
