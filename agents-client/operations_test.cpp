/*
 * Drives the client against local servers and checks what goes over the wire, what each operation
 * returns and what is logged. A table of operations, each with its route, a good answer and a call
 * that yields text, lets one test body cover them all. Results are compared as text: "ok" for a
 * success, otherwise the error's own message. The last test speaks raw HTTP over a socket, because
 * it needs a connection that breaks off inside a chunked body.
 */
#include <arpa/inet.h>
#include <gtest/gtest.h>
#include <netinet/in.h>
#include <sys/socket.h>
#include <unistd.h>

#include <cstdio>
#include <functional>
#include <string>
#include <thread>

#include "agents-client/rest_client.h"
#include "log/log.h"
#include "testing/endless_body.h"
#include "testing/http_server.h"
#include "testing/loopback_listener.h"

namespace dovek_agents_client::client {
namespace {

using dovek_testing::HttpChunk;
using dovek_testing::HttpRequest;
using dovek_testing::HttpResponse;
using dovek_testing::HttpServer;

HttpResponse json(std::string body, unsigned status = 200) {
  return HttpResponse::text(status, std::move(body), "application/json");
}

// The suffix is added to the server's base URL, which lets a test pass trailing slashes through
// with_root_ca.
ManagedAgentsClient client_of(const HttpServer& server, std::string suffix = "") {
  auto client = ManagedAgentsClient::with_root_ca(server.base_url() + suffix, std::nullopt);
  EXPECT_TRUE(client);
  return std::move(*client);
}

// Reduces any result to one comparable string. The success value itself is dropped, so tests that
// care about its content look at it separately.
template <class T>
std::string text_of(const std::expected<T, AgentsError>& r) {
  if (r) return "ok";
  const AgentsError& e = r.error();
  std::string text = e.to_string();
  // The error's message does not carry the suggested URL, so it is appended here; "none" stands
  // for a redirect without a suggestion.
  if (const auto* redirect = e.get<AgentsError::ApiUrlRedirect>())
    text += " -> " + redirect->suggested_api_url.value_or("none");
  return text;
}

// Other keeps its type as text and has no entry in the table, so it is handled before the lookup
// by index. The table must follow the order of the alternatives in wire::Event's variant.
std::string type_of(const wire::Event& e) {
  static constexpr std::string_view kTypes[] = {
      "agent.message", "agent.tool_use", "session.status_running", "session.status_idle", "session.status_terminated",
      "session.error"};
  if (const auto* other = std::get_if<wire::Event::Other>(&e.value)) return other->type;
  return std::string(kTypes[e.value.index()]);
}

constexpr std::string_view kReceipt = R"({"organization_id":"o","file_id":"f-1","sha256":"h","size":1,"expires_at":1})";

// One operation of the client with the route it takes and a well-formed answer.
struct Operation {
  // Used in failure messages and also to pick out operations that need different treatment, so a
  // rename must be carried into the tests that compare it.
  std::string name;
  std::string method;
  std::string path;
  std::string good_answer;
  // Runs the operation with the token "t" and fixed ids; these must match the ids in `path`, or
  // the server has no route for the request.
  std::function<std::string(const ManagedAgentsClient&)> call;
};

// The good answer of stream_events is empty because its success is an event stream, which the test
// that needs one builds itself.
std::vector<Operation> operations() {
  return {
      {"create_run", "POST", "/v1/runs", R"({"session_id":"s1","sandbox_id":"b"})",
       [](const ManagedAgentsClient& c) { return text_of(c.create_run("t", {.builtin = "plan"})); }},
      {"list_events", "GET", "/v1/sessions/s1/events", R"({"data":[]})",
       [](const ManagedAgentsClient& c) { return text_of(c.list_events("t", "s1")); }},
      {"stream_events", "GET", "/v1/sessions/s1/events/stream", "",
       [](const ManagedAgentsClient& c) { return text_of(c.stream_events("t", "s1")); }},
      {"get_run", "GET", "/v1/runs/run_r1", R"({"status":"running"})",
       [](const ManagedAgentsClient& c) { return text_of(c.get_run("t", "r1")); }},
      {"upload_run_input", "POST", "/v1/run-inputs/f-1", std::string(kReceipt),
       [](const ManagedAgentsClient& c) {
         return text_of(c.upload_run_input("t", "f-1", {.run_id = "r", .sha256 = "h", .content_base64 = ""}));
       }},
      {"release_run_input", "POST", "/v1/run-inputs/f-1/release", "{}",
       [](const ManagedAgentsClient& c) {
         return text_of(c.release_run_input("t", "f-1", {.org_id = "o", .run_id = "r"}));
       }},
  };
}

// Six operations times six answers gives 36 exchanges. All operations must treat redirects, 401
// and other failures alike, whatever they do with a success.
TEST(ManagedAgentsOperationsTest, EveryEndpointMapsItsAnswersTheSameWay) {
  struct Answer {
    std::string name;
    // Empty for the success row, which makes the handler send the operation's own good answer.
    std::function<HttpResponse(const std::string& base)> respond;
    std::string text;     // what every operation ends in; "ok" for a success
    bool decoded = true;  // a malformed body; the run record has its own wording
  } answers[] = {
      {"success", {}, "ok"},
      {"same-origin redirect",
       [](const std::string&) {
         auto r = HttpResponse::text(302, "");
         // Resolves to the origin of the request, so the redirect is still an error but has no
         // other origin to suggest.
         r.headers.emplace_back("Location", "/elsewhere");
         return r;
       },
       "managed-agents URL redirects -> none"},
      {"redirect to another host",
       [](const std::string&) {
         auto r = HttpResponse::text(307, "");
         // Only scheme, host and port survive in the suggestion; the path /v1/x is dropped.
         r.headers.emplace_back("Location", "https://agents.example:8443/v1/x");
         return r;
       },
       "managed-agents URL redirects -> https://agents.example:8443"},
      {"expired token", [](const std::string&) { return json(R"({"message":"no"})", 401); },
       "token expired — run `velmora login`"},
      {"server error", [](const std::string&) { return HttpResponse::text(500, "boom"); }, "api error (500): boom"},
      {"conflict", [](const std::string&) { return HttpResponse::text(409, ""); }, "api error (409): "},
  };
  for (const auto& op : operations()) {
    for (const auto& a : answers) {
      // A new server for each pair keeps the request count at one exchange; a followed redirect or
      // a repeated attempt would show up as a wrong count.
      HttpServer server;
      server.on(op.method, op.path, [&](const HttpRequest&) {
        if (a.respond) return a.respond(server.base_url());
        // An unknown event type is enough: opening the stream is the success being checked, and no
        // event is read from it.
        if (op.name == "stream_events") return HttpResponse::streamed({{"data: {\"type\":\"x\"}\n\n"}});
        return json(op.good_answer);
      });
      EXPECT_EQ(op.call(client_of(server)), a.text) << op.name << ": " << a.name;
      ASSERT_EQ(server.request_count(), 1u) << op.name;
      auto request = server.requests().front();
      EXPECT_EQ(request.target, op.path);
      EXPECT_EQ(request.header("Authorization"), "Bearer t");
      // Each POST in the table has a JSON body. An archive call has none, and its missing content
      // type is checked in RequestBodiesAndPaths.
      if (op.method == "POST") {
        EXPECT_EQ(request.header("Content-Type"), "application/json") << op.name;
      }
    }
  }
}

// An answer that is valid JSON but of the wrong shape is a decode error carried by the Http
// variant, except for get_run, which reports InvalidResult.
TEST(ManagedAgentsOperationsTest, MalformedAnswersAreHttpErrorsAndTheRunRecordHasItsOwn) {
  for (const auto& op : operations()) {
    // A stream is not decoded as one JSON document, and release_run_input does not read the body
    // of a success, so neither can fail this way.
    if (op.name == "stream_events" || op.name == "release_run_input") continue;
    HttpServer server;
    server.on(op.method, op.path, [](const HttpRequest&) { return json("7"); });
    std::string text = op.call(client_of(server));
    if (op.name == "get_run") {
      EXPECT_EQ(text,
                "config error: Invalid cloud result: invalid type: integer `7`, expected struct RunRecord at line 1 "
                "column 1");
    } else {
      // Only the reader's complaint is looked for, since the rest of the text differs with the
      // type that was expected.
      EXPECT_TRUE(text.find("invalid type: integer `7`") != std::string::npos) << op.name << ": " << text;
    }
  }
}

// Pins the exact bytes of the JSON bodies, including the order of the fields, and that paths are
// joined to the base with a single slash.
TEST(ManagedAgentsOperationsTest, RequestBodiesAndPaths) {
  HttpServer server;
  server.on("POST", "/v1/runs", [](const HttpRequest&) { return json(R"({"session_id":"s1","sandbox_id":"b"})"); });
  server.on("POST", "/v1/sessions/s1/events", [](const HttpRequest&) { return json("{}"); });
  server.on("POST", "/v1/sessions/s1/archive", [](const HttpRequest&) { return json("{}", 404); });
  // The three slashes must be stripped: the paths begin with one of their own, and the routes
  // above would not match otherwise.
  auto client = client_of(server, "///");
  auto created = client.create_run("t", {.run_id = "r", .builtin = "plan", .request = "go"});
  ASSERT_TRUE(created);
  EXPECT_EQ(created->session_id, "s1");
  // Starts after create_run so that only the two calls below can add to it.
  dovek_log::Capture log;
  client.interrupt_session("t", "s1");
  client.archive_session("t", "s1");
  auto requests = server.requests();
  ASSERT_EQ(requests.size(), 3u);
  // The empty repos list is written although the request did not set it.
  EXPECT_EQ(requests[0].body, R"({"run_id":"r","builtin":"plan","repos":[],"request":"go"})");
  // An interrupt has no route of its own; it is an event posted to the session.
  EXPECT_EQ(requests[1].body, R"({"events":[{"type":"user.interrupt"}]})");
  EXPECT_EQ(requests[2].target, "/v1/sessions/s1/archive");
  EXPECT_EQ(requests[2].body, "");
  EXPECT_EQ(requests[2].header("content-type"), std::nullopt);  // no body, so no type of one
  EXPECT_TRUE(log.events().empty());  // an archive answered 404 is what an archived session says
}

// Neither call returns anything, so the log is the only place where the outcome can be seen. The
// rows show that 409 counts as success for an archive, while 404 is logged for an interrupt
// although an archive accepts it.
TEST(ManagedAgentsOperationsTest, FireAndForgetOutcomesAreLoggedOnly) {
  struct Case {
    unsigned status;
    bool archive;
    std::string logged;  // empty: nothing
  } cases[] = {
      {200, true, ""},
      {409, true, ""},
      {500, true, "managed-agents archive returned unexpected status (ignored)"},
      {204, false, ""},
      {404, false, "managed-agents interrupt returned non-2xx (ignored)"},
  };
  for (const auto& c : cases) {
    HttpServer server;
    // The two calls differ in route, so a mix-up of the archive flag would miss this handler and
    // log another status.
    server.on("POST", c.archive ? "/v1/sessions/s/archive" : "/v1/sessions/s/events",
              [&](const HttpRequest&) { return HttpResponse::text(c.status, ""); });
    auto client = client_of(server);
    dovek_log::Capture log;
    if (c.archive) client.archive_session("t", "s");
    else client.interrupt_session("t", "s");
    auto events = log.events();
    if (c.logged.empty()) {
      EXPECT_TRUE(events.empty()) << c.status;
      continue;
    }
    ASSERT_EQ(events.size(), 1u) << c.status;
    EXPECT_EQ(events[0].level, dovek_log::Level::Debug);
    EXPECT_EQ(events[0].message, c.logged);
    // The fields are compared as a list, so their order counts as well: session first, then
    // status.
    EXPECT_EQ(events[0].fields, (std::vector<std::pair<std::string, std::string>>{
                                    {"session", "s"}, {"status", std::to_string(c.status)}}));
  }
  // Nothing listens: the failure is logged, and the call returns.
  uint16_t port;
  {
    // Lives only long enough to learn a port that was free; once the block ends, nothing answers
    // there.
    HttpServer gone;
    port = gone.port();
  }
  auto client = ManagedAgentsClient::with_root_ca("http://127.0.0.1:" + std::to_string(port), std::nullopt);
  dovek_log::Capture log;
  client->archive_session("t", "s");
  ASSERT_EQ(log.events().size(), 1u);
  // A refused connection is worded as a failure and not as a timeout, which has a message of its
  // own.
  EXPECT_EQ(log.events()[0].message, "managed-agents archive failed (ignored)");
}

// Ids are pasted into the path without escaping, so each operation that takes one must refuse an
// id that would change which route is reached.
TEST(ManagedAgentsOperationsTest, IdsThatAreNotOnePathSegmentAreRefusedBeforeAnyRequest) {
  HttpServer server;
  auto client = client_of(server);
  // Covers empty and dot segments, the separators of a URL, a percent escape that stands for a
  // slash, a space and a control character.
  for (std::string id : {"", ".", "..", "a/b", "a?b", "a#b", "a%2Fb", "a b", "a\nb"}) {
    EXPECT_FALSE(is_path_segment(id)) << id;
    EXPECT_FALSE(client.list_events("t", id)) << id;
    EXPECT_FALSE(client.stream_events("t", id)) << id;
    EXPECT_FALSE(client.get_run("t", id)) << id;
    EXPECT_FALSE(client.upload_run_input("t", id, {})) << id;
    EXPECT_FALSE(client.release_run_input("t", id, {})) << id;
    // These return nothing; that they sent no request is shown by the count after the loop.
    client.archive_session("t", id);
    client.interrupt_session("t", id);
  }
  EXPECT_EQ(server.request_count(), 0u);
  // Dots are refused only when they make up the whole id as "." or "..", so "a.b" and "..." pass.
  for (std::string id : {"sesn_01", "a.b", "...", "run-7_x"}) EXPECT_TRUE(is_path_segment(id)) << id;

  // A session id in the service's answer that would leave its path is a malformed answer.
  server.on("POST", "/v1/runs", [](const HttpRequest&) { return json(R"({"session_id":"../x","sandbox_id":"b"})"); });
  auto created = client.create_run("t", {.builtin = "plan"});
  ASSERT_FALSE(created);
  EXPECT_TRUE(created.error().get<AgentsError::Http>());
  // The one request was sent this time: it is the answer that was refused, not the call.
  EXPECT_EQ(server.request_count(), 1u);
}

TEST(ManagedAgentsOperationsTest, RunRecordsAreReadUpToFourMebibytes) {
  constexpr size_t kLimit = 4 * 1024 * 1024;
  // Builds a record of exactly `size` bytes by padding the reply. The fixed parts take 38 and 2
  // bytes, so a record of 4194304 bytes holds 4194264 letters.
  auto record_of = [](size_t size) {
    std::string head = R"({"status":"succeeded","worker_reply":")", tail = "\"}";
    return head + std::string(size - head.size() - tail.size(), 'x') + tail;
  };
  // The first two rows sit on each side of the limit. The last two show that white space may
  // follow the record but anything else may not: the x is the 21st character of its line.
  struct Case {
    std::string body;
    std::string text;
  } cases[] = {
      {record_of(kLimit), "ok"},
      {record_of(kLimit + 1), "config error: Cloud result exceeds size limit"},
      {R"({"status":"failed"}  )"
       "\n",
       "ok"},
      {R"({"status":"failed"} x)", "config error: Invalid cloud result: trailing characters at line 1 column 21"},
  };
  for (const auto& c : cases) {
    HttpServer server;
    server.on("GET", "/v1/runs/run_r", [&](const HttpRequest&) {
      std::vector<HttpChunk> chunks;
      // Sent in pieces of 1 MiB. The record one byte over the limit takes five, the last holding a
      // single byte, so the limit has to apply to the sum and not to a piece.
      for (size_t i = 0; i < c.body.size(); i += 1 << 20) chunks.push_back({c.body.substr(i, 1 << 20)});
      return HttpResponse::streamed(std::move(chunks), "application/json");
    });
    EXPECT_EQ(text_of(client_of(server).get_run("t", "r")), c.text) << c.body.size();
  }
}

// Five pieces yield three events and one error. The blank message leaves no trace, the broken JSON
// leaves a warning, and a type the client does not know is still handed out.
TEST(ManagedAgentsOperationsTest, TheEventStreamSkipsBlankAndMalformedMessages) {
  HttpServer server;
  server.on("GET", "/v1/sessions/s/events/stream", [](const HttpRequest& r) {
    EXPECT_EQ(r.header("Accept"), "text/event-stream");
    // The last piece holds a complete event followed by bytes that are not UTF-8. The event has to
    // come out before the fault, although both arrive together.
    return HttpResponse::streamed({
        {"event: ping\ndata:   \n\n"},
        {"data: {\"type\":\"agent.message\",\"content\":[{\"type\":\"text\",\"text\":\"hi\"}]}\n\n"},
        {"data: [1,2\n\n"},
        {"id: 7\ndata: {\"type\":\"brand.new\",\"x\":1}\n\n"},
        {"data: {\"type\":\"session.status_idle\"}\n\ndata: \xff\xfe\n\n"},
    });
  });
  dovek_log::Capture log;
  auto stream = client_of(server).stream_events("t", "s");
  ASSERT_TRUE(stream);
  // Events and errors go into one list, so their order is checked too. The loop ends only if the
  // stream reports its end after the fault.
  std::vector<std::string> seen;
  while (auto item = stream->next()) seen.push_back(*item ? type_of(**item) : item->error().to_string());
  EXPECT_EQ(seen, (std::vector<std::string>{
                      R"(agent.message)",
                      R"(brand.new)",
                      R"(session.status_idle)",
                      "api stream interrupted: managed-agents sse: UTF8 error: invalid UTF-8 in event stream",
                  }));
  size_t warned = 0;
  for (const auto& e : log.events())
    if (e.message == "skipping malformed managed-agents event") {
      ++warned;
      // The second field holds the skipped message as it was received.
      EXPECT_EQ(e.fields.at(1), (std::pair<std::string, std::string>{"data", "[1,2"}));
    }
  // Exactly one: the blank ping must not be reported as malformed.
  EXPECT_EQ(warned, 1u);
}

// A long session's listing and a long message of the agent are read whole: no limit of the
// program's own stands between a run and its result.
TEST(ManagedAgentsOperationsTest, LongListingsAndEventsAreReadWhole) {
  HttpServer server;
  // 17 MiB is above the 4 MiB and 8 MiB bounds used for other answers and below the 64 MiB allowed
  // for an event listing.
  const std::string text(17 * 1024 * 1024, 'p');
  const std::string event = R"({"type":"agent.message","content":[{"type":"text","text":")" + text + R"("}]})";
  server.on("GET", "/v1/sessions/s/events", [&](const HttpRequest&) {
    return HttpResponse::text(200, R"({"data":[)" + event + "]}", "application/json");
  });
  server.on("GET", "/v1/sessions/s/events/stream",
            [&](const HttpRequest&) { return HttpResponse::streamed({{"data: " + event + "\n\n"}}); });
  auto client = client_of(server);
  auto listed = client.list_events("t", "s");
  ASSERT_TRUE(listed) << listed.error().to_string();
  EXPECT_EQ(listed->data.size(), 1u);
  auto stream = client.stream_events("t", "s");
  ASSERT_TRUE(stream);
  auto first = stream->next();
  // `first` is empty if the stream ended without an event, so the message must not read an error
  // from it in that case.
  ASSERT_TRUE(first && *first) << (first ? first->error().to_string() : "ended");
  EXPECT_EQ(type_of(**first), "agent.message");
}

// The answers of a few fields, a created run and an upload's receipt, are refused past 4 MiB, and
// an event listing past 64 MiB: one that never ends is an HTTP error, not memory filled without end.
TEST(ManagedAgentsOperationsTest, AnswersWithoutEndAreRefusedAtTheirBound) {
  // The body is nothing but JSON white space in blocks of 64 KiB, so it contains no syntax to
  // object to and its size is what gets it refused.
  dovek_testing::EndlessBody service(200, "application/json", std::string(65536, ' '));
  auto client = ManagedAgentsClient::with_root_ca(service.base_url(), std::nullopt);
  ASSERT_TRUE(client);
  // The values are 4 * 1024 * 1024 and 64 * 1024 * 1024 as they appear in the error text. get_run
  // is left out because passing its limit is reported as ResultTooLarge.
  const std::map<std::string, std::string> bounds = {
      {"create_run", "4194304"}, {"upload_run_input", "4194304"}, {"list_events", "67108864"}};
  size_t checked = 0;
  for (const auto& op : operations()) {
    auto bound = bounds.find(op.name);
    if (bound == bounds.end()) continue;
    ++checked;
    EXPECT_EQ(op.call(*client),
              "error reading a body from connection: response body exceeds " + bound->second + " bytes")
        << op.name;
  }
  // Catches a name above that matches no operation, which would otherwise be left unchecked
  // without a sign.
  EXPECT_EQ(checked, bounds.size());
}

// A stream whose connection drops in the middle of an event: the events completed before the cut
// arrive, the cut is a transport error of the stream, and the half-sent event is never handed out.
TEST(ManagedAgentsOperationsTest, AStreamCutMidEventEndsWithATransportError) {
  dovek_testing::LoopbackListener listening;
  ASSERT_GE(listening.fd(), 0);
  const int listener = listening.fd();
  auto client = ManagedAgentsClient::with_root_ca("http://127.0.0.1:" + std::to_string(listening.port()), std::nullopt);
  ASSERT_TRUE(client);
  // Serves a single connection. It starts after the assertions above, since returning from the
  // test with the thread unjoined would end the process.
  std::thread peer([listener] {
    int c = ::accept(listener, nullptr, nullptr);
    if (c < 0) return;
    std::string request;
    char buffer[4096];
    // Reads up to the blank line that ends the headers; a GET has no body to wait for.
    while (request.find("\r\n\r\n") == std::string::npos) {
      ssize_t n = ::read(c, buffer, sizeof buffer);
      if (n <= 0) break;
      request.append(buffer, static_cast<size_t>(n));
    }
    // The first event is closed by a blank line. The second lacks its brace and its blank line, so
    // it is never complete.
    const std::string events =
        "data: {\"type\":\"session.status_running\"}\n\n"
        "data: {\"type\":\"session.status_idle\"";
    char length[32];
    // A chunk is preceded by its length in hexadecimal: the 76 bytes here give 4c.
    std::snprintf(length, sizeof length, "%zx\r\n", events.size());
    // The chunk is whole, but the zero-length chunk that ends such a body is not sent, so the
    // close that follows is a cut and not a regular end.
    const std::string answer =
        "HTTP/1.1 200 OK\r\nContent-Type: text/event-stream\r\nTransfer-Encoding: chunked\r\n\r\n" +
        std::string(length) + events + "\r\n";
    (void)!::write(c, answer.data(), answer.size());
    ::close(c);
  });
  // A stream that fails to open is recorded as an entry instead of asserted, so that control
  // reaches the join below.
  std::vector<std::string> seen;
  auto stream = client->stream_events("t", "s");
  if (stream)
    while (auto item = stream->next()) seen.push_back(*item ? type_of(**item) : item->error().to_string());
  else seen.push_back("not opened: " + stream.error().to_string());
  // Must come before the assertions, which leave the function when they fail.
  peer.join();
  ASSERT_EQ(seen.size(), 2u);
  EXPECT_EQ(seen[0], "session.status_running");
  // Checks only the beginning, as the rest is the transport's own wording.
  EXPECT_EQ(seen[1].rfind("api stream interrupted: managed-agents sse: Transport error: ", 0), 0u) << seen[1];
}

}  // namespace
}  // namespace dovek_agents_client::client
