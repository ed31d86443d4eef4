/*
 * Gives host tests an App wired to a session harness, with a terminal of fixed size that draws
 * into /dev/null. Tests drive the app and read the transcript back as plain text.
 */
#pragma once

// An App over a server session whose daemon the test plays, for the tests of the hosts.

#include <fcntl.h>

#include <gtest/gtest.h>

#include <memory>
#include <string>
#include <string_view>
#include <vector>

#include "dovek-chat/app/app.h"
#include "dovek-chat/app/hosting/null_output_testing.h"
#include "dovek-chat/session/session_testing.h"
#include "fs/file.h"

namespace dovek_chat::app::hosting::testing_host {

struct HostTest : ::testing::Test {
  dovek_chat::session::session_testing::Harness h;
  // Declared before term, which is given its raw descriptor: members are destroyed in reverse, so
  // the file outlives the terminal.
  dovek_fs::file::Fd null_fd = *dovek_fs::file::open("/dev/null", O_WRONLY);
  Terminal term = Terminal::fixed(null_fd.get(), {.width = 80, .height = 30});
  std::unique_ptr<App> app;

  HostTest() {
    auto [tx, rx] = event::channel();
    app = std::make_unique<App>(App::Init{.animate = false}, h.rt.executor(), std::move(tx), std::move(rx));
  }
  // The app runs on the harness's executor, so it must go while h is still alive.
  ~HostTest() override { app.reset(); }
  std::vector<std::string> lines() const {
    std::vector<std::string> out;
    for (const auto& l : app->conversation().transcript().lines) out.push_back(text_of(l));
    return out;
  }
  bool has_line(std::string_view text) const {
    for (const auto& l : lines())
      if (l == text) return true;
    return false;
  }
};

}  // namespace dovek_chat::app::hosting::testing_host
