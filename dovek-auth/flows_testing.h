#pragma once

// The fixture of the sign-in and refresh tests: a token file in a temporary home, a loopback fake
// issuer, a runtime, and the console text the flows write.

#include <gtest/gtest.h>

#include <filesystem>
#include <memory>
#include <string>
#include <string_view>
#include <utility>

#include "async/runtime.h"
#include "async/task.h"
#include "dovek-auth/fake_issuer_testing.h"
#include "dovek-auth/oauth.h"
#include "dovek-auth/storage.h"
#include "testing/callback_ports.h"
#include "testing/signed_in.h"
#include "testing/temp_home.h"

namespace dovek_auth::testing_fakes {

// Runs `op` on `rt` and blocks until it ends.
template <class T>
T run(dovek_async::Runtime& rt, dovek_async::Async<T> op) {
  return dovek_async::spawn(rt.executor(), std::move(op)).wait();
}

inline std::string captured_console;
inline void capture_console(std::string_view text) { captured_console += text; }

class FlowsTest : public ::testing::Test {
 protected:
  dovek_testing::CallbackPortsLock ports_;
  void SetUp() override {
    captured_console.clear();
    oauth::set_console_sink(&capture_console);
  }
  void TearDown() override { oauth::set_console_sink(nullptr); }
  std::string file_text() const { return dovek_testing::read_file(path()); }
  std::filesystem::path path() const { return dovek_testing::auth_file(dir_.path() / ".velmora"); }

  dovek_testing::TempDir dir_;
  std::shared_ptr<storage::TokenStorage> storage_ =
      std::make_shared<storage::file::FileStorage>(dovek_testing::auth_file(dir_.path() / ".velmora"));
  FakeIssuer issuer_;
  dovek_async::Runtime rt_{2, 2};
};

}  // namespace dovek_auth::testing_fakes
