#include "dovek-tools/service/automation/args.h"

#include <gtest/gtest.h>

#include "dovek-tools/service/agents/args.h"
#include "dovek-tools/service/memory_tools/args.h"
#include "dovek-tools/service/read_skill/args.h"
#include "formats/record_testing.h"

namespace dovek_tools::automation {
namespace {

using dovek_formats::record_testing::read_error;
using dovek_formats::record_testing::read_ok;
using memory_tools::MemoryAddArgs;
using memory_tools::MemoryScopeArg;
using memory_tools::MemorySearchArgs;

TEST(CollaborationArgs, Reads) {
  EXPECT_EQ(read_ok<MemorySearchArgs>(R"({"query":"q"})"), (MemorySearchArgs{"q", std::nullopt, 10}));
  EXPECT_EQ(read_ok<MemorySearchArgs>(R"({"query":"q","scope":null,"limit":0})"),
            (MemorySearchArgs{"q", std::nullopt, 0}));
  EXPECT_EQ(read_ok<MemorySearchArgs>(R"(["q","project"])"), (MemorySearchArgs{"q", MemoryScopeArg::Project, 10}));
  EXPECT_EQ(read_ok<MemoryAddArgs>(R"({"scope":{"global":null},"text":"t"})").scope, MemoryScopeArg::Global);
  auto a = read_ok<AutomationUpdateArgs>(R"({"mode":"create","once":null,"enabled":true,"expires_after_days":7})");
  EXPECT_EQ(a.mode, AutomationMode::Create);
  EXPECT_EQ(a.once, std::nullopt);
  EXPECT_EQ(a.expires_after_days, 7u);
  auto s = read_ok<agents::tools::SpawnAgentArgs>(R"({"message":"m","reasoning_effort":null,"model":"x"})");
  EXPECT_EQ(s.reasoning_effort, std::nullopt);
  EXPECT_EQ(s.model, "x");
  EXPECT_EQ(read_ok<agents::tools::SpawnAgentArgs>(R"({"message":"m","reasoning_effort":"xhigh"})").reasoning_effort,
            dovek_config::model_options::ReasoningEffort::XHigh);
}

TEST(CollaborationArgs, Errors) {
  struct Case {
    std::string error, want;
  } cases[] = {
      {read_error<MemorySearchArgs>(R"({"query":"q","limit":2.5})"),
       "invalid type: floating point `2.5`, expected u64 at line 1 column 24"},
      {read_error<MemorySearchArgs>(R"(["q"])"),
       "invalid length 1, expected struct MemorySearchArgs with 3 elements at line 1 column 5"},
      {read_error<MemorySearchArgs>(R"({"query":"q","scope":"Global"})"),
       "unknown variant `Global`, expected `global` or `project` at line 1 column 29"},
      {read_error<MemoryAddArgs>(R"({"scope":null,"text":"t"})"), "expected value at line 1 column 10"},
      {read_error<MemoryAddArgs>(R"({"text":"t"})"), "missing field `scope` at line 1 column 12"},
      {read_error<AutomationUpdateArgs>(R"({"schedule":"* * * * *"})"), "missing field `mode` at line 1 column 24"},
      {read_error<AutomationUpdateArgs>(R"({"mode":"list","once":"true"})"),
       "invalid type: string \"true\", expected a boolean at line 1 column 28"},
      {read_error<AutomationUpdateArgs>(R"({"mode":"pause"})"),
       "unknown variant `pause`, expected one of `create`, `list`, `remove`, `enable`, `disable` at line 1 column 15"},
      {read_error<AutomationUpdateArgs>(R"(["list",null])"),
       "invalid length 2, expected struct AutomationUpdateArgs with 7 elements at line 1 column 13"},
      {read_error<agents::tools::SpawnAgentArgs>(R"({"message":"m","reasoning_effort":"ultra"})"),
       "unknown variant `ultra`, expected one of `none`, `minimal`, `low`, `medium`, `high`, `xhigh`, `max` at line 1 "
       "column 41"},
      {read_error<agents::tools::SpawnAgentArgs>(R"(["m"])"),
       "invalid length 1, expected struct SpawnAgentArgs with 5 elements at line 1 column 5"},
      {read_error<read_skill::ReadSkillArgs>(R"({"name":"a","name":"b"})"),
       "duplicate field `name` at line 1 column 18"},
      {read_error<read_skill::ReadSkillArgs>(R"([])"),
       "invalid length 0, expected struct ReadSkillArgs with 1 element at line 1 column 2"},
  };
  for (const auto& c : cases) EXPECT_EQ(c.error, c.want);
}

TEST(Automation, ReadOnlyAndPlanMode) {
  struct Case {
    std::string_view args;
    bool read_only;
  } cases[] = {
      {R"({"mode":"list"})", true},
      {R"({"mode":"list","enabled":true})", true},
      {R"({"mode":"create"})", false},
      {R"({"mode":"weekly"})", false},
      {R"({})", false},
      {R"({"mode":"list","once":"yes"})", false},
  };
  for (const auto& c : cases) {
    auto v = *dovek_formats::json::parse(c.args);
    EXPECT_EQ(is_read_only_call(v), c.read_only) << c.args;
    EXPECT_EQ(allowed_in_mode(true, v), c.read_only) << c.args;
    EXPECT_TRUE(allowed_in_mode(false, v));
  }
}

TEST(AgentMessage, IndentedInDeclarationOrder) {
  using namespace dovek_session_store::agent_message;
  AgentMessage m{4, AgentAddress::root(), AgentAddress::agent(*AgentId::parse("worker-1")), "hi \"there\""};
  EXPECT_EQ(agents::tools::agent_message_pretty(m),
            "{\n  \"sequence\": 4,\n  \"from\": \"/root\",\n  \"to\": \"/root/worker-1\",\n  \"message\": \"hi "
            "\\\"there\\\"\"\n}");
}

}  // namespace
}  // namespace dovek_tools::automation
