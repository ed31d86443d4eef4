#include "session-store/format/line.h"
#include "session-store/format/validated_line.h"

#include <fcntl.h>
#include <unistd.h>

#include <fstream>
#include <sstream>

#include <gtest/gtest.h>

#include "session-store/records/record_testing.h"
#include "testing/golden.h"
#include "testing/temp_home.h"

namespace dovek_session_store::format {
namespace {

using agent_message::AgentAddress;
using agent_message::AgentId;
using agent_message::AgentMessage;
using dovek_formats::Timestamp;
using Kind = SessionItem::Kind;

constexpr std::string_view kTs = R"("ts":"2024-05-01T12:30:00Z")";

std::string line(std::string_view rest) { return "{" + std::string(kTs) + std::string(rest) + "}"; }

std::string read_error(std::string_view text) {
  auto r = read_line(text);
  return r ? "ok" : r.error().to_string();
}
std::string projection_error(std::string_view text) {
  auto r = read_validated_line(text);
  return r ? "ok" : r.error().to_string();
}

template <class T>
T data_of(std::string_view json) {
  auto r = record_testing::read_data<T>(json);
  EXPECT_TRUE(r.has_value()) << json << ": " << (r ? "" : r.error().to_string());
  return r ? *r : T{};
}

Timestamp ts_at(int64_t seconds, uint32_t nanos = 0) { return Timestamp::from_unix(seconds, nanos); }

// One record of every kind, with the optional parts filled in where a kind has them.
std::vector<std::string> all_kinds_transcript() {
  const Timestamp ts = ts_at(1'714'566'600, 120'000'000);
  std::vector<std::string> lines;
  auto add = [&](SessionItem item, std::optional<std::string> turn = std::nullopt,
                 std::optional<int64_t> recency = std::nullopt) {
    auto l = encode_line({.recency_at_unix_ms = recency, .turn_id = turn, .ts = ts, .item = item});
    EXPECT_TRUE(l.has_value()) << item.kind_name();
    lines.push_back(l ? *l : "");
  };
  SessionMeta meta{.profile = SessionProfile::Ask,
                   .forked_from = "s0",
                   .id = "s1",
                   .owner_account_id = "acct",
                   .model_provider = "openai",
                   .model = "gpt",
                   .cli_version = "0.1.0",
                   .created_at = 1'714'566'600,
                   .cwd = "/work/tree",
                   .subagent = SubagentOrigin{"r1", "c1", "review"}};
  add(SessionItem::make<Kind::Meta>(meta));

  UserItem user;
  user.unattended = true;
  user.text = "/deploy now \"quoted\"\n";
  user.images.push_back(PersistedImage{.mime = "image/png",
                                       .path = std::string(64, 'a') + ".png",
                                       .byte_size = 42,
                                       .sha256 = std::string(64, 'a'),
                                       .detail = ImageDetail::High,
                                       .name = std::nullopt});
  user.skill_contexts.push_back(skills::SkillContext{"deploy", "/skills/deploy", "Deploy it."});
  user.skill_mentions.push_back(skills::SkillMention{"deploy", 0, 7});
  user.agent_messages.push_back(
      AgentMessage{7, AgentAddress::root(), AgentAddress::agent(*AgentId::parse("agent_1")), "go"});
  add(SessionItem::make<Kind::User>(user), "t1", 1'714'566'600'120);

  AssistantItem assistant;
  assistant.text = "done ✓";
  assistant.linked_images.push_back(
      LinkedImage{"shot.png", std::nullopt, ImageCollection{ImageCollectionKind::Bundle, {}}});
  assistant.stopped_early = true;
  assistant.tool_calls.push_back(PersistedToolCall{
      "c1", "shell", *dovek_formats::json::parse(R"({"b":1,"a":[1.5,-2,null]})"), ToolSurface::Browser});
  content::ReasoningMeta block;
  block.id = "r1";
  block.content.push_back(content::ReasoningPart{content::ReasoningPart::TextSignature{0, 10, 2, "sig"}});
  block.content.push_back(content::ReasoningPart{content::ReasoningPart::Text{"thinking", std::nullopt}});
  block.content.push_back(content::ReasoningPart{content::ReasoningPart::Redacted{"xx"}});
  assistant.reasoning.push_back(block);
  add(SessionItem::make<Kind::Assistant>(assistant), "t1");

  ToolResultItem result;
  result.call_id = "c1";
  result.content = "ok";
  result.model_content = "ok for model";
  result.shell_command = shell_command::ShellCommand{"make", {shell_command::ShellCommandState::Exited{std::nullopt}}};
  result.is_error = true;
  result.committed_changes = {"a.txt"};
  result.spool = SpoolPointer{"spool/c1.txt", 10, 5, 100};
  result.ui_hidden_suffix_lines = 3;
  add(SessionItem::make<Kind::ToolResult>(result), "t1");

  add(SessionItem::make<Kind::StreamFailure>(data_of<StreamFailureItem>(
          R"({"turn_id":null,"code":"provider_error","elapsed_ms":5,"idle_ms":1,"argument_fragments":2,"pending_calls":1,"pending_bytes":9})")),
      "t1");
  add(SessionItem::make<Kind::Canvas>(
      data_of<canvas::CanvasReference>(R"({"id":"cv","title":"Plan","path":"c/plan.md"})")));
  add(SessionItem::make<Kind::External>(data_of<Record>(R"({"event":"user","text":"hello"})")), "t2", -5);
  add(SessionItem::make<Kind::Usage>(data_of<SessionUsage>(
      R"({"input_tokens":1,"output_tokens":2,"cache_read_tokens":3,"cache_write_tokens":4,"revision":5})")));
  add(SessionItem::make<Kind::ModelChanged>(data_of<ModelChangedItem>(R"({"model":"gpt-2"})")));
  add(SessionItem::make<Kind::UserShell>(
          data_of<UserShellExecution>(R"({"command":"ls","output":"a\n","status":"completed","exit_code":0})")),
      "t2", 1);
  const auto fill = data_of<CredentialFill>(
      R"({"source_call_id":"c2","origin":"https://example.com","status":"filled","filled_fields":2})");
  add(SessionItem::make<Kind::BrowserCredentialFill>(fill), "t2", 2);
  add(SessionItem::make<Kind::BrowserActionComplete>(fill), "t2", 3);
  add(SessionItem::turn_complete(), "t2");
  add(SessionItem::make<Kind::GoalTurn>(data_of<goal::GoalTurnItem>(R"({"text":"keep going"})")), "t3", 4);
  add(SessionItem::make<Kind::AutomationTurn>(
          data_of<AutomationTurnItem>(R"({"automation_id":"a1","text":"nightly"})")),
      "t4", 5);
  add(SessionItem::make<Kind::TaskNotification>(
          data_of<TaskNotificationItem>(R"({"task_id":"k1","task":"cloud_task","text":"finished"})")),
      "t5", 6);
  add(SessionItem::make<Kind::AgentMessageTurn>(data_of<root_agents::mailbox::AgentMessageTurnItem>(
          R"({"message":{"sequence":3,"from":"/root/agent_1","to":"/root","message":""}})")),
      "t6", 7);
  add(SessionItem::make<Kind::RootMessageTurn>(data_of<root_agents::mailbox::RootMessageTurn>(
          R"({"delivery_id":"d1","sender_session_id":"s9","kind":"notice","chain_id":"d1","hop":0,"body":"hi"})")),
      "t7", 8);
  add(SessionItem::make<Kind::GoalSet>(data_of<goal::GoalSetItem>(
      R"({"goal":{"goal_id":"g1","objective":"ship","status":"active","tokens_used":0,"time_used_seconds":0,"turns":0,"created_at":1,"updated_at":1}})")));
  add(SessionItem::make<Kind::GoalStatus>(data_of<goal::GoalStatusItem>(R"({"goal_id":"g1","status":"paused"})")));
  add(SessionItem::make<Kind::GoalUsage>(data_of<goal::GoalUsageItem>(
      R"({"delta":{"goal_id":"g1","tokens":10,"elapsed_seconds":2,"counted_turn":true}})")));
  add(SessionItem::make<Kind::GoalClear>(data_of<goal::GoalClearItem>(R"({"goal_id":"g1"})")));
  add(SessionItem::make<Kind::Compaction>(data_of<compaction::CompactionItem>(
          R"({"trigger":"auto","summary":"s","handoff":"h","original_messages":9,"kept_recent_messages":2})")),
      "t8");
  return lines;
}

std::string joined(const std::vector<std::string>& lines) {
  std::string out;
  for (const auto& l : lines) out += l;
  return out;
}

TEST(SessionLineTest, TranscriptOfEveryKindMatchesGoldenAndRereadsToSameBytes) {
  std::vector<std::string> lines = all_kinds_transcript();
  ASSERT_EQ(lines.size(), 23u);
  EXPECT_TRUE(dovek_testing::matches_golden("session-store/format/testdata/all_kinds.jsonl", joined(lines)));

  std::set<std::string_view> kinds;
  for (const std::string& l : lines) {
    auto read = read_line(l);
    ASSERT_TRUE(read.has_value()) << l << read.error().to_string();
    kinds.insert(read->item.kind_name());
    auto again = encode_line(*read);
    ASSERT_TRUE(again.has_value());
    EXPECT_EQ(*again, l);
    // The record's codec gives the same bytes.
    EXPECT_EQ(dovek_formats::to_json(*read) + "\n", l);
  }
  EXPECT_EQ(kinds.size(), 23u);
}

TEST(SessionLineTest, StreamTargetWritesTheBytesOfTheMemoryTarget) {
  dovek_testing::TempDir dir;
  const auto path = dir.path() / "rewrite.jsonl";
  std::vector<std::string> lines = all_kinds_transcript();
  int fd = ::open(path.c_str(), O_WRONLY | O_CREAT | O_TRUNC, 0600);
  ASSERT_GE(fd, 0);
  LineStream stream(fd);
  for (const std::string& l : lines) {
    auto read = read_line(l);
    ASSERT_TRUE(read.has_value());
    ASSERT_TRUE(stream.write(*read).has_value());
  }
  ASSERT_TRUE(stream.flush().has_value());
  ::close(fd);
  std::ifstream in(path, std::ios::binary);
  std::stringstream got;
  got << in.rdbuf();
  EXPECT_EQ(got.str(), joined(lines));
}

TEST(SessionLineTest, UnwritableRecordLeavesNothingBehind) {
  SessionMeta meta;
  meta.cwd = std::string("/work/\xff");
  auto item = SessionItem::make<Kind::Meta>(meta);
  auto l = encode_line({.ts = ts_at(0), .item = item});
  ASSERT_FALSE(l.has_value());
  EXPECT_EQ(l.error().message, "path contains invalid UTF-8 characters");

  dovek_testing::TempDir dir;
  const auto path = dir.path() / "t.jsonl";
  int fd = ::open(path.c_str(), O_WRONLY | O_CREAT | O_TRUNC, 0600);
  LineStream stream(fd);
  ASSERT_TRUE(stream.write({.ts = ts_at(0), .item = SessionItem::turn_complete()}).has_value());
  auto failed = stream.write({.ts = ts_at(0), .item = item});
  ASSERT_FALSE(failed.has_value());
  EXPECT_EQ(message_of(failed.error()), "path contains invalid UTF-8 characters");
  ASSERT_TRUE(stream.flush().has_value());
  ::close(fd);
  EXPECT_EQ(std::filesystem::file_size(path),
            std::string(R"({"ts":"1970-01-01T00:00:00Z","kind":"turn_complete"})").size() + 1);
}

TEST(SessionLineTest, EnvelopeIsWrittenInDeclarationOrder) {
  struct Case {
    Timestamp ts;
    std::optional<std::string> turn_id;
    std::optional<int64_t> recency;
    std::string expected;
  };
  const std::vector<Case> cases = {
      {ts_at(0), std::nullopt, std::nullopt, R"({"ts":"1970-01-01T00:00:00Z","kind":"turn_complete"})"},
      {ts_at(1'714'566'600, 120'000'000), "t", -3,
       R"({"recency_at_unix_ms":-3,"turn_id":"t","ts":"2024-05-01T12:30:00.12Z","kind":"turn_complete"})"},
      {ts_at(1, 1), std::nullopt, 9,
       R"({"recency_at_unix_ms":9,"ts":"1970-01-01T00:00:01.000000001Z","kind":"turn_complete"})"},
  };
  for (const Case& c : cases) {
    auto l = encode_line({.recency_at_unix_ms = c.recency, .turn_id = c.turn_id, .ts = c.ts, .item = {}});
    ASSERT_TRUE(l.has_value());
    EXPECT_EQ(*l, c.expected + "\n");
  }
  auto far = encode_line({.ts = ts_at(253'402'300'800), .item = SessionItem::turn_complete()});  // year 10000
  ASSERT_FALSE(far.has_value());
  EXPECT_EQ(far.error().message, "The year component cannot be formatted into the requested format.");
}

TEST(SessionLineTest, MembersReadInAnyOrderAndUnknownKeysIgnored) {
  const std::string data = R"("data":{"text":"hi","agent_messages":[]})";
  const std::vector<std::string> variants = {
      R"({"turn_id":"t","ts":"2024-05-01T12:30:00Z","kind":"user",)" + data + "}",
      R"({)" + data + R"(,"kind":"user","turn_id":"t","ts":"2024-05-01T12:30:00Z"})",
      R"({"x":[1,{"y":2}],"kind":"user","turn_id":"t",)" + data + R"(,"z":null,"ts":"2024-05-01T12:30:00Z"})",
      " \n{\"kind\":{\"user\":{}},\"turn_id\":\"t\"," + data + ",\"ts\":\"2024-05-01T12:30:00Z\"}\n",
  };
  std::optional<SessionLine> first;
  for (const std::string& v : variants) {
    auto r = read_line(v);
    ASSERT_TRUE(r.has_value()) << v << ": " << r.error().to_string();
    EXPECT_EQ(r->item.kind(), Kind::User);
    if (first) EXPECT_EQ(*r, *first) << v;
    else first = *r;
  }
}

TEST(SessionLineTest, TurnCompleteTakesNoDataOrNull) {
  EXPECT_EQ(read_error(line(R"(,"kind":"turn_complete")")), "ok");
  EXPECT_EQ(read_error(line(R"(,"kind":"turn_complete","data":null)")), "ok");
  EXPECT_EQ(
      read_error(line(
          R"(,"kind":{"meta":null},"data":{"id":"s","model_provider":"p","model":"m","cli_version":"v","created_at":0,"cwd":"/"})")),
      "ok");
}

TEST(SessionLineTest, ReadErrors) {
  const std::vector<record_testing::ErrorCase> cases = {
      {"[]", "invalid type: sequence, expected struct SessionLine at line 1 column 0"},
      {"5", "invalid type: integer `5`, expected struct SessionLine at line 1 column 1"},
      {line(R"(,"kind":"turn_complete")") + " x", "trailing characters at line 1 column 54"},
      {R"({"kind":"turn_complete"})", "missing field `ts` at line 1 column 24"},
      {line(R"(,"ts":"2024-05-01T12:30:00Z","kind":"turn_complete")"), "duplicate field `ts` at line 1 column 33"},
      {line(R"(,"turn_id":"a","turn_id":null,"kind":"turn_complete")"),
       "duplicate field `turn_id` at line 1 column 52"},
      {line(R"(,"recency_at_unix_ms":1,"recency_at_unix_ms":1)"),
       "duplicate field `recency_at_unix_ms` at line 1 column 72"},
      {R"({"ts":"2024-05-01T12:30:00Z","kind":"turn_complete")", "EOF while parsing an object at line 1 column 51"},
      {R"({"ts":"2024-05-01T12:30:00Z",})", "trailing comma at line 1 column 30"},
      {R"({1:2})", "key must be a string at line 1 column 2"},
      {line(R"(,"kind":"user","data":{"x":)" + std::string(126, '[') + std::string(126, ']') + "}"),
       "recursion limit exceeded at line 1 column 181"},
      {R"({"ts":5,"kind":"turn_complete"})",
       "invalid type: integer `5`, expected an RFC3339-formatted `OffsetDateTime` at line 1 column 7"},
      {R"({"ts":"2024-13-01T00:00:00Z","kind":"turn_complete"})",
       "the 'month' component could not be parsed at line 1 column 28"},
      {line(R"(,"turn_id":5,"kind":"turn_complete")"),
       "invalid type: integer `5`, expected a string at line 1 column 40"},
      {line(R"(,"recency_at_unix_ms":"x","kind":"turn_complete")"),
       "invalid type: string \"x\", expected i64 at line 1 column 53"},
      {line(R"(,"recency_at_unix_ms":9223372036854775808,"kind":"turn_complete")"),
       "invalid value: integer `9223372036854775808`, expected i64 at line 1 column 69"},
      {line(""), "missing field `kind` at line 1 column 29"},
      {line(R"(,"data":{})"), "missing field `kind` at line 1 column 39"},
      {line(R"(,"kind":"user")"), "missing field `data` at line 1 column 43"},
      {line(R"(,"kind":"user","kind":"user","data":{})"), "duplicate field `kind` at line 1 column 67"},
      {line(R"(,"kind":"turn_complete","data":null,"kind":"turn_complete")"),
       "duplicate field `kind` at line 1 column 87"},
      {line(R"(,"data":{},"data":{},"kind":"user")"), "duplicate field `data` at line 1 column 63"},
      {line(R"(,"kind":"chat","data":{})"),
       "unknown variant `chat`, expected one of `stream_failure`, `canvas`, `external`, `meta`, `usage`, "
       "`model_changed`, "
       "`user`, `user_shell`, `browser_credential_fill`, `browser_action_complete`, `assistant`, `tool_result`, "
       "`turn_complete`, `goal_turn`, `automation_turn`, `task_notification`, `agent_message_turn`, "
       "`root_message_turn`, `goal_set`, `goal_status`, `goal_usage`, `goal_clear`, `compaction` at line 1 column 53"},
      {line(R"(,"kind":5,"data":{})"), "invalid type: integer `5`, expected string or map at line 1 column 48"},
      {line(R"(,"kind":{},"data":{})"), "invalid value: map, expected map with a single key at line 1 column 49"},
      {line(R"(,"kind":{"user":1},"data":{})"), "invalid type: integer `1`, expected unit at line 1 column 57"},
      {line(R"(,"kind":"user","data":[])"),
       "invalid type: sequence, expected struct variant SessionItem::User at line 1 column 53"},
      {line(R"(,"kind":"meta","data":null)"), "invalid type: null, expected struct SessionMeta at line 1 column 55"},
      {line(R"(,"kind":"turn_complete","data":{})"),
       "invalid type: map, expected unit variant SessionItem::TurnComplete at line 1 column 62"},
      {line(R"(,"kind":"meta","data":["ask"])"),
       "invalid length 2, expected struct SessionMeta with 10 elements at line 1 column 58"},
      {line(R"(,"kind":"canvas","data":["i","t","p",1])"),
       "invalid length 4, expected 3 elements in sequence at line 1 column 68"},
      {line(R"(,"kind":"user","data":{"text":"a","text":"b","agent_messages":[]})"),
       "duplicate field `text` at line 1 column 94"},
  };
  for (const auto& c : cases) EXPECT_EQ(read_error(c.input), c.message) << c.input;
}

// Errors found while the record is resolved stand after the line's object.
TEST(SessionLineTest, RecordErrorsInResolutionOrder) {
  const std::vector<record_testing::ErrorCase> cases = {
      // The data is read before a later repeated kind is noticed.
      {line(R"(,"data":{"text":"a","text":"b","agent_messages":[]},"kind":"user","kind":"user")"),
       "duplicate field `text`"},
      {line(R"(,"kind":"chat","kind":"user","data":{})"),
       "unknown variant `chat`, expected one of `stream_failure`, `canvas`, `external`, `meta`, `usage`, "
       "`model_changed`, "
       "`user`, `user_shell`, `browser_credential_fill`, `browser_action_complete`, `assistant`, `tool_result`, "
       "`turn_complete`, `goal_turn`, `automation_turn`, `task_notification`, `agent_message_turn`, "
       "`root_message_turn`, `goal_set`, `goal_status`, `goal_usage`, `goal_clear`, `compaction`"},
      {line(R"(,"data":null,"kind":"turn_complete","data":null)"), "duplicate field `data`"},
      {line(R"(,"kind":{"user":null,"meta":null},"data":{})"), "invalid value: map, expected map with a single key"},
      {line(R"(,"kind":{"user":[]},"data":{})"), "invalid type: sequence, expected unit"},
      {line(R"(,"kind":null,"data":{})"), "invalid type: null, expected string or map"},
      {line(R"(,"kind":"external","data":null)"), "invalid type: null, expected internally tagged enum Record"},
      {line(R"(,"kind":"goal_set","data":[])"), "invalid type: sequence, expected struct variant SessionItem::GoalSet"},
      {line(R"(,"kind":"turn_complete","data":[])"),
       "invalid type: sequence, expected unit variant SessionItem::TurnComplete"},
      {line(R"(,"kind":"usage","data":[null,null,null,null,1,2,3,4,null,5])"),
       "invalid length 10, expected struct SessionUsage with 11 elements"},
      {line(R"(,"kind":"canvas","data":{"id":"c","title":"t","path":"/p","kind":"x"})"),
       "unknown field `kind`, expected one of `id`, `title`, `path`"},
  };
  for (const auto& c : cases) {
    EXPECT_EQ(read_error(c.input), c.message + " at line 1 column " + std::to_string(c.input.size())) << c.input;
  }
  const std::vector<std::string> accepted = {
      line(R"(,"recency_at_unix_ms":null,"turn_id":null,"kind":"turn_complete")") + "\r\n",
      line(R"(,"kind":"meta","data":["ask",null,"s1",null,"p","m","v",0,"/w"])"),
      line(R"(,"kind":"root_message_turn","data":["d","s","notice",null,"c",0,"b"])"),
      line(R"(,"kind":"user","data":{"text":"a","agent_messages":[],"x":1,"x":2})"),
  };
  for (const auto& a : accepted) EXPECT_EQ(read_error(a), "ok") << a;
}

TEST(ValidatedLineTest, ReadsTsAndTheReducedRecord) {
  auto user = read_validated_line(line(
      R"(,"turn_id":5,"kind":"user","data":{"text":"hi","images":[],"skill_mentions":[{"name":"a","start":0,"end":2}]})"));
  ASSERT_TRUE(user.has_value()) << user.error().to_string();
  EXPECT_EQ(user->projection.kind, projection_scan::ValidatedProjection::Kind::User);
  const auto& u = std::get<projection_scan::ValidatedProjection::User>(user->projection.data);
  EXPECT_EQ(u.text, "hi");
  ASSERT_EQ(u.skill_mentions.size(), 1u);

  auto meta = read_validated_line(line(R"(,"kind":"meta","data":null)"));
  ASSERT_TRUE(meta.has_value());
  EXPECT_EQ(meta->projection.kind, projection_scan::ValidatedProjection::Kind::Meta);
  EXPECT_TRUE(std::holds_alternative<std::monostate>(meta->projection.data));

  auto tool = read_validated_line(line(R"(,"kind":"tool_result","data":{"call_id":"c","is_error":true,"content":5})"));
  ASSERT_TRUE(tool.has_value());
  EXPECT_TRUE(std::get<projection_scan::ValidatedProjection::ToolResult>(tool->projection.data).is_error);
}

TEST(ValidatedLineTest, ReadErrors) {
  const std::string projection_kinds =
      "expected one of `user`, `assistant`, `meta`, `tool_result`, `goal_turn`, `automation_turn`, "
      "`task_notification`, `browser_action_complete`, `agent_message_turn`, `root_message_turn`, `user_shell`, "
      "`browser_credential_fill`, `goal_set`, `goal_status`, `goal_usage`, `usage`, `goal_clear`, `model_changed`, "
      "`compaction`";
  const std::vector<record_testing::ErrorCase> cases = {
      {line(R"(,"kind":"turn_complete")"),
       "unknown variant `turn_complete`, " + projection_kinds + " at line 1 column 52"},
      {line(R"(,"kind":"stream_failure","data":{})"),
       "unknown variant `stream_failure`, " + projection_kinds + " at line 1 column 63"},
      {line(R"(,"kind":"canvas","data":{})"), "unknown variant `canvas`, " + projection_kinds + " at line 1 column 55"},
      {line(R"(,"kind":"external","data":{})"),
       "unknown variant `external`, " + projection_kinds + " at line 1 column 57"},
      {line(R"(,"kind":"goal_set")"), "missing field `data` at line 1 column 47"},
      {R"({"kind":"meta","data":1})", "missing field `ts` at line 1 column 24"},
      {line(R"(,"ts":"x")"), "duplicate field `ts` at line 1 column 33"},
      {line(R"(,"kind":"user","data":{"agent_messages":1})"), "missing field `text` at line 1 column 71"},
      {line(R"(,"kind":"user","data":[])"),
       "invalid type: sequence, expected struct variant ValidatedProjection::User at line 1 column 53"},
      {line(R"(,"kind":"assistant","data":{"text":"a","tool_calls":[{"call_id":"c","name":"n"}]})"),
       "missing field `arguments` at line 1 column 110"},
      {line(R"(,"kind":"usage","data":{"x":[})"), "expected value at line 1 column 58"},
  };
  for (const auto& c : cases) EXPECT_EQ(projection_error(c.input), c.message) << c.input;
  // Keys the projection ignores are not checked at all.
  EXPECT_EQ(projection_error(line(R"(,"turn_id":1,"turn_id":2,"kind":"goal_clear","data":5)")), "ok");
}

TEST(SessionLineTest, SameDataUnderTheTwoBrowserKinds) {
  const std::string data = R"({"source_call_id":"c","origin":"o","status":"failed","filled_fields":0})";
  auto fill = read_line(line(R"(,"kind":"browser_credential_fill","data":)" + data));
  auto done = read_line(line(R"(,"kind":"browser_action_complete","data":)" + data));
  ASSERT_TRUE(fill.has_value());
  ASSERT_TRUE(done.has_value());
  EXPECT_EQ(fill->item.get<Kind::BrowserCredentialFill>(), done->item.get<Kind::BrowserActionComplete>());
  EXPECT_NE(fill->item, done->item);
}

}  // namespace
}  // namespace dovek_session_store::format
