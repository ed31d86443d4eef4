/*
 * Runs assemble_runtime against a temporary home and working folder, then checks what it leaves in
 * two places: the returned ExecRuntime (identity, tools, prompters) and the session passed in
 * (memory block, context blocks). The inputs carry no credentials, so the plugin service and the
 * account's visual library stay out of these runs. The sessions have no transcript to hang
 * children on, so the agent runtime is null and finalize has no child agents to stop.
 */
#include "dovek-cli/cmd/exec_runtime.h"

#include <gtest/gtest.h>

#include <fstream>

#include "async/runtime.h"
#include "config/config.h"
#include "config/paths.h"
#include "dovek-core/session/chat_session.h"
#include "dovek-runtime/composite/session_dispatch.h"
#include "dovek-tools/approval.h"
#include "formats/uuid.h"
#include "memory/runtime.h"
#include "memory/store.h"
#include "memory/store/curated.h"
#include "testing/temp_home.h"

namespace velmora::cmd::exec {
namespace {

// Member order matters: paths is built from home, and memory from paths and work, so each must be
// declared after what it uses. The test's own thread is not one of async's, which lets
// assemble_runtime block on it.
class ExecRuntimeTest : public ::testing::Test {
 protected:
  dovek_testing::TempHome home;
  dovek_testing::TempDir work;
  dovek_async::Runtime async{2, 2};
  dovek_config::Config config;
  dovek_config::paths::Paths paths = *dovek_config::paths::Paths::from_root(home.state_root());
  // Recall off: the memory tools are there, the memory block is not.
  std::shared_ptr<dovek_memory::runtime::MemoryRuntime> memory =
      dovek_memory::runtime::MemoryRuntime::new_with_policy({}, paths, work.path());

