/*
 * Checks the JSON format in both directions: which service frames read as events, that values land
 * in the right fields, and the exact text of the messages the program sends. Reading is tested
 * with hand-written frames and writing by comparing whole strings, so a changed key order or an
 * added space would fail.
 */
#include "dovek-voice/messages.h"

#include <gtest/gtest.h>

namespace dovek_voice::messages {
namespace {

// Frames as the service might send them, and whether each reads as an event.
TEST(VoiceServerEvent, ReadsOnlyWellFormedEvents) {
  struct Row {
    const char* text;
    bool reads;
  };
  // The rows fix the reader's rules: the tag may stand anywhere, unknown keys are skipped, a
  // repeated key is refused, and only white space may follow the object. 2147483648 is one past
  // the largest int32_t and fails, while -2147483648 just fits; the call itself turns negative
  // rates away later.
  const Row rows[] = {
      {R"({"rate":24000,"voice":"any","type":"session.ready"})", true},
      {R"({"type":"session.ready","rate":24000.0,"voice":"v"})", false},
      {R"({"type":"session.ready","rate":2147483648,"voice":"v"})", false},
      {R"({"type":"session.ready","rate":-2147483648,"voice":"v"})", true},
      {R"({"type":"session.ready","rate":2.4e4,"voice":"v"})", false},
      {R"({"type":"session.ready","rate":24000})", false},
      {R"({"type":"audio.done","more":[1,2,3]})", true},
      {R"({"type":"interrupted"})", true},
      {"{\"type\":\"interrupted\"} \n", true},
      {R"({"type":"interrupted"} x)", false},
      {R"({"type":"transcript.agent.done","text":"hi","already_displayed":null})", true},
      {R"({"type":"transcript.agent.done","text":"hi"})", true},
      {R"({"type":"transcript.agent.done","text":"hi","already_displayed":"yes"})", false},
      {R"({"type":"session.ended","reason":"lunch"})", false},
      {R"({"type":"session.ended","reason":"max_duration"})", true},
      {R"({"type":"error","code":"internal"})", false},
      {R"({"type":"error","code":"teapot","message":"m"})", false},
      {R"({"type":"transcript.user.done","text":"a","text":"b"})", false},
      {R"({"type":"tool.completed","call_id":"c","name":"n","is_error":1})", false},
      {R"({"type":"tool.completed","call_id":"c","name":"n","is_error":true,"extra":{}})", true},
      {R"({"type":"Session.Ready","rate":1,"voice":"v"})", false},
      {R"({"type":0,"rate":1,"voice":"v"})", false},
      {R"({"rate":1,"voice":"v"})", false},
      {R"("session.ready")", false},
      {"12", false},
      {"", false},
  };
  // The frame's own text is printed on a mismatch, as the rows have no names.
  for (const Row& row : rows) EXPECT_EQ(read_event(row.text).has_value(), row.reads) << row.text;
}

TEST(VoiceServerEvent, CarriesItsFields) {
  auto ready = read_event(R"({"rate":24000,"voice":"felt","type":"session.ready"})");
  ASSERT_TRUE(ready);
  EXPECT_EQ(std::get<SessionReady>(ready->value).rate, 24000);
  auto shown = read_event(R"({"type":"transcript.agent.done","text":"hi","already_displayed":true})");
  ASSERT_TRUE(shown);
  // Compares the optional with true, so an empty value would fail as well as false.
  EXPECT_EQ(std::get<TranscriptAgentDone>(shown->value).already_displayed, true);
  auto task = read_event(R"({"type":"task.requested","task_id":"t1","request":"fix it"})");
  ASSERT_TRUE(task);
  EXPECT_EQ(std::get<TaskRequested>(task->value).task_id, "t1");
  EXPECT_EQ(std::get<TaskRequested>(task->value).request, "fix it");
  auto ended = read_event(R"({"type":"session.ended","reason":"settlement_unavailable"})");
  ASSERT_TRUE(ended);
  // The last name in the list must give the last enumerator, which would show a name missing or
  // added before it.
  EXPECT_EQ(std::get<SessionEnded>(ended->value).reason, EndReason::SettlementUnavailable);
  // Deep nesting in a skipped key stops at the reader's limit, as every record does.
  std::string deep = R"({"type":"audio.done","x":)" + std::string(200, '[') + std::string(200, ']') + "}";
  // The brackets are balanced and unknown keys are otherwise skipped, so it is the depth alone
  // that makes this frame fail.
  EXPECT_FALSE(read_event(deep));
}

TEST(VoiceClientMessage, IsCompactWithKeysInOrder) {
  using R = ClientMessage::TaskResult;
  // An empty string is still written as a key, unlike an empty optional.
  EXPECT_EQ(write_message({ClientMessage::Audio{""}}), R"({"type":"audio","data":""})");
  EXPECT_EQ(write_message({ClientMessage::Interrupt{}}), R"({"type":"interrupt"})");
  EXPECT_EQ(write_message({ClientMessage::End{}}), R"({"type":"end"})");
  // With no value for `displayed` the key is absent altogether, and the empty text of a stopped
  // task is still sent.
  EXPECT_EQ(write_message({R{std::nullopt, TaskStatus::Stopped, "t1", ""}}),
            R"({"type":"task.result","status":"stopped","task_id":"t1","text":""})");
  // The raw string holds a backslash and an n, so the newline must come out escaped, as the quotes
  // do.
  EXPECT_EQ(write_message({R{true, TaskStatus::Answer, "t2", "done \"it\"\n"}}),
            R"({"type":"task.result","displayed":true,"status":"answer","task_id":"t2","text":"done \"it\"\n"})");
}

}  // namespace
}  // namespace dovek_voice::messages
