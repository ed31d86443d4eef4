/*
 * Checks the error sentences and the functions that frame requests, recognise replies, extract
 * results and strip echoed images. Apart from the sentences, each test walks a table whose rows
 * give an agent, its input and the expected outcome, so a new dialect rule is usually a new row.
 * Built and stripped frames are compared as dumped text, in which object keys come out in
 * alphabetical order, so expected strings must be written that way. The rows share no state.
 */
#include "harness/wire.h"

#include <gtest/gtest.h>

#include "harness/event.h"

namespace dovek_harness {

namespace {

using dovek_formats::json::Array;
using dovek_formats::json::Object;
using dovek_harness::Error;
using dovek_harness::ExternalAgent;
using Json = dovek_formats::json::Value;
using Kind = Error::Kind;
namespace wire = dovek_harness::wire;

// Returns a value, so it can't use ASSERT_TRUE, which returns nothing: text that does not parse is
// recorded as a failure and the caller goes on with a default value.
Json parse(const char* text) {
  auto v = dovek_formats::json::parse(text);
  EXPECT_TRUE(v) << text;
  return v ? *v : Json();
}

TEST(HarnessError, TextsAreTheSentencesAlone) {
  EXPECT_EQ(Error::codex_rejected(-32601).text(), "Codex rejected the request (code -32601)");
  EXPECT_EQ(Error::codex_rejected(7).text(), "Codex rejected the request (code 7)");
  // Two different errno values must give one sentence: the system's cause does not show in the
  // text.
  auto a = Error::process_io(dovek_fs::io::IoError::from_errno(2));
  auto b = Error::process_io(dovek_fs::io::IoError::from_errno(32));
  EXPECT_EQ(a.text(), b.text());
  EXPECT_EQ(a.text(), "Unable to communicate with the native agent process");
  EXPECT_EQ(Error::invalid("Enter a message or attach a file").text(), "Enter a message or attach a file");
  EXPECT_EQ(Error(Kind::TurnActive).text(), "A native turn is already active");
  // The number itself is pinned, so a change to the enumeration that shifts it fails here.
  EXPECT_EQ(static_cast<int>(Kind::TurnActive), 22);
  EXPECT_EQ(Error(Kind::ProtocolUnavailable).text(), "Native agent protocol is unavailable");
}

// Codex carries the params whole under "params", object or array, with a numeric id. Pi spreads
// the fields of the params over the frame itself, so they must be an object, and the frame's own
// keys win: id 5 and type "x" in the params still come out as "12" and "steer". Claude puts the
// method in "request" as its subtype. Both of these write the id as a string.
TEST(WireRequest, FramesInEachDialect) {
  const struct {
    ExternalAgent wire;
    uint64_t id;
    const char* method;
    Json params;
    const char* frame;  // null: InvalidFrame
  } cases[] = {
      {ExternalAgent::Codex, 7, "thread/start", Object{{"cwd", "/p"}},
       R"({"id":7,"method":"thread/start","params":{"cwd":"/p"}})"},
      {ExternalAgent::Codex, 1, "m", Array{1}, R"({"id":1,"method":"m","params":[1]})"},
      {ExternalAgent::Pi, 12, "steer", Object{{"message", "hi"}}, R"({"id":"12","message":"hi","type":"steer"})"},
      {ExternalAgent::Pi, 12, "steer", Object{{"id", 5}, {"type", "x"}}, R"({"id":"12","type":"steer"})"},
      {ExternalAgent::Pi, 1, "steer", Array{}, nullptr},
      {ExternalAgent::Claude, 3, "interrupt", Object{},
       R"({"request":{"subtype":"interrupt"},"request_id":"3","type":"control_request"})"},
      {ExternalAgent::Claude, 3, "interrupt", "x", nullptr},
  };
  for (const auto& c : cases) {
    // The row is const, so the call consumes a copy of its params.
    auto f = wire::request(c.wire, c.id, c.method, c.params);
    if (!c.frame) {
      // Must be an ASSERT: reading error() from a result that holds a value is undefined. It also
      // ends the test, so later rows do not run.
      ASSERT_FALSE(f);
      EXPECT_EQ(f.error().kind(), Kind::InvalidFrame);
    } else {
      ASSERT_TRUE(f);
      EXPECT_EQ(f->dump(), c.frame);
    }
  }
}

// For Codex a "method" marks the agent's own request, so its id 4 answers nothing; without one the
// id must be an unsigned 64-bit integer, the largest included, and -1, 1.5, "4" or a missing id is
// invalid. Pi's ids are decimal strings, "+9" being 9 and "007" being 7, yet a "prompt" response
// gives none even with the id "x". Claude's id sits inside "response"; a control_request is no
// reply, though it has an id.
TEST(WireReplyId, WhichFramesAnswerWhichRequest) {
  const struct {
    ExternalAgent wire;
    const char* frame;
    std::optional<uint64_t> id;
    // Tells a malformed reply from a frame that is no reply; both have nullopt as id, which is not
    // looked at when this is set.
    bool invalid;
  } cases[] = {
      {ExternalAgent::Codex, R"({"id":4,"method":"item/tool/requestUserInput","params":{}})", std::nullopt, false},
      {ExternalAgent::Codex, R"({"id":4,"result":{}})", 4, false},
      {ExternalAgent::Codex, R"({"id":18446744073709551615,"result":{}})", 18446744073709551615ull, false},
      {ExternalAgent::Codex, R"({"id":-1,"result":{}})", std::nullopt, true},
      {ExternalAgent::Codex, R"({"id":"4","result":{}})", std::nullopt, true},
      {ExternalAgent::Codex, R"({"id":1.5,"result":{}})", std::nullopt, true},
      {ExternalAgent::Codex, R"({"result":{}})", std::nullopt, true},
      {ExternalAgent::Pi, R"({"type":"response","command":"prompt","id":"x"})", std::nullopt, false},
      {ExternalAgent::Pi, R"({"type":"response","command":"get_state","id":"+9","success":true})", 9, false},
      {ExternalAgent::Pi, R"({"type":"response","command":"get_state","id":"007"})", 7, false},
      {ExternalAgent::Pi, R"({"type":"response","command":"get_state","id":""})", std::nullopt, true},
      {ExternalAgent::Pi, R"({"type":"response","command":"get_state","id":"-9"})", std::nullopt, true},
      {ExternalAgent::Pi, R"({"type":"response","command":"get_state","id":9})", std::nullopt, true},
      {ExternalAgent::Pi, R"({"type":"agent_start","id":"1"})", std::nullopt, false},
      {ExternalAgent::Claude, R"({"type":"control_response","response":{"request_id":"3","subtype":"success"}})", 3,
       false},
      {ExternalAgent::Claude, R"({"type":"control_response"})", std::nullopt, true},
      {ExternalAgent::Claude, R"({"type":"control_response","response":{"request_id":3}})", std::nullopt, true},
      {ExternalAgent::Claude, R"({"type":"control_request","request_id":"3"})", std::nullopt, false},
  };
  for (const auto& c : cases) {
    auto id = wire::reply_id(c.wire, parse(c.frame));
    if (c.invalid) {
      ASSERT_FALSE(id) << c.frame;
      EXPECT_EQ(id.error().kind(), Kind::InvalidFrame);
    } else {
      ASSERT_TRUE(id) << c.frame;
      // What the result holds is itself an optional, so this also checks that a frame which is no
      // reply gives none.
      EXPECT_EQ(*id, c.id) << c.frame;
    }
  }
}

// In a Codex reply "error" is looked at before "result": with both present the refusal wins, and a
// null error is invalid despite the result beside it. Its code must fit a signed 64-bit integer,
// and 9223372036854775808 is one too many. A null result is a success, a missing one is not. A Pi
// reply must name the command that was asked, and its "success" must be a boolean. Pi and Claude
// successes without a payload give null.
TEST(WireResult, RepliesBecomeResultsOrTheAgentsRefusal) {
  // One refusal for three rows that differ only in the pending thread: the message names T, so "T"
  // gives CodexThreadBusy, while "U" or no thread gives the plain rejection with its code.
  const std::string busy = R"({"id":1,"error":{"code":-32600,"message":"thread T already has an active writer"}})";
  const struct {
    ExternalAgent wire;
    std::string frame;
    const char* command;
    std::optional<std::string> thread;
    Json value;
    // When set, the call must fail with this error and `value` is not compared.
    std::optional<Error> error;
  } cases[] = {
      {ExternalAgent::Codex, busy, "thread/resume", "T", nullptr, Error(Kind::CodexThreadBusy)},
      {ExternalAgent::Codex, busy, "thread/resume", "U", nullptr, Error::codex_rejected(-32600)},
      {ExternalAgent::Codex, busy, "thread/resume", std::nullopt, nullptr, Error::codex_rejected(-32600)},
      {ExternalAgent::Codex, R"({"id":1,"error":{"code":-32601},"result":{}})", "m", std::nullopt, nullptr,
       Error::codex_rejected(-32601)},
      {ExternalAgent::Codex, R"({"id":1,"error":null,"result":{}})", "m", std::nullopt, nullptr,
       Error(Kind::InvalidFrame)},
      {ExternalAgent::Codex, R"({"id":1,"error":{"code":1.5}})", "m", std::nullopt, nullptr, Error(Kind::InvalidFrame)},
      {ExternalAgent::Codex, R"({"id":1,"error":{"code":9223372036854775808}})", "m", std::nullopt, nullptr,
       Error(Kind::InvalidFrame)},
      {ExternalAgent::Codex, R"({"id":1,"result":null})", "m", std::nullopt, nullptr, std::nullopt},
      {ExternalAgent::Codex, R"({"id":1})", "m", std::nullopt, nullptr, Error(Kind::InvalidFrame)},
      {ExternalAgent::Pi, R"({"type":"response","command":"get_state","id":"1","success":true,"data":[1]})",
       "get_state", std::nullopt, Array{1}, std::nullopt},
      {ExternalAgent::Pi, R"({"type":"response","command":"get_state","id":"1","success":true})", "get_state",
       std::nullopt, nullptr, std::nullopt},
      {ExternalAgent::Pi, R"({"type":"response","command":"steer","id":"1","success":true})", "get_state", std::nullopt,
       nullptr, Error(Kind::InvalidFrame)},
      {ExternalAgent::Pi, R"({"type":"response","command":"get_state","id":"1","success":false,"error":"no"})",
       "get_state", std::nullopt, nullptr, Error(Kind::PiRejected)},
      {ExternalAgent::Pi, R"({"type":"response","command":"get_state","id":"1","success":"yes"})", "get_state",
       std::nullopt, nullptr, Error(Kind::InvalidFrame)},
      {ExternalAgent::Claude, R"({"type":"control_response","response":{"request_id":"1","subtype":"success"}})", "x",
       std::nullopt, nullptr, std::nullopt},
      {ExternalAgent::Claude,
       R"({"type":"control_response","response":{"request_id":"1","subtype":"success","response":{"a":1}}})", "x",
       std::nullopt, Object{{"a", 1}}, std::nullopt},
      {ExternalAgent::Claude,
       R"({"type":"control_response","response":{"request_id":"1","subtype":"error","error":"no"}})", "x", std::nullopt,
       nullptr, Error(Kind::ClaudeRejected)},
      {ExternalAgent::Claude, R"({"type":"control_response","response":{"request_id":"1","subtype":"cancelled"}})", "x",
       std::nullopt, nullptr, Error(Kind::InvalidFrame)},
  };
  for (const auto& c : cases) {
    auto r = wire::result(c.wire, parse(c.frame.c_str()), c.command, c.thread);
    if (c.error) {
      ASSERT_FALSE(r) << c.frame;
      EXPECT_EQ(r.error(), *c.error) << c.frame;
    } else {
      // The message is evaluated only when the assertion fails, which is when there is an error to
      // read.
      ASSERT_TRUE(r) << c.frame << " " << r.error().text();
      EXPECT_EQ(*r, c.value) << c.frame;
    }
  }
}

// Codex marks the user's messages by item type, in notifications and in listed results; Pi by
// role, in "message" or "messages". Claude needs the outer type "user" too: an assistant frame
// whose message has the role "user" keeps its image. Only parts of type "image" go, so
// "localImage" stays. Two images in a row catch a removal that skips the part after an erased one.
// Content that is a string is left alone, and a list that loses its last part stays as an empty
// list.
TEST(WireImages, OnlyTheUsersOwnImagesGo) {
  const struct {
    ExternalAgent wire;
    const char* frame;
    // The whole frame after stripping; even an untouched one differs from its input in key order.
    const char* stripped;
  } cases[] = {
      {ExternalAgent::Codex,
       R"({"method":"item/started","params":{"item":{"type":"userMessage","content":[{"type":"text","t":1},{"type":"image"},{"type":"image"},{"type":"text","t":2},{"type":"localImage"}]}}})",
       R"({"method":"item/started","params":{"item":{"content":[{"t":1,"type":"text"},{"t":2,"type":"text"},{"type":"localImage"}],"type":"userMessage"}}})"},
      {ExternalAgent::Codex,
       R"({"method":"item/completed","params":{"item":{"type":"userMessage","content":"image"}}})",
       R"({"method":"item/completed","params":{"item":{"content":"image","type":"userMessage"}}})"},
      {ExternalAgent::Codex,
       R"({"method":"item/started","params":{"item":{"type":"agentMessage","content":[{"type":"image"}]}}})",
       R"({"method":"item/started","params":{"item":{"content":[{"type":"image"}],"type":"agentMessage"}}})"},
      {ExternalAgent::Codex,
       R"({"id":1,"result":{"data":[{"item":{"type":"userMessage","content":[{"type":"image"}]}},{"item":{"type":"agentMessage","content":[{"type":"image"}]}}]}})",
       R"({"id":1,"result":{"data":[{"item":{"content":[],"type":"userMessage"}},{"item":{"content":[{"type":"image"}],"type":"agentMessage"}}]}})"},
      {ExternalAgent::Pi,
       R"({"type":"message_end","message":{"role":"user","content":[{"type":"image"},{"type":"text"}]}})",
       R"({"message":{"content":[{"type":"text"}],"role":"user"},"type":"message_end"})"},
      {ExternalAgent::Pi,
       R"({"type":"agent_end","messages":[{"role":"user","content":[{"type":"image"}]},{"role":"assistant","content":[{"type":"image"}]}]})",
       R"({"messages":[{"content":[],"role":"user"},{"content":[{"type":"image"}],"role":"assistant"}],"type":"agent_end"})"},
      {ExternalAgent::Claude,
       R"({"type":"user","message":{"role":"user","content":[{"type":"image"},{"type":"tool_result"}]}})",
       R"({"message":{"content":[{"type":"tool_result"}],"role":"user"},"type":"user"})"},
      {ExternalAgent::Claude, R"({"type":"assistant","message":{"role":"user","content":[{"type":"image"}]}})",
       R"({"message":{"content":[{"type":"image"}],"role":"user"},"type":"assistant"})"},
  };
  for (const auto& c : cases) {
    Json f = parse(c.frame);
    wire::strip_input_images(c.wire, f);
    EXPECT_EQ(f.dump(), c.stripped) << c.frame;
  }
}

}  // namespace

}  // namespace dovek_harness