  // The result holds raw pointers into the fixture, so it must not outlive the test. With
  // approvals and context left empty, the assembly falls back to the stdin prompter and starts its
  // own context collection.
  AssembleInputs inputs(bool unattended = false) {
    AssembleInputs in;
    in.account = "issuer\nuser-1";
    in.paths = &paths;
    in.config = &config;
    in.memory = memory;
    in.trust_target = work.path().string();
    in.unattended = unattended;
    in.env = &home.env();
    in.runtime = &async;
    in.cwd = work.path();
    return in;
  }
  dovek_core::session::ChatSession session() {
    auto s = dovek_core::session::ChatSession::create(config, "jwt");
    EXPECT_TRUE(s);
    return std::move(*s);
  }
};

TEST_F(ExecRuntimeTest, AnEphemeralRunGetsAFreshIdentityAndTheGuidanceAlone) {
  auto s = session();
  // A stale block is planted so that the check below proves the assembly clears it, rather than
  // merely not setting one.
  s.memory_context = "<memory_context>old</memory_context>";
  auto a = assemble_runtime(inputs(), s);
  ASSERT_TRUE(a) << a.error().display();
  auto b = assemble_runtime(inputs(), s);
  ASSERT_TRUE(b) << b.error().display();
  EXPECT_TRUE(dovek_formats::is_canonical_uuid(a->run_id)) << a->run_id;
  EXPECT_NE(a->run_id, b->run_id);
  // Exact equality after two assemblies on one session also shows that the second replaced the
  // guidance instead of appending to it.
  EXPECT_EQ(s.context_blocks, std::string(kExecAgentGuidance));
  EXPECT_FALSE(s.memory_context);  // recall is off
  EXPECT_TRUE(a->notices.empty());
  ASSERT_TRUE(a->dispatch);
  std::vector<std::string> names;
  for (const auto& d : a->dispatch->definitions()) names.push_back(d.name);
  for (const char* tool : {"shell", "apply_patch", "read_file"})
    EXPECT_NE(std::find(names.begin(), names.end(), tool), names.end()) << tool;
  EXPECT_TRUE(finalize(*a, async));
  EXPECT_TRUE(finalize(*b, async));
}

TEST_F(ExecRuntimeTest, RecallPutsTheMemoryBlockInTheSessionAndEveryRunHasTheMemoryTools) {
  // Written through the same paths before any assembly, because the memory block is rendered from
  // the stored files during assembly.
  const dovek_memory::store::MemoryStore store(paths, std::nullopt, /*explicit_writes=*/true);
  ASSERT_TRUE(dovek_memory::store::curated::append_pinned(store, dovek_memory::MemoryScope::Global, "Use tabs."));
  // The two flags differ because the recall switch gates only the block, while the tools need just
  // a memory runtime: "recall off" therefore expects no block but all four tools.
  struct Case {
    const char* name;
    std::shared_ptr<dovek_memory::runtime::MemoryRuntime> memory;
    bool block;
    bool tools;
  } cases[] = {
      {"recall on", dovek_memory::runtime::MemoryRuntime::new_with_policy({.use_memories = true}, paths, work.path()),
       true, true},
      {"recall off", memory, false, true},
      {"no runtime", nullptr, false, false},
  };
  for (const Case& c : cases) {
    auto s = session();
    s.memory_context = "<memory_context>old</memory_context>";
    auto in = inputs();
    in.memory = c.memory;
    auto rt = assemble_runtime(in, s);
    ASSERT_TRUE(rt) << rt.error().display();
    EXPECT_EQ(s.memory_context.has_value(), c.block) << c.name;
    if (c.block) {
      // The planted block would satisfy has_value too; it has no newline after the tag, so this
      // prefix tells a fresh block from it.
      EXPECT_TRUE(s.memory_context->starts_with("<memory_context>\n")) << *s.memory_context;
      EXPECT_NE(s.memory_context->find("Use tabs."), std::string::npos) << *s.memory_context;
    }
    // The memory tools are deferred: the model finds them through tool_search.
    std::vector<std::string> names;
    for (const auto& t : rt->dispatch->state()->catalog.tools) names.push_back(t.name);
    for (const char* tool : {"memory_search", "memory_get", "memory_add", "memory_delete"})
      EXPECT_EQ(std::find(names.begin(), names.end(), tool) != names.end(), c.tools) << c.name << " " << tool;
    EXPECT_TRUE(finalize(*rt, async));
  }
}

TEST_F(ExecRuntimeTest, ProjectInstructionsComeFirstThenTheGuidance) {
  // The temporary stream closes at the end of this statement, so the text is on disk before the
  // collection reads it.
  std::ofstream(work.path() / "AGENTS.md") << "Use tabs.\n";
  auto s = session();
  auto rt = assemble_runtime(inputs(), s);
  ASSERT_TRUE(rt) << rt.error().display();
  ASSERT_TRUE(s.context_blocks);
  EXPECT_NE(s.context_blocks->find("Use tabs."), std::string::npos);
  EXPECT_TRUE(s.context_blocks->ends_with("\n\n" + std::string(kExecAgentGuidance))) << *s.context_blocks;
}

TEST_F(ExecRuntimeTest, ContextCollectedAheadGivesTheSessionWhatTheAssemblyWould) {
  std::ofstream(work.path() / "AGENTS.md") << "Use tabs.\n";
  auto own = session();
  ASSERT_TRUE(assemble_runtime(inputs(), own));
  auto in = inputs();
  // Collection starts at once on the runtime, so the instruction file must already exist here.
  in.context = start_context_collection(in);
  auto ahead = session();
  ASSERT_TRUE(assemble_runtime(in, ahead));
  ASSERT_TRUE(ahead.context_blocks && ahead.environment_context);
  // Guards the equality below, which would also hold if both runs had missed the file.
  EXPECT_NE(ahead.context_blocks->find("Use tabs."), std::string::npos);
  EXPECT_EQ(ahead.context_blocks, own.context_blocks);
  EXPECT_EQ(ahead.environment_context, own.environment_context);
  EXPECT_TRUE(ahead.nested_tracker);
}

TEST_F(ExecRuntimeTest, UnattendedRunsGetTheUnattendedPrompter) {
  auto s = session();
  auto asked = assemble_runtime(inputs(false), s);
  auto unattended = assemble_runtime(inputs(true), s);
  ASSERT_TRUE(asked && unattended);
  // Asked of the serialized wrapper, so the answers must come through from the prompter it wraps.
  EXPECT_FALSE(asked->approvals->unattended());
  EXPECT_TRUE(asked->approvals->asks_a_person());
  EXPECT_TRUE(unattended->approvals->unattended());
  EXPECT_FALSE(unattended->approvals->asks_a_person());
}

}  // namespace
}  // namespace velmora::cmd::exec
