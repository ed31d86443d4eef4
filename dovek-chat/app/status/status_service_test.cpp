/*
 * Checks the base snapshot of StatusService against real files in a temporary home. One test
 * compares the memory rows with memory on and off, the other writes an updater state and looks for
 * it in the updater row. Both run the coroutine to its end with block_on and take the result from
 * an optional that the operation fills.
 */
#include "dovek-chat/app/status/status_service.h"

#include <gtest/gtest.h>

#include "async/race.h"
#include "async/runtime.h"
#include "async/task.h"
#include "config/config.h"
#include "dovek-chat/app/memory/memory_service.h"
#include "dovek-chat/app/memory/memory_store.h"
#include "memory/runtime.h"
#include "testing/temp_home.h"
#include "updater/state.h"
#include "velmora-program/cli.h"

namespace dovek_chat::app::status::status_service {
namespace {

// The rows the chat fills before its session: the memory's come from the chat's memory service
// over a real store, or say it is off; the session's are not open yet.
TEST(StatusServiceTest, RowsWithoutTheSession) {
  dovek_testing::TempHome home;
  dovek_testing::TempDir project;
  std::filesystem::create_directories(home.state_root());
  // Dereferenced at once: the tests take for granted that paths can be made from the temporary
  // root.
  const auto paths = *dovek_config::paths::Paths::from_root(home.state_root());
  dovek_async::Runtime rt{1, 1};
  // Both passes share the home and runtime; the trace names the pass that failed.
  for (bool memory_on : {true, false}) {
    SCOPED_TRACE(memory_on);
    std::shared_ptr<dovek_memory::runtime::MemoryRuntime> runtime;
    // With memory off, `runtime` stays null, and the memory service below is built with no reader.
    // Use is on and generation off, so the two switches can be told apart in the rows.
    if (memory_on)
      runtime = dovek_memory::runtime::MemoryRuntime::new_with_policy(
          {.use_memories = true, .generate_memories = false, .explicit_writes = true}, paths, project.path());
    auto memory = std::make_shared<const memory::memory_service::ChatMemory>(
        dovek_chat::app::memory::chat_memory_state(runtime, nullptr),
        runtime ? dovek_chat::app::memory::store_reader(runtime) : nullptr, paths, rt.blocking_executor());
    const StatusService service(paths, std::make_shared<const dovek_config::Config>(), home.env(), memory,
                                rt.blocking_executor());
    std::optional<std::expected<std::optional<dovek_tui::status::StatusSnapshot>, std::string>> got;
    dovek_async::block_on(rt.executor(), dovek_async::into(service.status_snapshot(), got));
    // Three layers: the operation finished, it gave no error, and it holds a snapshot.
    ASSERT_TRUE(got && *got && **got);
    const auto& rows = ***got;
    EXPECT_EQ(rows.session, "not open yet");
    EXPECT_EQ(rows.model, "not open yet");
    // Only presence is checked, as the label depends on the daemon's state.
    EXPECT_FALSE(rows.remote_control.empty());
    EXPECT_EQ(rows.memory_use, memory_on ? "on" : "off");
    // Off in both passes: by policy in the first, for want of a runtime in the second.
    EXPECT_EQ(rows.memory_generation, "off");
    EXPECT_EQ(rows.memory_project, memory_on ? "available" : "disabled");
    // The store is new, so both counts are zero; with no store the row says "disabled" instead of
    // showing zeros.
    EXPECT_EQ(rows.memory_pending, memory_on ? "0 queued, 0 candidates" : "disabled");
    EXPECT_EQ(rows.memory_last_error, memory_on ? "none" : "disabled");
  }
}

// The updater's row reads version.json as the updater writes it.
TEST(StatusServiceTest, TheUpdaterRowReadsTheRecordedRun) {
  dovek_testing::TempHome home;
  const auto paths = *dovek_config::paths::Paths::from_root(home.state_root());
  // Written before the snapshot is asked for, because the service reads the state during
  // status_snapshot and not when it is built.
  dovek_updater::persist_state(
      paths.update_dir(), {velmora_program::kVersion, "installed", "9.9.9", dovek_updater::OutcomeKind::Installed});
  dovek_async::Runtime rt{1, 1};
  // No runtime and no reader: memory is off and plays no part in this test.
  auto memory = std::make_shared<const memory::memory_service::ChatMemory>(
      dovek_chat::app::memory::chat_memory_state(nullptr, nullptr), nullptr, paths, rt.blocking_executor());
  const StatusService service(paths, std::make_shared<const dovek_config::Config>(), home.env(), memory,
                              rt.blocking_executor());
  std::optional<std::expected<std::optional<dovek_tui::status::StatusSnapshot>, std::string>> got;
  dovek_async::block_on(rt.executor(), dovek_async::into(service.status_snapshot(), got));
  ASSERT_TRUE(got && *got && **got);
  const std::string& row = (***got).updater;
  // Searches for a part of the row, up to "checked_at=", because the time after it differs from
  // run to run.
  EXPECT_NE(row.find("; last=installed, latest=9.9.9, checked_at="), std::string::npos) << row;
}

}  // namespace
}  // namespace dovek_chat::app::status::status_service
