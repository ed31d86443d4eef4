/*
 * Checks how a tool call is named, unwrapped and trimmed for display. Most tests are tables whose
 * rows run through one function and name themselves on failure. Small helpers build the protocol
 * message or the JSON wrapper, so a row shows only what differs. The unwrapping test also checks
 * which object the returned pointer refers to, since a ToolCall borrows its parts.
 */
#include "dovek-tui/display/tool_calls.h"

#include <gtest/gtest.h>

#include "dovek-protocol/v1/dovek.pb.h"
#include "formats/json_value.h"

namespace dovek_tui::display::tool_calls {
namespace {

using dovek_protocol::v1::ShellCommand;

// Assigning through set_running() selects the running state; the titles expected below do not
// contain the 42.
ShellCommand running() {
  ShellCommand c;
  c.set_running() = 42;
  return c;
}
// A null code is an exit that gave no status, which is titled differently from a status of 0.
ShellCommand exited(std::optional<int32_t> code) {
  ShellCommand c;
  c.set_exited().code = code;
  return c;
}

TEST(ShellCommandTitle, States) {
  struct Case {
    ShellCommand command;
    std::string_view tool;
    std::optional<ShellCommandTitle> title;
  };
  // The tool name is matched by case: "shell" gives "Started", while "Shell" gets the wording of
  // every other tool.
  const Case cases[] = {
      {ShellCommand{}, "shell", std::nullopt},
      {running(), "shell", ShellCommandTitle{"Started", true}},
      {running(), "shell_status", ShellCommandTitle{"Still running", true}},
      {running(), "Shell", ShellCommandTitle{"Still running", true}},
      {exited(0), "shell", ShellCommandTitle{"Ran", true}},
      {exited(2), "shell", ShellCommandTitle{"Exited (status 2)", false}},
      {exited(-1), "shell", ShellCommandTitle{"Exited (status -1)", false}},
      {exited(std::nullopt), "shell", ShellCommandTitle{"Terminated by signal", false}},
  };
  for (const auto& c : cases) EXPECT_EQ(shell_command_title(c.command, c.tool), c.title) << c.tool;
  // The overload for plain states must agree with the protocol one, here for status 0 and for no
  // state.
  EXPECT_EQ(shell_command_title(ShellState{ShellState::Kind::Exited, 0}, "shell"), (ShellCommandTitle{"Ran", true}));
  EXPECT_EQ(shell_command_title(ShellState{}, "shell"), std::nullopt);
}

// In "mcp___x__y" the text after the five-byte prefix is "_x__y"; its first "__" is at offset 2,
// so the server is "_x" and the tool "y".
TEST(ToolCalls, SplitNamespaced) {
  struct Case {
    std::string_view name;
    std::optional<NamespacedTool> split;
  } cases[] = {
      {"mcp__github__create_issue", NamespacedTool{"github", "create_issue"}},
      {"mcp___x__y", NamespacedTool{"_x", "y"}},
      {"mcp__a__b__c", NamespacedTool{"a", "b__c"}},
      {"mcp____x", NamespacedTool{"", "x"}},
      {"mcp__a__", NamespacedTool{"a", ""}},
      {"mcp__", std::nullopt},
      {"mcp__github", std::nullopt},
      {"MCP__github__x", std::nullopt},
      {"mcp_", std::nullopt},
      {"read_file", std::nullopt},
  };
  for (const auto& c : cases) EXPECT_EQ(split_namespaced(c.name), c.split) << c.name;
}

TEST(ToolCalls, EffectiveToolCallLooksThroughTheWrapperOnly) {
  namespace json = dovek_formats::json;
  // Without args the "arguments" key is left out altogether, rather than set to null.
  auto wrapper = [](json::Value name, std::optional<json::Value> args) {
    json::Object o{{"name", std::move(name)}};
    if (args) o.emplace("arguments", std::move(*args));
    return json::Value(std::move(o));
  };
  const json::Value inner_args = json::Object{{"path", "a.txt"}};
  struct Case {
    const char* what;
    std::string_view name;
    json::Value args;
    bool unwrapped;
    std::string inner;
  } cases[] = {
      {"a plain inner tool", "tool_call", wrapper("read_file", inner_args), true, "read_file"},
      {"an MCP inner tool", "tool_call", wrapper("mcp__gh__list", inner_args), true, "mcp__gh__list"},
      {"an MCP name without its tool part", "tool_call", wrapper("mcp__gh__", inner_args), false, ""},
      {"arguments an array", "tool_call", wrapper("read_file", json::Array{}), false, ""},
      {"arguments missing", "tool_call", wrapper("read_file", std::nullopt), false, ""},
      {"an inner name of 1025 bytes", "tool_call", wrapper(std::string(1025, 'x'), inner_args), false, ""},
      {"an inner name of 1024 bytes", "tool_call", wrapper(std::string(1024, 'x'), inner_args), true,
       std::string(1024, 'x')},
      {"an empty inner name", "tool_call", wrapper("", inner_args), false, ""},
      {"the search tool inside", "tool_call", wrapper("tool_search", inner_args), false, ""},
      {"the wrapper inside", "tool_call", wrapper("tool_call", inner_args), false, ""},
      {"a name that is not text", "tool_call", wrapper(7, inner_args), false, ""},
      {"another tool", "read_file", wrapper("shell", inner_args), false, ""},
  };
  // The rows own their JSON and outlive r, whose name and arguments may point into it.
  for (const auto& c : cases) {
    auto r = effective_tool_call(c.name, c.args);
    if (c.unwrapped) {
      EXPECT_EQ(r.name, c.inner) << c.what;
      // Compared by value, because the wrapper holds its own copy of inner_args.
      EXPECT_EQ(*r.arguments, inner_args) << c.what;
    } else {
      EXPECT_EQ(r.name, c.name) << c.what;
      // Compared by address: a refused wrapper must come back as the very object passed in, not as
      // an equal copy.
      EXPECT_EQ(r.arguments, &c.args) << c.what;
    }
  }
}

// Cutting two lines from "a\nb\nc" removes "b", "c" and the break before them. After a final break
// the empty rest counts as a line, so cutting one from "a\nb\nc\n" removes just that break. A
// count beyond the text leaves nothing.
TEST(CutHiddenSuffix, CutsTheHiddenLinesOffTheEnd) {
  EXPECT_EQ(cut_hidden_suffix("a\nb\nc", 2), "a");
  EXPECT_EQ(cut_hidden_suffix("a\nb\nc\n", 1), "a\nb\nc");
  EXPECT_EQ(cut_hidden_suffix("a\nb", 5), "");
  EXPECT_EQ(cut_hidden_suffix("abc", 0), "abc");
}

}  // namespace
}  // namespace dovek_tui::display::tool_calls
