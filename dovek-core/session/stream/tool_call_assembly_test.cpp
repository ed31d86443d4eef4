#include "dovek-core/session/stream/tool_call_assembly.h"

#include <gtest/gtest.h>

#include "log/log.h"

namespace dovek_core::session::convert {
namespace {

std::vector<std::string> names(const std::vector<mirel_core::completion::message::ToolCall>& calls) {
  std::vector<std::string> out;
  for (const auto& c : calls) out.push_back(c.id + ":" + c.function.name + ":" + c.function.arguments.dump());
  return out;
}

TEST(AssembleToolCalls, IndexOrderBlankArgumentsAndDrops) {
  dovek_log::Capture capture;
  PartialToolCalls partial{
      {2, {"c", "grep", R"( {"q":"x"} )"}},
      {0, {"a", "ls", " \n\t"}},
      {1, {"b", "read_file", R"({"path":"a)"}},  // cut mid-stream
      {3, {"d", "", "{}"}},                      // no name
  };
  EXPECT_EQ(names(assemble_tool_calls(partial)), (std::vector<std::string>{"a:ls:{}", R"(c:grep:{"q":"x"})"}));
  auto events = capture.events();
  ASSERT_EQ(events.size(), 1u);
  EXPECT_EQ(events[0].level, dovek_log::Level::Debug);
  EXPECT_EQ(events[0].message, "tool call dropped: partial/malformed args (likely cancelled mid-stream)");
  EXPECT_EQ(events[0].fields[0], (std::pair<std::string, std::string>{"tool", "read_file"}));
}

TEST(AssembleToolCalls, WarnsOnlyWhenEveryEntryLacksIdentity) {
  {
    dovek_log::Capture capture;
    EXPECT_TRUE(assemble_tool_calls({{0, {"", "a", "{}"}}, {1, {"x", "", "{}"}}}).empty());
    auto events = capture.events();
    ASSERT_EQ(events.size(), 1u);
    EXPECT_EQ(events[0].message, "all tool_call deltas in this turn lacked id or name; tool intent discarded");
    EXPECT_EQ(events[0].fields[0], (std::pair<std::string, std::string>{"dropped", "2"}));
  }
  {
    dovek_log::Capture capture;
    EXPECT_EQ(assemble_tool_calls({{0, {"", "a", "{}"}}, {1, {"x", "b", "{}"}}}).size(), 1u);
    EXPECT_TRUE(capture.events().empty());
  }
  {
    dovek_log::Capture capture;
    EXPECT_TRUE(assemble_tool_calls({}).empty());
    EXPECT_TRUE(capture.events().empty());
  }
}

}  // namespace
}  // namespace dovek_core::session::convert
