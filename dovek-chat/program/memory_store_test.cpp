#include "dovek-chat/program/memory_store.h"

#include <gtest/gtest.h>

#include "memory/runtime.h"
#include "testing/temp_home.h"

namespace velmora::cmd::memory {
namespace {

namespace ma = chat_dispatcher::memory_actions;

class MemoryStoreTest : public dovek_testing::TempHomeTest {
 protected:
  dovek_config::paths::Paths paths() const { return *dovek_config::paths::Paths::from_root(state_root()); }
  std::shared_ptr<dovek_memory::runtime::MemoryRuntime> runtime(bool explicit_writes = true) const {
    return dovek_memory::runtime::MemoryRuntime::new_with_policy(
        {.use_memories = true, .generate_memories = false, .explicit_writes = explicit_writes}, paths(), work.path());
  }
  dovek_testing::TempDir work;
};

// What the dialog and the commands do, on the store of a real folder: a pinned entry shows in the
// scope's view, a search grants it, and forgetting it through the same service removes it.
TEST_F(MemoryStoreTest, PinnedEntriesAreShownFoundAndForgotten) {
  auto rt = runtime();
  auto state = chat_memory_state(rt, nullptr);
  ASSERT_TRUE(state.service && state.enabled);
  EXPECT_TRUE(state.use->load());
  EXPECT_FALSE(state.generate->load());
  auto reader = store_reader(rt);
  ma::MemoryService& service = *state.service;
  ASSERT_TRUE(service.has_project());
  EXPECT_EQ(service.snapshot(ma::Scope::Project)->text, "no MEMORY.md, 0 raw notes");

  ASSERT_TRUE(service.append_pinned(ma::Scope::Project, "Run the linters before pushing."));
  auto view = scope_view(*reader, MemoryScope::Project);
  ASSERT_TRUE(view) << view.error().message;
  EXPECT_TRUE(view->curated_file.ends_with("/MEMORY.md")) << view->curated_file;
  EXPECT_NE(view->curated_file.find("/memories/projects/" + reader->project_key() + "/"), std::string::npos);
  EXPECT_NE(view->text.find("Run the linters before pushing."), std::string::npos) << view->text;
  EXPECT_TRUE(view->raw_notes.empty());
  EXPECT_EQ(service.snapshot(ma::Scope::Project)->text, "pinned entries, 0 learned topics, 0 raw notes");
  EXPECT_EQ(scope_view(*reader, MemoryScope::Global)->text, "");

  // Not shown yet: not granted.
  EXPECT_EQ(service.delete_granted("projects/" + reader->project_key() + "/MEMORY.md", "x").error(),
            "memory entry was not returned by memory_search or memory_get in this process");
  auto found = service.search("linters");
  ASSERT_TRUE(found) << found.error();
  ASSERT_EQ(found->size(), 1u);
  const ma::FoundEntry& entry = found->front();
  EXPECT_EQ(entry.path, "projects/" + reader->project_key() + "/MEMORY.md");
  EXPECT_NE(entry.preview.find("Run the linters before pushing."), std::string::npos) << entry.preview;
  EXPECT_NE(entry.entry.find("Run the linters before pushing."), std::string::npos) << entry.entry;
  ASSERT_TRUE(service.delete_granted(entry.path, entry.entry));
  EXPECT_EQ(scope_view(*reader, MemoryScope::Project)->text.find("Run the linters"), std::string::npos);
  EXPECT_TRUE(service.search("linters")->empty());

  ASSERT_TRUE(service.append_pinned(ma::Scope::User, "Answers in British English."));
  ASSERT_TRUE(service.reset_scope(ma::Scope::User));
  EXPECT_EQ(scope_view(*reader, MemoryScope::Global)->text, "");
}

// The chat's switches reach the runtime that its own server's sessions read.
TEST_F(MemoryStoreTest, TheRuntimeFollowsTheChatsSwitches) {
  auto rt = runtime();
  auto service = store_service(rt, nullptr);
  service->follow_switches(/*use=*/false, /*generate=*/true);
  EXPECT_FALSE(rt->use_memories());
  EXPECT_TRUE(rt->generate_memories());
  service->rearm_catch_up();  // no worker: nothing to ask
}

TEST_F(MemoryStoreTest, WithoutARuntimeTheChatHasNoMemory) {
  auto state = chat_memory_state(nullptr, nullptr);
  EXPECT_FALSE(state.enabled);
  EXPECT_EQ(state.service, nullptr);
  EXPECT_EQ(ma::memory_status(state).error(), ma::kDisabled);
}

// A store without explicit writes reads a scope only without a pending deletion, and says so.
TEST_F(MemoryStoreTest, ReadsOfAStoreWithoutExplicitWrites) {
  auto reader = store_reader(runtime(/*explicit_writes=*/false));
  EXPECT_FALSE(reader->finishes_deletions());
  EXPECT_EQ(reader->pending_forget_error(MemoryScope::Global).message, "memory deletion is pending for Global");
  EXPECT_EQ(reader->has_pending_forget(MemoryScope::Project), false);
}

}  // namespace
}  // namespace velmora::cmd::memory
