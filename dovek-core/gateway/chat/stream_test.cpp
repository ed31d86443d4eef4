/*
 * Exercises the model stream from the outside: test gateways queue or send a scripted body, a real
 * client opens it through the blocking retry path, and the resulting items are read until the
 * stream reports its end. Items are turned into short strings, so an expectation shows kind,
 * content and order at once. Reply scripts are queued before the stream is opened, because opening
 * already performs the exchange. Decoding of single events is checked directly, without a
 * connection, with the log captured to see which chunks were skipped and why.
 */
#include "dovek-core/gateway/chat/stream.h"

#include <gtest/gtest.h>

#include <sys/socket.h>
#include <unistd.h>

#include <cstdio>
#include <thread>

#include "dovek-core/gateway/chat/retry_open.h"
#include "dovek-core/session/stream/tool_call_assembly.h"
#include "log/log.h"
#include "testing/endless_body.h"
#include "testing/fake_gateway.h"
#include "testing/loopback_listener.h"

namespace dovek_core::gateway::chat::stream {
namespace {

using dovek_testing::FakeGateway;
using dovek_testing::GatewayReply;
using Event = ChatChunkEvent;

// Opens through the blocking path, with the same stop token given to the request and the stream.
// That pairing matters for cancellation: the token on the request wakes a blocked read, and the
// stream treats the resulting Cancelled error as a cancellation only when its own token was
// stopped too.
ChunkStream open_stream(const FakeGateway& gw, std::stop_token stop = {}) {
  ChatRequest r;
  r.model = "m";
  // The sleep does nothing, so a retried attempt follows at once instead of waiting out the
  // back-off.
  retry_open::OpenOptions options{
      .base_url = gw.base_url(), .token = "t", .ollama = false, .stop = stop, .sleep = [](auto) {}};
  auto response = retry_open::open_chat(dovek_http::Client(retry_open::api_client_builder()), r, options);
  EXPECT_TRUE(response) << response.error().to_string();
  return ChunkStream(std::move(*response), stop);
}

// Relies on the stream answering with an empty optional once it has finished, so a comparison of
// the whole list also proves that nothing follows the last expected item.
std::vector<Item> drain(ChunkStream& s) {
  std::vector<Item> items;
  while (auto item = s.next()) items.push_back(std::move(*item));
  return items;
}

// An absent optional field of a tool call prints as "-", while one present but empty prints as
// nothing. So "call 0 c1 read_file " has empty arguments, and "call 1 - - ..." came without id or
// name.
std::string describe(const Item& item) {
  if (const auto* e = std::get_if<DovekError>(&item)) return "error: " + e->to_string();
  const auto& v = std::get<Event>(item).value;
  if (const auto* t = std::get_if<Event::Text>(&v)) return "text: " + t->text;
  if (const auto* t = std::get_if<Event::Reasoning>(&v)) return "reasoning: " + t->text;
  if (const auto* f = std::get_if<ToolCallFragment>(&v))
    return "call " + std::to_string(f->index) + " " + f->id.value_or("-") + " " + f->name.value_or("-") + " " +
           f->arguments.value_or("-");
  if (const auto* u = std::get_if<Event::Usage>(&v)) return "usage " + std::to_string(u->total_tokens);
  // The quotes keep an empty reason visible: the end marker prints as finish '', unlike a finish
  // whose reason the gateway gave.
  if (const auto* f = std::get_if<Event::Finish>(&v))
    return "finish '" + f->reason + "'" +
           (f->serving_mode ? std::string(" ") + std::string(f->serving_mode->name()) : "");
  // Whatever alternative is left falls here without its content, so a new event kind needs its own
  // branch before a test can tell it apart.
  return "meta";
}

std::vector<std::string> describe_all(const std::vector<Item>& items) {
  std::vector<std::string> out;
  for (const auto& i : items) out.push_back(describe(i));
  return out;
}

TEST(ChunkStream, SplitChunksAssembleIntoEventsAndToolCalls) {
  FakeGateway gw;
  // Network pieces that cut through lines, a multi-byte character and the CR LF pairs.
  std::string body =
      "data: "
      "{\"choices\":[{\"delta\":{\"role\":\"assistant\",\"reasoning_content\":\"hm\",\"content\":\"caf\xC3\xA9\"}}]}"
      "\r\n\r\n"
      ": keep-alive comment\n\n"
      "event: ignored\ndata: "
      "{\"choices\":[{\"delta\":{\"tool_calls\":[{\"index\":1,\"id\":\"c2\",\"type\":\"function\","
      "\"function\":{\"name\":\"grep\",\"arguments\":\"{\\\"q\\\":\"}}]}}]}\n\n"
      "data: {\"choices\":[{\"delta\":{\"tool_calls\":[{\"index\":0,\"id\":\"c1\",\"function\":{\"name\":\"read_file\","
      "\"arguments\":\"\"}},{\"index\":1,\"function\":{\"arguments\":\"\\\"x\\\"}\"}}]}}]}\n\n"
      "data: {\"serving_mode\":\"fast\",\"choices\":[{\"delta\":{},\"finish_reason\":\"tool_calls\"}],"
      "\"usage\":{\"prompt_tokens\":1,\"completion_tokens\":2,\"total_tokens\":3}}\n\n"
      "data:  [DONE] \n\n";
  std::vector<std::string> pieces;
  // The first piece is "data: {" and the second starts inside the key "choices". substr shortens
  // the last piece to what is left, so the body length need not be a multiple of 7.
  for (size_t i = 0; i < body.size(); i += 7) pieces.push_back(body.substr(i, 7));
  gw.push_chat(GatewayReply::chunks(pieces));
  auto s = open_stream(gw);
  auto items = drain(s);
  // The order inside one chunk is pinned too: reasoning before text, and the finish before the
  // usage. The comment line and the event name leave no trace. The last data still has spaces
  // around [DONE] and must be trimmed to match, which gives the closing finish with an empty
  // reason.
  EXPECT_EQ(describe_all(items), (std::vector<std::string>{
                                     "reasoning: hm",
                                     "text: caf\xC3\xA9",
                                     "call 1 c2 grep {\"q\":",
                                     "call 0 c1 read_file ",
                                     "call 1 - - \"x\"}",
                                     "finish 'tool_calls' fast",
                                     "usage 3",
                                     "finish ''",
                                 }));
  // The stream loop's collection by index, then assembly.
  session::convert::PartialToolCalls partial;
  // std::get throws if an item is an error, so this loop also demands that the stream had none.
  for (const auto& item : items)
    if (const auto* f = std::get_if<ToolCallFragment>(&std::get<Event>(item).value)) {
      // Fragments of one call share an index and their fields are appended. Index 1 first brings
      // {"q": and later "x"}, which join to {"q":"x"}; the second fragment has no id or name, so
      // those stay as they were.
      auto& p = partial[f->index];
      if (f->id) p.id += *f->id;
      if (f->name) p.name += *f->name;
      if (f->arguments) p.arguments += *f->arguments;
    }
  // Calls come out by index, not by arrival: index 1 was seen first, yet index 0 is calls[0]. Its
  // empty argument text becomes an empty object.
  auto calls = session::convert::assemble_tool_calls(partial);
  ASSERT_EQ(calls.size(), 2u);
  EXPECT_EQ(calls[0].id, "c1");
  EXPECT_EQ(calls[0].function.arguments.dump(), "{}");
  EXPECT_EQ(calls[1].function.name, "grep");
  EXPECT_EQ(calls[1].function.arguments.dump(), R"({"q":"x"})");
}

// Separates chunks that are faulty from those that merely carry nothing. Broken JSON and a missing
// "choices" each warn, whereas empty content gives neither event nor warning. Usage is reported
// even with no choices, and of two choices only the first one's text comes out.
TEST(ChunkStream, MalformedChunksAreSkippedWithAWarning) {
  FakeGateway gw;
  gw.push_chat(GatewayReply::sse({
      "{not json",
      R"({"id":"x"})",                              // no choices
      R"({"choices":[{"delta":{"content":""}}]})",  // no event
      R"({"choices":[],"usage":{"prompt_tokens":0,"completion_tokens":0,"total_tokens":7}})",
      R"({"choices":[{"delta":{"content":"a"}},{"delta":{"content":"b"}}]})",
  }));
  // In place before the stream is read, since the warnings are logged while next() decodes.
  dovek_log::Capture capture;
  auto s = open_stream(gw);
  EXPECT_EQ(describe_all(drain(s)), (std::vector<std::string>{"usage 7", "text: a", "finish ''"}));
  int warnings = 0;
  for (const auto& e : capture.events()) warnings += e.message == "skipping malformed SSE chunk";
  EXPECT_EQ(warnings, 2);
}

// An error object ends the stream: decoding sets the finished flag, so the chunk sent after it is
// not read out. The key alone decides, so even a null error counts, and choices beside it are
// ignored. An error that is a plain string or null has no code to look up and falls back to the
// general provider failure.
TEST(ChunkStream, GatewayErrorObjects) {
  struct Case {
    std::string data;
    std::string expected;
  };
  const Case cases[] = {
      {R"({"error":{"code":"tool_input_limit","message":"x"},"choices":[]})",
       "error: The model generated more tool input than supported. Completed work was preserved; try a smaller edit."},
      {R"({"error":{"code":"provider_stream_idle"}})",
       "error: The model stopped sending progress. Completed work was preserved; send a new instruction to continue."},
      {R"({"error":"boom"})",
       "error: The model provider could not complete this request. Completed work was "
       "preserved. Send a new instruction to continue."},
      {R"({"error":null})",
       "error: The model provider could not complete this request. Completed work was "
       "preserved. Send a new instruction to continue."},
  };
  for (const auto& c : cases) {
    FakeGateway gw;
    gw.push_chat(GatewayReply::sse(
        {R"({"choices":[{"delta":{"content":"a"}}]})", c.data, R"({"choices":[{"delta":{"content":"never"}}]})"}));
    auto s = open_stream(gw);
    EXPECT_EQ(describe_all(drain(s)), (std::vector<std::string>{"text: a", c.expected})) << c.data;
  }
}

// The byte C3 opens a two-byte character, but 28 is no continuation byte. The fault comes from the
// event reader, before any JSON is parsed, so it ends the stream instead of being skipped with a
// warning like a malformed chunk.
TEST(ChunkStream, InvalidUtf8EndsTheStreamAsInterrupted) {
  FakeGateway gw;
  gw.push_chat(GatewayReply::chunks({"data: {\"choices\":[{\"delta\":{\"content\":\"ok\"}}]}\n\n",
                                     "data: {\"choices\":[{\"delta\":{\"content\":\"\xC3\x28\"}}]}\n\n"}));
  auto s = open_stream(gw);
  auto items = drain(s);
  ASSERT_EQ(items.size(), 2u);
  EXPECT_EQ(describe(items[0]), "text: ok");
  const auto* error = std::get_if<DovekError>(&items[1]);
  ASSERT_TRUE(error);
  EXPECT_EQ(error->to_string(), "api stream interrupted: sse parse: invalid UTF-8 in event stream");
}

// A gateway whose event never ends (a data line without its line end, or data lines without the
// blank line) is cut off once the event outgrows what a request could send back, not read for
// as long as it sends.
TEST(ChunkStream, AnEventWithoutEndFailsAtItsBound) {
  struct Case {
    std::string name;
    std::string piece;  // sent again and again
  };
  const std::string data(4096, 'x');
  // Without a line end the repeated piece grows a single line; with one it adds data lines to an
  // event that no blank line closes. The gateway gives up only at twice the bound, so the stream's
  // own limit is reached first.
  for (const auto& c : std::vector<Case>{{"one line", "data: " + data}, {"data lines", "data: " + data + "\n"}}) {
    dovek_testing::EndlessBody gateway(200, "text/event-stream", c.piece, /*give_up_after=*/kMaxEventBytes * 2);
    ChatRequest r;
    r.model = "m";
    retry_open::OpenOptions options{
        .base_url = gateway.base_url(), .token = "t", .ollama = false, .stop = {}, .sleep = [](auto) {}};
    auto response = retry_open::open_chat(dovek_http::Client(retry_open::api_client_builder()), r, options);
    ASSERT_TRUE(response) << response.error().to_string();
    ChunkStream s(std::move(*response), {});
    auto items = drain(s);
    // The error is the only item: nothing of the unfinished event is handed out.
    ASSERT_EQ(items.size(), 1u) << c.name;
    EXPECT_EQ(describe(items[0]), "error: api stream interrupted: sse parse: event stream message exceeds " +
                                      std::to_string(kMaxEventBytes) + " bytes")
        << c.name;
  }
}

// A connection that breaks off in the middle of the body, inside a chunk and an event: the events
// completed before it are handed out, then the interrupted stream, then the end.
TEST(ChunkStream, AConnectionBrokenMidChunkEndsTheStreamAsInterrupted) {
  dovek_testing::LoopbackListener listener;
  ASSERT_GE(listener.fd(), 0);
  std::thread peer([&] {
    int fd = ::accept4(listener.fd(), nullptr, nullptr, SOCK_CLOEXEC);
    if (fd < 0) return;
    std::string head;
    char buf[4096];
    // The request head may arrive over several reads, so bytes are gathered until the blank line
    // that ends it.
    while (head.find("\r\n\r\n") == std::string::npos) {
      ssize_t n = ::recv(fd, buf, sizeof buf, 0);
      if (n <= 0) break;
      head.append(buf, static_cast<size_t>(n));
    }
    const std::string body = "data: {\"choices\":[{\"delta\":{\"content\":\"a\"}}]}\n\ndata: {\"choices\":[{\"del";
    char size[32];
    // The body is 70 bytes, announced as 6e, which is 110 in hexadecimal. Closing the socket 40
    // bytes short makes this a broken transfer rather than a regular end of body.
    std::snprintf(size, sizeof size, "%zx\r\n", body.size() + 40);  // the chunk says more is coming
    std::string out = "HTTP/1.1 200 OK\r\nContent-Type: text/event-stream\r\nTransfer-Encoding: chunked\r\n\r\n";
    out += size + body;
    (void)::send(fd, out.data(), out.size(), MSG_NOSIGNAL);
    ::close(fd);
  });
  ChatRequest r;
  r.model = "m";
  retry_open::OpenOptions options{.base_url = "http://127.0.0.1:" + std::to_string(listener.port()),
                                  .token = "t",
                                  .ollama = false,
                                  .stop = {},
                                  .sleep = [](auto) {}};
  auto response = retry_open::open_chat(dovek_http::Client(retry_open::api_client_builder()), r, options);
  ASSERT_TRUE(response) << response.error().to_string();
  ChunkStream s(std::move(*response), {});
  auto items = drain(s);
  // Joined before the assertion below, which returns from the test when it fails; destroying a
  // thread that is still joinable would terminate the process.
  peer.join();
  ASSERT_EQ(items.size(), 2u);
  EXPECT_EQ(describe(items[0]), "text: a");
  // Only the prefix written by the stream is pinned; the rest is the HTTP client's own wording.
  EXPECT_TRUE(describe(items[1]).starts_with("error: api stream interrupted: sse parse: ")) << describe(items[1]);
}

// Here the body closes properly but without [DONE]. The stream then ends with no error and no
// finish event, so a caller can tell this from a marked end by the missing finish ''.
TEST(ChunkStream, EndWithoutMarkerEndsQuietly) {
  FakeGateway gw;
  gw.push_chat(GatewayReply::sse({R"({"choices":[{"delta":{"content":"a"}}]})"}, false));
  auto s = open_stream(gw);
  EXPECT_EQ(describe_all(drain(s)), (std::vector<std::string>{"text: a"}));
}

// Each event's data reads as its value tree would (a repeated key keeps its last value, objects
// are read in key order), with the same messages for what is skipped.
TEST(DecodeEvent, ReadsEachChunkAsItsValueTree) {
  struct Case {
    std::string data;
    std::vector<std::string> expected;  // the events, then "error: …", "warning: …" or "ended"
  };
  // The length fixes a column expected below: 33 bytes precede the text and 40 belong to it, so
  // the control character after it stands at column 74.
  const std::string long_text(40, 'x');
  // Some cases look alike but take different paths. "[DONE]x" holds the marker yet does not trim
  // to it, so it is parsed as JSON and fails at the D. The marker after an ideographic space does
  // trim to it. Of two "error" keys the last one counts, so the input limit is reported.
  const Case cases[] = {
      {R"({"id":"gen-1","model":"m","choices":[{"index":0,"delta":{"content":"word "}}]})", {"text: word "}},
      {"{\"choices\":[{\"delta\":{\"content\":\"caf\xC3\xA9 " + long_text + "\"}}]}",
       {"text: caf\xC3\xA9 " + long_text}},
      {R"({"choices":[{"delta":{"content":"a\"b\u00e9\n"}}]})", {"text: a\"b\xC3\xA9\n"}},
      {R"({"choices":[{"delta":{"content":"first"}}],"choices":[{"delta":{"content":"second"}}]})", {"text: second"}},
      {R"({"choices":[{"delta":{"content":"a","content":"b"}}]})", {"text: b"}},
      {R"({"choices":[{"delta":{"content":"a"},"delta":{"reasoning_content":"r"}}]})", {"reasoning: r"}},
      {R"({"serving_mode":{"fast":null},"choices":[{"delta":{},"finish_reason":"stop"}]})", {"finish 'stop' fast"}},
      {R"({"serving_mode":{},"choices":[{"delta":{},"finish_reason":"stop"}]})",
       {"warning: invalid value: map, expected map with a single key"}},
      // Of two faults the one of the first key in key order is reported.
      {R"({"model":1,"id":2,"choices":[]})", {"warning: invalid type: integer `2`, expected a string"}},
      {R"({"choices":[{"delta":{"content":5}}]})", {"warning: invalid type: integer `5`, expected a string"}},
      {R"({"choices":[{"delta":{"reasoning_meta":{"content":[{"type":4,"text":"t"}]}}}]})",
       {"warning: invalid type: integer `4`, expected variant identifier"}},
      {R"([null,null,null,[]])", {}},
      {"{not json", {"warning: key must be a string at line 1 column 2"}},
      {R"({"choices":[]} x)", {"warning: trailing characters at line 1 column 16"}},
      {"{\"choices\":[{\"delta\":{\"content\":\"" + long_text + "\x01\"}}]}",
       {"warning: control character (\\u0000-\\u001F) found while parsing a string at line 1 column 74"}},
      {R"({"error":{"code":"provider_stream_idle"},"error":{"code":"tool_input_limit"}})",
       {"error: The model generated more tool input than supported. Completed work was preserved; try a smaller "
        "edit.",
        "ended"}},
      {"\xE3\x80\x80[DONE] ", {"finish ''", "ended"}},
      {"[DONE]x", {"warning: expected value at line 1 column 2"}},
  };
  for (const auto& c : cases) {
    dovek_log::Capture capture;
    std::vector<Event> events;
    // Reset for each case, because decoding only ever sets the flag and does not clear it.
    bool ended = false;
    std::vector<std::string> got;
    auto error = decode_event(c.data, events, ended);
    for (const auto& e : events) got.push_back(describe(Item{e}));
    if (error) got.push_back(describe(Item{*error}));
    for (const auto& e : capture.events())
      if (e.message == "skipping malformed SSE chunk") got.push_back("warning: " + e.fields.at(0).second);
    if (ended) got.push_back("ended");
    EXPECT_EQ(got, c.expected) << c.data;
  }
}

