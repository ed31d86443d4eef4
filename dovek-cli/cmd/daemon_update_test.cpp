// The daemon's update hook against stand-in workers (shell scripts) and operation files written
// by the test.

#include "dovek-cli/cmd/daemon_update.h"

#include <gtest/gtest.h>
#include <signal.h>
#include <sys/stat.h>

#include <fstream>

#include "async/race.h"
#include "async/runtime.h"
#include "async/task.h"
#include "formats/protobuf.h"
#include "fs/lock.h"
#include "log/log.h"
#include "testing/temp_home.h"

namespace velmora::cmd::daemon_update {
namespace {

namespace fs = std::filesystem;
namespace v1 = dovek_protocol::v1;

class DaemonUpdateTest : public dovek_testing::TempHomeTest {
 protected:
  DaemonUpdateTest() { fs::create_directories(update_dir); }

  [[nodiscard]] std::expected<v1::DaemonUpdateResponse, v1::Error> update(bool start) {
    std::optional<std::expected<v1::DaemonUpdateResponse, v1::Error>> out;
    DaemonUpdateControl control(state_root(), worker, dovek_env::Environment({{"PATH", "/usr/bin:/bin"}}, {}));
    dovek_async::block_on(rt.executor(), dovek_async::into(control.update(start), out));
    return std::move(*out);
  }
  // The worker: its script gets "daemon-update-worker" as its argument.
  void worker_script(const std::string& body) {
    std::ofstream(worker) << "#!/bin/sh\n"
                          << "[ \"$1\" = daemon-update-worker ] || exit 9\n"
                          << body;
    fs::permissions(worker, fs::perms::owner_all);
  }
  void write_operation(int32_t state, const std::string& message = "Updating.") {
    v1::DaemonUpdateOperation op;
    op.id = "op-1";
    op.state = v1::DaemonUpdateState{state};
    op.message = message;
    std::ofstream(operation_file) << dovek_formats::protobuf::encode(op);
  }

  dovek_async::Runtime rt{2, 1};
  fs::path update_dir = state_root() / "update";
  fs::path operation_file = update_dir / "remote-operation.pb";
  fs::path lock_file = update_dir / "remote-operation.lock";
  fs::path worker = state_root() / "worker.sh";
};

TEST_F(DaemonUpdateTest, NoOperationYet) {
  auto r = update(false);
  ASSERT_TRUE(r) << r.error().message;
  EXPECT_EQ(r->running_version, "0.1.116");
  EXPECT_FALSE(r->operation);
  struct stat st {};
  ASSERT_EQ(::stat(lock_file.c_str(), &st), 0);
  EXPECT_EQ(st.st_mode & 0777, 0600u);
}

TEST_F(DaemonUpdateTest, ARunningOperationIsRunningOnlyWhileAWorkerHoldsTheLock) {
  write_operation(1);
  {
    auto held = dovek_fs::lock::try_lock_exclusive(lock_file);
    ASSERT_TRUE(held && *held);
    auto r = update(false);
    ASSERT_TRUE(r) << r.error().message;
    ASSERT_TRUE(r->operation);
    EXPECT_EQ(r->operation->state, v1::DaemonUpdateState::Running);
    EXPECT_EQ(r->operation->message, "Updating.");
  }
  const std::string before = dovek_testing::read_file(operation_file);
  auto r = update(false);
  ASSERT_TRUE(r) << r.error().message;
  ASSERT_TRUE(r->operation);
  EXPECT_EQ(r->operation->state, v1::DaemonUpdateState::Failed);
  EXPECT_EQ(r->operation->message, "The update stopped before finishing. Try again.");
  EXPECT_EQ(r->operation->id, "op-1");
  EXPECT_EQ(dovek_testing::read_file(operation_file), before);  // not rewritten

  write_operation(2, "Done.");
  auto done = update(false);
  ASSERT_TRUE(done && done->operation);
  EXPECT_EQ(done->operation->state, v1::DaemonUpdateState::Succeeded);
  EXPECT_EQ(done->operation->message, "Done.");
}

TEST_F(DaemonUpdateTest, AnInvalidStateOrFileIsTheErrorAnswer) {
  for (const std::string& bytes :
       {dovek_formats::protobuf::encode(v1::DaemonUpdateOperation{.id = "x", .state = v1::DaemonUpdateState{0}}),
        dovek_formats::protobuf::encode(v1::DaemonUpdateOperation{.id = "x", .state = v1::DaemonUpdateState{4}}),
        std::string("\xff\xff\xff")}) {
    std::ofstream(operation_file, std::ios::binary | std::ios::trunc) << bytes;
    dovek_log::Capture capture;
    auto r = update(false);
    ASSERT_FALSE(r);
    EXPECT_EQ(r.error().code, v1::ErrorCode::Internal);
    EXPECT_EQ(r.error().message, "Could not read or start the device update. Try again.");
    auto events = capture.events();
    ASSERT_EQ(events.size(), 1u);
    EXPECT_EQ(events[0].message, "daemon update control failed");
  }
  std::ofstream(operation_file, std::ios::trunc)
      << dovek_formats::protobuf::encode(v1::DaemonUpdateOperation{.id = "x", .state = v1::DaemonUpdateState{4}});
  dovek_log::Capture capture;
  (void)update(false);
  EXPECT_EQ(capture.events().at(0).fields,
            (std::vector<std::pair<std::string, std::string>>{{"error", "Invalid update state"}}));
}

TEST_F(DaemonUpdateTest, TheWorkerMustSayReady) {
  struct Case {
    std::string script;
    bool ok;
  };
  const Case cases[] = {
      {"printf 'ready\\r\\n'\n", true}, {"echo ready; sleep 30\n", true},  // answers at once, keeps working
      {"echo busy\n", false},           {"exit 0\n", false},
      {"echo ready >&2\n", false},  // its standard error is not read
  };
  for (const auto& c : cases) {
    worker_script(c.script);
    dovek_log::Capture capture;
    auto r = update(true);
    EXPECT_EQ(r.has_value(), c.ok) << c.script;
    if (!c.ok && !capture.events().empty()) {
      EXPECT_EQ(capture.events()[0].message, "daemon update control failed") << c.script;
    }
  }
  fs::remove(worker);
  auto missing = update(true);
  ASSERT_FALSE(missing);
  EXPECT_EQ(missing.error().message, "Could not read or start the device update. Try again.");
}

TEST_F(DaemonUpdateTest, ASilentWorkerIsGivenUpAfterTenSecondsAndLeftRunning) {
  const fs::path pid_file = state_root() / "worker.pid";
  worker_script("echo $$ > '" + pid_file.string() + "'\nsleep 60\n");
  auto r = update(true);
  ASSERT_FALSE(r);
  EXPECT_EQ(r.error().message, "Could not read or start the device update. Try again.");
  const int pid = std::stoi(dovek_testing::read_file(pid_file));
  EXPECT_EQ(::kill(pid, 0), 0);
  ::kill(-pid, SIGKILL);
}

}  // namespace
}  // namespace velmora::cmd::daemon_update
