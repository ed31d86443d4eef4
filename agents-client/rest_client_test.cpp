/*
 * Runs the connector listing of the client against HTTP servers started inside the test and checks
 * what reaches the caller: the entries kept, the error chosen or the request sent. A test
 * registers its answer before it makes the call, since the listing blocks until that answer has
 * been dealt with. Results are flattened to one line of text by `outcome`, or narrowed to the HTTP
 * error by `listing_http_error`, so a case can be compared with a plain string or an error kind.
 * The last test needs no server, as it stops at building the client.
 */
#include "agents-client/rest_client.h"

#include <gtest/gtest.h>

#include <cstdlib>
#include <optional>

#include "async/runtime.h"
#include "async/task.h"
#include "log/log.h"
#include "testing/endless_body.h"
#include "testing/http_server.h"
#include "testing/temp_home.h"

namespace dovek_agents_client::client {
namespace {

using dovek_testing::HttpRequest;
using dovek_testing::HttpResponse;

// The body stays empty, so the status and the `Location` header alone decide what the client makes
// of the answer.
HttpResponse with_location(unsigned status, std::string location) {
  HttpResponse r = HttpResponse::text(status, "");
  r.headers.emplace_back("Location", std::move(location));
  return r;
}

// The listing's result in one line: the ids, or the error's text with its suggestion.
std::string outcome(const std::expected<std::vector<wire::ManagedConnection>, AgentsError>& r) {
  // A suggestion is appended even when there is none, as " -> none", so a test can tell a redirect
  // without a suggested URL from one that lost it.
  if (!r) {
    std::string text = r.error().to_string();
    if (const auto* redirect = r.error().get<AgentsError::ApiUrlRedirect>())
      text += " -> " + redirect->suggested_api_url.value_or("none");
    return text;
  }
  // Connected entries end in "+", the others in "-": drive connected and mail not connected give
  // "drive+,mail-,". The order is that of the answer, and an empty listing gives an empty string.
  std::string ids;
  for (const auto& c : *r) ids += c.id + (c.connected ? "+" : "-") + ",";
  return ids;
}

// The HTTP error that a listing from `server` ends in; none, with a failure, where it ends otherwise.
std::optional<dovek_http::Error> listing_http_error(const dovek_testing::HttpServer& server) {
  auto client = ManagedAgentsClient::with_root_ca(server.base_url(), std::nullopt);
  if (!client) {
    ADD_FAILURE() << client.error().to_string();
    return std::nullopt;
  }
  auto r = client->list_mcp_services_blocking("t");
  // `error()` may be called only on a failed result, hence the null pointer for a success. The
  // error is returned by value because `r` ends with this function.
  if (const auto* http = r ? nullptr : r.error().get<AgentsError::Http>()) return http->error;
  ADD_FAILURE() << "the listing ended in " << outcome(r);
  return std::nullopt;
}

TEST(ManagedAgentsClientTest, ListsConnectorsWithTheBearerTokenUnderOneSlash) {
  dovek_testing::HttpServer server;
  server.on("GET", "/v1/mcp-services", [](const HttpRequest&) {
    // Four entries, two of them readable: "broken" lacks two required fields and 7 is not an
    // object at all. The unknown key "more" must not disturb the reading.
    return HttpResponse::text(200,
                              R"({"data":[{"id":"drive","display_name":"Drive","connected":true},)"
                              R"({"id":"broken"},7,{"id":"mail","display_name":"Mail","connected":false}],"more":1})",
                              "application/json");
  });
  // With the two extra slashes kept, the request target would start with "///v1"; the checks on
  // `base_url()` and `target` both rely on their removal.
  auto client = ManagedAgentsClient::with_root_ca(server.base_url() + "//", std::nullopt);
  ASSERT_TRUE(client);
  EXPECT_EQ(client->base_url(), server.base_url());
  // The capture has to exist before the listing runs, because the warnings are logged during that
  // call.
  dovek_log::Capture log;
  EXPECT_EQ(outcome(client->list_mcp_services_blocking("tok-1")), "drive+,mail-,");
  ASSERT_EQ(server.request_count(), 1u);
  auto request = server.requests().front();
  EXPECT_EQ(request.target, "/v1/mcp-services");
  EXPECT_EQ(request.header("Authorization"), "Bearer tok-1");
  std::vector<std::string> skipped;
  for (const auto& e : log.events())
    if (e.message == "Skipping malformed managed connector" && e.level == dovek_log::Level::Warn)
      for (const auto& [name, value] : e.fields)
        if (name == "error") skipped.push_back(value);
  // Warnings come in the order of the entries. "broken" also lacks `connected`, but only the first
  // missing field is reported.
  EXPECT_EQ(skipped, (std::vector<std::string>{"missing field `display_name`",
                                               "invalid type: integer `7`, expected struct ManagedConnection"}));
}

TEST(ManagedAgentsClientTest, AnswersOtherThanSuccessAreErrors) {
  struct Case {
    std::string name;
    std::function<HttpResponse(const std::string& base)> answer;
    std::string outcome;
  } cases[] = {
      {"expired token, whatever the body", [](auto&) { return HttpResponse::text(401, "{\"message\":\"no\"}"); },
       "token expired — run `velmora login`"},
      {"server error with its body", [](auto&) { return HttpResponse::text(500, "boom"); }, "api error (500): boom"},
      {"server error, empty body", [](auto&) { return HttpResponse::text(503, ""); }, "api error (503): "},
      {"server error in its own charset",
       [](auto&) {
         // The literal is split after "\xfc" because a hex escape takes in every hex digit that
         // follows; joined, the "be" of "ber" would become part of the escape.
         return HttpResponse::text(500,
                                   "caf\xe9 \xfc"
                                   "ber",
                                   "text/plain; charset=iso-8859-1");
       },
       "api error (500): caf\u00e9 \u00fcber"},
      {"redirect on the same origin", [](auto&) { return with_location(302, "/elsewhere"); },
       "managed-agents URL redirects -> none"},
      {"redirect to another host", [](auto&) { return with_location(302, "https://agents.example:8443/v1/x"); },
       "managed-agents URL redirects -> https://agents.example:8443"},
      {"redirect to another scheme", [](auto&) { return with_location(307, "ftp://agents.example/"); },
       "managed-agents URL redirects -> none"},
      {"redirect with a non-ASCII location", [](auto&) { return with_location(301, "https://\xC3\xA9.example/"); },
       "managed-agents URL redirects -> none"},
  };
  for (const auto& c : cases) {
    dovek_testing::HttpServer server;
    // The handler holds `c` and `server` by reference. Both outlive its use, since the blocking
    // listing ends within the same turn of the loop.
    server.on("GET", "/v1/mcp-services", [&](const HttpRequest&) { return c.answer(server.base_url()); });
    auto client = ManagedAgentsClient::with_root_ca(server.base_url(), std::nullopt);
    ASSERT_TRUE(client);
    EXPECT_EQ(outcome(client->list_mcp_services_blocking("t")), c.outcome) << c.name;
  }
}

TEST(ManagedAgentsClientTest, AnErrorBodyWithoutEndIsReadOnlyToItsBound) {
  // The bound counts the bytes as sent, before they are decoded from the charset they name.
  dovek_testing::EndlessBody peer(500, "text/plain; charset=iso-8859-1", std::string(1000, '\xe9'));
  auto client = ManagedAgentsClient::with_root_ca(peer.base_url(), std::nullopt);
  ASSERT_TRUE(client);
  auto r = client->list_mcp_services_blocking("t");
  ASSERT_FALSE(r);
  const auto* api = r.error().get<AgentsError::Api>();
  ASSERT_TRUE(api) << r.error().to_string().substr(0, 200);
  EXPECT_EQ(api->status, 500);
  // One byte 0xE9 on the wire becomes two bytes of UTF-8, so the message is `kErrorBodyLimit`
  // characters long but twice that many bytes.
  std::string expected;
  for (size_t i = 0; i < dovek_http::kErrorBodyLimit; ++i) expected += "\u00e9";
  // Compared inside `EXPECT_TRUE` so that a mismatch prints the size and not two huge strings.
  EXPECT_TRUE(api->message == expected) << api->message.size() << " bytes";
}

// Valid JSON with status 200 is not enough: without `data` the listing fails instead of passing
// for an account with no connectors.
TEST(ManagedAgentsClientTest, ABodyWithoutDataIsAnHttpError) {
  dovek_testing::HttpServer server;
  server.on("GET", "/v1/mcp-services",
            [](const HttpRequest&) { return HttpResponse::text(200, R"({"items":[]})", "application/json"); });
  auto error = listing_http_error(server);
  ASSERT_TRUE(error);
  EXPECT_EQ(error->kind, dovek_http::ErrorKind::Decode);
  EXPECT_NE(error->to_string().find("missing field `data`"), std::string::npos) << error->to_string();
}

TEST(ManagedAgentsClientTest, AnOversizedListingIsRefusedWithoutBeingKept) {
  dovek_testing::HttpServer server;
  server.on("GET", "/v1/mcp-services", [](const HttpRequest&) {
    // Nine chunks of 1 MiB make 9437184 bytes, past the bound of 8388608. The opening text
    // replaces exactly nine blanks, so the first chunk keeps its size, and the blanks after it are
    // legal JSON; the `Body` kind therefore shows that size, not syntax, ended the reading.
    std::vector<dovek_testing::HttpChunk> chunks(9, {std::string(1024 * 1024, ' ')});
    chunks.front().data.replace(0, 9, R"({"data":[)");
    return HttpResponse::streamed(std::move(chunks), "application/json");
  });
  auto error = listing_http_error(server);
  ASSERT_TRUE(error);
  EXPECT_EQ(error->kind, dovek_http::ErrorKind::Body);
  EXPECT_NE(error->message.find("exceeds 8388608 bytes"), std::string::npos) << error->to_string();
}

TEST(ManagedAgentsClientTest, TheAsynchronousListingRunsOnTheBlockingPool) {
  dovek_testing::HttpServer server;
  server.on("GET", "/v1/mcp-services", [](const HttpRequest&) {
    return HttpResponse::text(200, R"({"data":[{"id":"a","display_name":"A","connected":true}]})");
  });
  auto client = ManagedAgentsClient::with_root_ca(server.base_url(), std::nullopt);
  ASSERT_TRUE(client);
  // Declared after the server and the client, the runtime is destroyed before them; `wait()` also
  // holds the test here until the listing is done.
  dovek_async::Runtime rt{1, 1};
  auto r = dovek_async::spawn(rt.executor(), client->list_mcp_services("t", rt.blocking_executor())).wait();
  EXPECT_EQ(outcome(r), "a+,");
}

TEST(ManagedAgentsClientTest, ExtraRootCertificatesMustParse) {
  // A bundle that does not parse fails as an HTTP error before any request.
  for (const char* bad : {"-----BEGIN CERTIFICATE-----\n", "", "not a certificate"}) {
    auto client = ManagedAgentsClient::with_root_ca("https://agents.example", bad);
    ASSERT_FALSE(client) << bad;
    const auto* http = client.error().get<AgentsError::Http>();
    ASSERT_TRUE(http) << bad;
    // `rfind` with position 0 can match only at the start, so this checks the prefix and leaves
    // the parser's own wording open.
    EXPECT_EQ(
        http->error.to_string().rfind("builder error for url (https://agents.example): invalid root certificates: ", 0),
        0u)
        << http->error.to_string();
  }
  dovek_testing::TempDir dir;
  const std::string cert = (dir.path() / "cert.pem").string(), key = (dir.path() / "key.pem").string();
  // `-nodes` leaves the key without a passphrase, so the program does not stop to ask for one.
  // Where it cannot run, only this last part is skipped; the bad bundles above have been checked
  // by then.
  const std::string make = "openssl req -x509 -newkey rsa:2048 -nodes -days 1 -subj /CN=agents -keyout " + key +
                           " -out " + cert + " >/dev/null 2>&1";
  if (std::system(make.c_str()) != 0) GTEST_SKIP() << "the openssl program is needed for a certificate";
  EXPECT_TRUE(ManagedAgentsClient::with_root_ca("https://agents.example", dovek_testing::read_file(cert)));
}

}  // namespace
}  // namespace dovek_agents_client::client
