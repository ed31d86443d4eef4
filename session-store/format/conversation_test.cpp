/*
 * Pins how the conversation records, and the shell command state inside a tool result, are
 * written, normalised and refused. Most tests are tables of input with either the expected rewrite
 * or the exact error text, run through the record_testing helpers. The last test leaves JSON aside
 * and checks which skill mentions are valid for a given message text.
 */
#include "session-store/format/conversation.h"

#include <gtest/gtest.h>

#include "session-store/records/record_testing.h"

namespace dovek_session_store::format {
namespace {

using shell_command::ShellCommand;
using shell_command::ShellCommandState;
using skills::SkillMention;

TEST(ConversationTest, ShortestForms) {
  // With nothing but the required texts set, the output shows which defaults are still written:
  // unattended, agent_messages, stopped_early and is_error. Empty lists and empty optionals
  // vanish.
  UserItem user;
  user.text = "hi";
  EXPECT_EQ(dovek_formats::to_json(user), R"({"unattended":false,"text":"hi","agent_messages":[]})");
  AssistantItem assistant;
  assistant.text = "ok";
  EXPECT_EQ(dovek_formats::to_json(assistant), R"({"text":"ok","stopped_early":false})");
  ToolResultItem result;
  result.call_id = "c1";
  result.content = "done";
  EXPECT_EQ(dovek_formats::to_json(result), R"({"call_id":"c1","content":"done","is_error":false})");
  // The members are set in the reverse of their written order, which follows the description and
  // not the assignments.
  result.ui_hidden_suffix_lines = 2;
  result.committed_changes = {"x"};
  EXPECT_EQ(
      dovek_formats::to_json(result),
      R"({"call_id":"c1","content":"done","is_error":false,"committed_changes":["x"],"ui_hidden_suffix_lines":2})");
}

TEST(ConversationTest, NormalisedOnRewrite) {
  // Key order in the input does not matter, and the unknown key `x` may even appear twice, since
  // duplicates are an error for known fields only. The missing unattended comes back as false. In
  // the second case the explicit nulls and the zero count disappear on rewrite.
  const std::vector<std::pair<std::string, std::string>> cases = {
      {R"({"agent_messages":[],"text":"hi","x":{"y":[1]},"x":2})",
       R"({"unattended":false,"text":"hi","agent_messages":[]})"},
      {R"({"call_id":"c","content":"d","ui_hidden_suffix_lines":0,"model_content":null,"spool":null,"shell_command":null})",
       R"({"call_id":"c","content":"d","is_error":false})"},
  };
  for (const auto& [in, out] : cases) {
    // The input text itself picks the record type: a mention of agent_messages means a user item,
    // anything else here a tool result.
    if (in.find("agent_messages") != std::string::npos) {
      auto r = record_testing::read_data<UserItem>(in);
      ASSERT_TRUE(r.has_value()) << r.error().to_string();
      EXPECT_EQ(dovek_formats::to_json(*r), out);
    } else {
      auto r = record_testing::read_data<ToolResultItem>(in);
      ASSERT_TRUE(r.has_value()) << r.error().to_string();
      EXPECT_EQ(dovek_formats::to_json(*r), out);
    }
  }
}

TEST(ConversationTest, ToolCalls) {
  // The arguments are free JSON with rules of their own: keys come out sorted and the last
  // duplicate wins, so `b` ends as 3, whereas a repeated field of the call itself is an error.
  // Numbers keep their kind: 1e2 becomes 100.0 and -3 stays an integer. The explicit generic
  // surface is dropped as the default, and the three-element array leaves the surface out.
  const std::vector<std::pair<std::string, std::string>> cases = {
      {R"({"call_id":"c","name":"n","arguments":{"b":1,"a":2,"b":3},"surface":"generic"})",
       R"({"call_id":"c","name":"n","arguments":{"a":2,"b":3}})"},
      {R"({"call_id":"c","name":"n","arguments":null,"surface":{"browser":null}})",
       R"({"call_id":"c","name":"n","arguments":null,"surface":"browser"})"},
      {R"({"call_id":"c","name":"n","arguments":[1e2,-3,1.0],"surface":{"computer":{}}})",
       R"({"call_id":"c","name":"n","arguments":[100.0,-3,1.0],"surface":"computer"})"},
      {R"(["c","n",{}])", R"({"call_id":"c","name":"n","arguments":{}})"},
  };
  for (const auto& [in, out] : cases) {
    auto r = record_testing::read_data<PersistedToolCall>(in);
    ASSERT_TRUE(r.has_value()) << in << ": " << r.error().to_string();
    EXPECT_EQ(dovek_formats::to_json(*r), out) << in;
  }
}

TEST(ConversationTest, ShellCommandForms) {
  EXPECT_EQ(dovek_formats::to_json(ShellCommand{"make", {ShellCommandState::Running{42}}}),
            R"({"command":"make","state":{"running":{"process_id":42}}})");
  // Three ways to say that there is no exit code: no key, null, and a positional null. The rewrite
  // keeps `"code":null`, unlike the exit_code of a user shell run, which is left out.
  for (std::string_view exited : {R"({"exited":{}})", R"({"exited":{"code":null}})", R"({"exited":[null]})"}) {
    auto s = record_testing::read_data<ShellCommandState>(exited);
    ASSERT_TRUE(s.has_value()) << exited;
    EXPECT_EQ(dovek_formats::to_json(*s), R"({"exited":{"code":null}})");
  }
  record_testing::expect_data_round_trip<ShellCommandState>(R"({"exited":{"code":-2147483648}})");

  // A state is a map with exactly one key, the variant name. The bare string "running" has a known
  // name but lacks the content that the variant needs, while "stopped" already fails on its name.
  // Content may be an object or an array, but the array must have its full length: `{"exited":{}}`
  // is accepted with no code, and `{"exited":[]}` is not.
  const std::vector<record_testing::ErrorCase> cases = {
      {R"("running")", "invalid type: unit variant, expected struct variant"},
      {R"("stopped")", "unknown variant `stopped`, expected `running` or `exited`"},
      {R"({"stopped":{}})", "unknown variant `stopped`, expected `running` or `exited`"},
      {R"({"running":5})", "invalid type: integer `5`, expected struct variant"},
      {R"({})", "invalid value: map, expected map with a single key"},
      {R"({"running":{},"exited":{}})", "invalid value: map, expected map with a single key"},
      {"5", "invalid type: integer `5`, expected string or map"},
      {R"({"running":{}})", "missing field `process_id`"},
      {R"({"running":{"process_id":-1}})", "invalid value: integer `-1`, expected u64"},
      {R"({"exited":{"code":2147483648}})", "invalid value: integer `2147483648`, expected i32"},
      {R"({"exited":{"code":1,"code":1}})", "duplicate field `code`"},
      {R"({"running":[]})", "invalid length 0, expected struct variant ShellCommandState::Running with 1 element"},
      {R"({"exited":[]})", "invalid length 0, expected struct variant ShellCommandState::Exited with 1 element"},
  };
  for (const auto& c : cases) EXPECT_EQ(record_testing::data_error<ShellCommandState>(c.input), c.message) << c.input;
  EXPECT_EQ(record_testing::data_error<ShellCommand>(R"({"state":{"exited":{}}})"), "missing field `command`");
}

TEST(ConversationTest, ReadErrors) {
  // Missing fields are reported in the order of the description, so `{}` names `text` and not
  // agent_messages. A default applies to an absent key only: null for images or unattended is a
  // type error. Faults inside nested records come out with the inner message alone, without the
  // path that led there. Mention offsets are unsigned, hence the refusal of -1.
  const std::vector<record_testing::ErrorCase> user = {
      {"{}", "missing field `text`"},
      {R"({"text":"a"})", "missing field `agent_messages`"},
      {R"([])", "invalid type: sequence, expected struct variant SessionItem::User"},
      {R"({"text":"a","agent_messages":[],"images":null})", "invalid type: null, expected a sequence"},
      {R"({"text":"a","agent_messages":[],"unattended":null})", "invalid type: null, expected a boolean"},
      {R"({"text":"a","agent_messages":[],"skill_contexts":[{"name":"n","body":"b"}]})", "missing field `path`"},
      {R"({"text":"a","agent_messages":[],"skill_contexts":[5]})",
       "invalid type: integer `5`, expected struct SkillContext"},
      {R"({"text":"a","agent_messages":[],"skill_mentions":[{"name":"n","start":-1,"end":1}]})",
       "invalid value: integer `-1`, expected usize"},
      {R"({"text":"a","agent_messages":[],"skill_mentions":[{"name":"n","start":0}]})", "missing field `end`"},
  };
  for (const auto& c : user) EXPECT_EQ(record_testing::data_error<UserItem>(c.input), c.message) << c.input;

  // The first fault inside a nested tool call ends the read of the whole reply. Surface names are
  // matched by case, so "Browser" is unknown, and null does not stand for generic. An absent
  // surface would.
  const std::vector<record_testing::ErrorCase> assistant = {
      {R"({"stopped_early":true})", "missing field `text`"},
      {R"({"text":"a","reasoning":null})", "invalid type: null, expected a sequence"},
      {R"({"text":"a","tool_calls":[{"call_id":"c"}]})", "missing field `name`"},
      {R"({"text":"a","tool_calls":[{"call_id":"c","name":"n"}]})", "missing field `arguments`"},
      {R"({"text":"a","tool_calls":[{"call_id":"c","name":"n","name":"m","arguments":1}]})", "duplicate field `name`"},
      {R"({"text":"a","tool_calls":[{"call_id":"c","name":"n","arguments":1,"surface":"Browser"}]})",
       "unknown variant `Browser`, expected one of `generic`, `browser`, `computer`"},
      {R"({"text":"a","tool_calls":[{"call_id":"c","name":"n","arguments":1,"surface":null}]})",
       "invalid type: null, expected string or map"},
      {R"({"text":"a","tool_calls":["x"]})", "invalid type: string \"x\", expected struct PersistedToolCall"},
  };
  for (const auto& c : assistant) EXPECT_EQ(record_testing::data_error<AssistantItem>(c.input), c.message) << c.input;

  // 256 is one above what the uint8_t holds, and it is refused instead of wrapping to 0. A shell
  // command must be an object with its state, as a bare command text is not enough. Null is
  // refused for the required content, although model_content accepts it.
  const std::vector<record_testing::ErrorCase> result = {
      {R"({"content":"d"})", "missing field `call_id`"},
      {R"({"call_id":"c"})", "missing field `content`"},
      {R"({"call_id":"c","content":"d","ui_hidden_suffix_lines":256})", "invalid value: integer `256`, expected u8"},
      {R"({"call_id":"c","content":"d","shell_command":"make"})",
       "invalid type: string \"make\", expected struct ShellCommand"},
      {R"({"call_id":"c","content":"d","shell_command":{"command":"m"}})", "missing field `state`"},
      {R"({"call_id":"c","content":null})", "invalid type: null, expected a string"},
      {R"({"call_id":"c","content":"d","committed_changes":[1]})", "invalid type: integer `1`, expected a string"},
  };
  for (const auto& c : result) EXPECT_EQ(record_testing::data_error<ToolResultItem>(c.input), c.message) << c.input;
}

TEST(SkillMentionTest, ValidityAgainstThePreviousMention) {
  // Offsets count bytes: "/deploy" fills 0 to 6, é takes 12 and 13, "/x" is 15 and 16, and the
  // text has 17 bytes.
  const std::string text = "/deploy now é /x";
  struct Case {
    SkillMention m;
    uint64_t previous_end;
    bool valid;
  };
  // A range is half open and includes the slash, so end minus start must be the name length plus
  // one: 7 for "deploy". "deplo" with 0 to 6 is valid although a "y" follows, so no word boundary
  // is asked for. "eploy " has the right length for 1 to 8 and fails because byte 1 is "d".
  const std::vector<Case> cases = {
      {{"deploy", 0, 7}, 0, true},  {{"deploy", 0, 6}, 0, false},  // name length does not match
      {{"x", 15, 17}, 0, true},     {{"x", 15, 17}, 16, false},    // starts before the previous end
      {{"", 12, 13}, 0, false},                                    // inside the two bytes of é
      {{"", 4, 4}, 0, false},                                      // empty
      {{"x", 15, 18}, 0, false},                                   // beyond the text
      {{"deplo", 0, 6}, 0, true},   {{"deplox", 0, 7}, 0, false},  // bytes differ from the name
      {{"eploy ", 1, 8}, 0, false},                                // no "/" at start
  };
  for (const auto& c : cases) {
    EXPECT_EQ(skills::is_valid_mention(text, c.m, c.previous_end), c.valid) << c.m.name << " " << c.m.start;
  }

  // The mentions are checked in order against the end of the last one kept. The repeated "deploy"
  // starts at 0, before the end at 7, and is dropped. The last "x" starts at 15, before 17, and
  // its range is also one byte short.
  std::vector<SkillMention> mentions = {{"deploy", 0, 7}, {"deploy", 0, 7}, {"x", 15, 17}, {"x", 15, 16}};
  EXPECT_EQ(skills::retain_valid_mentions(text, mentions), 2u);
  EXPECT_EQ(mentions, (std::vector<SkillMention>{{"deploy", 0, 7}, {"x", 15, 17}}));
}

}  // namespace
}  // namespace dovek_session_store::format