// The first event arrives at once and the marker only after five seconds, so the second read is
// waiting when the stop comes. The interrupted read is not reported as an error: the stream looks
// at its stop token again and answers with a finish whose reason is "cancelled".
TEST(ChunkStream, CancellingWhileTheGatewayIsSilent) {
  FakeGateway gw;
  dovek_testing::HttpResponse slow = dovek_testing::HttpResponse::streamed(
      {{"data: {\"choices\":[{\"delta\":{\"content\":\"a\"}}]}\n\n"}, {"data: [DONE]\n\n", std::chrono::seconds(5)}});
  gw.push_chat({slow});
  std::stop_source stop;
  auto s = open_stream(gw, stop.get_token());
  auto first = s.next();
  ASSERT_TRUE(first);
  EXPECT_EQ(describe(*first), "text: a");
  // The pause gives the main thread time to block in next(). A stop that came earlier would yield
  // the same item, since the token is checked before reading.
  std::thread canceller([&] {
    std::this_thread::sleep_for(std::chrono::milliseconds(50));
    stop.request_stop();
  });
  auto second = s.next();
  canceller.join();
  ASSERT_TRUE(second);
  EXPECT_EQ(describe(*second), "finish 'cancelled'");
  // The cancelled finish is given once; after it the stream is at its end, although the gateway
  // still had data to send.
  EXPECT_FALSE(s.next());
}

}  // namespace
}  // namespace dovek_core::gateway::chat::stream
