/*
 * Runs the plugin service client against a local gRPC server that answers from handlers set by
 * each test. Most tests connect with the token "tok", make calls and then look both at the result
 * and at the requests the server recorded. They cover the checks before connecting, the exact
 * request bytes, the mapping of failures to statuses, the epoch, the catalog's paging rules, the
 * reply size and time limits. The last test replaces the gRPC server with an openssl one to try
 * TLS. One test waits out the real 15-second limit.
 */
#include "dovek-runtime/plugins/service.h"

#include <gtest/gtest.h>

#include <cstdlib>
#include <string>

#include "formats/protobuf.h"
#include "testing/frame_client.h"
#include "testing/grpc_server.h"
#include "testing/temp_home.h"
#include "testing/wait_until.h"

namespace dovek_runtime::plugins {
namespace {

namespace pb = dovek_formats::protobuf;
namespace pv1 = dovek_plugins_protocol::v1;
using dovek_testing::GrpcReply;
using dovek_testing::GrpcServer;

// Has to match the prefix that call() puts between the origin and the method name, or the handlers
// would not be found.
constexpr std::string_view kPath = "/velmora.plugins.v1.Plugins/";

std::string route(std::string_view method) { return std::string(kPath) + std::string(method); }

PluginClient connected(const GrpcServer& server, std::optional<std::string> organization = std::nullopt) {
  auto client = connect(std::move(organization), server.base_url(), "tok");
  EXPECT_TRUE(client) << client.error().to_string();
  return std::move(*client);
}

// Sets just an id and a revision: catalog counts packages and does not look inside them.
pv1::Package package(std::string id) {
  pv1::Package p;
  p.plugin_id = std::move(id);
  p.revision = "r";
  return p;
}

// The first two endpoints fail in endpoint_url; the last two rows have a good endpoint but a
// control byte in the token, a line feed and DEL. Both checks come before the client is built.
TEST(PluginClientTest, ConnectRefusesBeforeAnyTraffic) {
  GrpcServer server;
  const std::string origin = server.base_url();
  struct Case {
    std::string endpoint;
    std::string token;
    std::string error;
  } cases[] = {
      {"http://example.com/", "tok", "invalid plugin endpoint; use HTTPS or loopback HTTP"},
      {"https://example.com/v1", "tok", "invalid plugin endpoint; use HTTPS or loopback HTTP"},
      {origin, "tok\n", "plugin protocol response is invalid: access credential"},
      {origin, "a\x7f", "plugin protocol response is invalid: access credential"},
  };
  for (const auto& c : cases) {
    auto client = connect(std::nullopt, c.endpoint, c.token);
    ASSERT_FALSE(client) << c.endpoint;
    EXPECT_EQ(client.error().to_string(), c.error) << c.endpoint;
  }
  // Tab is the one control byte allowed in the token. This connect does reach the server, yet the
  // list of calls stays empty, because opening the connection sends no gRPC request.
  EXPECT_TRUE(connect(std::nullopt, origin, "a\tb"));
  EXPECT_TRUE(server.calls().empty());
  // Loopback names and addresses are cleartext endpoints.
  EXPECT_TRUE(connect(std::nullopt, "http://localhost:" + std::to_string(server.port()), "tok"));
}

TEST(PluginClientTest, ConnectOpensTheConnectionAtOnce) {
  uint16_t port = 0;
  {
    // The server lives only for this block. Afterwards its port is known but nothing listens on
    // it, so connecting is refused.
    GrpcServer gone;
    port = gone.port();
  }
  auto refused = connect(std::nullopt, "http://127.0.0.1:" + std::to_string(port), "tok");
  ASSERT_FALSE(refused);
  EXPECT_EQ(refused.error().kind(), PluginError::Kind::Connect);
  EXPECT_EQ(refused.error().to_string(), "could not connect to the plugin service");
  EXPECT_TRUE(refused.error().source());
}

TEST(PluginClientTest, EveryCallCarriesTheBearerAndTheOrganization) {
  GrpcServer server;
  server.on(route("List"), [](const auto&) { return GrpcReply::ok(""); });
  server.on(route("Install"),
            [](const auto&) { return GrpcReply::ok(pb::encode(pv1::Installation{.plugin_id = "p"})); });
  // An empty organization is not the same as none: the optional is set, and so the field must
  // appear in the requests.
  auto client = connected(server, "");
  ASSERT_TRUE(list(client));
  auto installed = install(client, "p", "r", 0);
  ASSERT_TRUE(installed);
  EXPECT_EQ(installed->plugin_id, "p");
  auto calls = server.calls();
  // connect adds no call of its own, so calls[0] is the List and calls[1] the Install.
  ASSERT_EQ(calls.size(), 2u);
  for (const auto& c : calls) {
    EXPECT_EQ(c.header("authorization"), "Bearer tok");
    EXPECT_EQ(c.header("accept-encoding"), std::nullopt);  // no compression offered
  }
  // An empty organization is still named; the generation is sent also when 0.
  EXPECT_EQ(calls[0].message(), std::string("\x0A\x00", 2));
  // Key and value by field: 0A 00 is field 1 with length 0, 12 01 p is field 2, 1A 01 r is field 3
  // and 20 00 is field 4 holding the number 0. The length 10 is given because the literal contains
  // zero bytes, at which a plain C string would end.
  EXPECT_EQ(calls[1].message(), std::string("\x0A\x00\x12\x01p\x1A\x01r\x20\x00", 10));
}

TEST(PluginClientTest, FailedCallsKeepOnlyTheirStatus) {
  GrpcServer server;
  // The server's message "no such org" is dropped; the text in the error comes from the number 5
  // alone.
  server.on(route("List"), [](const auto&) { return GrpcReply::status_only(5, "no such org"); });
  // The status is OK here, so call succeeds and the failure comes from decoded: the byte FF never
  // occurs in UTF-8 text.
  server.on(route("Resolve"), [](const auto&) { return GrpcReply::ok("\x0A\x03\x1A\x01\xFF"); });
  server.on(route("Uninstall"), [](const auto&) {
    GrpcReply r;
    // The message itself arrives whole, but without a status the call cannot count as successful;
    // call reports the missing status as Internal.
    r.body = dovek_testing::grpc_frame("");
    return r;  // no trailers: the stream just ends
  });
  auto client = connected(server);
  EXPECT_EQ(list(client).error().to_string(), "plugin service request failed (Some requested entity was not found)");
  EXPECT_EQ(resolve_call(client, "p").error().to_string(), "plugin service request failed (Internal error)");
  EXPECT_EQ(uninstall(client, "p", 1).error().to_string(), "plugin service request failed (Internal error)");
}

// A status number outside gRPC's codes is the client's Unknown: discovery then keeps the previous
// plugin set instead of taking it for a permanent refusal.
TEST(PluginClientTest, AStatusOutsideTheCodesIsUnknown) {
  // 16 is the highest code gRPC defines and passes through; 17 is the first one past it and
  // becomes 2, Unknown.
  const struct Case {
    uint32_t sent;
    uint32_t code;
  } cases[] = {{16, 16}, {17, 2}, {99, 2}};
  for (const Case& c : cases) {
    GrpcServer server;
    server.on(route("List"), [&](const auto&) { return GrpcReply::status_only(c.sent); });
    auto listed = list(connected(server));
    ASSERT_FALSE(listed) << c.sent;
    EXPECT_EQ(listed.error().code(), c.code) << c.sent;
  }
}

// Every completed write raises the epoch once, whatever its outcome; reads leave it alone.
TEST(PluginClientTest, WritesRaiseTheEpochWhateverTheirOutcome) {
  GrpcServer server;
  server.on(route("Install"), [](const auto&) { return GrpcReply::status_only(10); });
  server.on(route("Uninstall"), [](const auto&) { return GrpcReply::ok(""); });
  server.on(route("List"), [](const auto&) { return GrpcReply::ok(""); });
  auto client = connected(server);
  // The epoch is one counter for the whole process and other tests raise it too, so only the
  // difference from this value is checked.
  const uint64_t before = INTEGRATIONS_EPOCH.load();
  EXPECT_FALSE(install(client, "p", "r", 3));
  EXPECT_EQ(INTEGRATIONS_EPOCH.load(), before + 1);
  EXPECT_TRUE(uninstall(client, "p", 3));
  EXPECT_EQ(INTEGRATIONS_EPOCH.load(), before + 2);
  EXPECT_TRUE(list(client));
  EXPECT_FALSE(resolve_call(client, "p"));  // unrouted: Unimplemented
  EXPECT_EQ(INTEGRATIONS_EPOCH.load(), before + 2);
}

TEST(PluginClientTest, CatalogAdoptsTheServicesOrganizationAndChecksEveryPage) {
  struct Case {
    const char* name;
    std::optional<std::string> organization;
    std::vector<pv1::CatalogResponse> pages;
    std::optional<std::string> error;  // none: the catalog is read
  };
  // Packages are named p0, p1 and so on afresh for each page, so ids repeat across pages; catalog
  // does not compare them.
  auto page = [](std::string org, size_t n, std::optional<uint32_t> next) {
    pv1::CatalogResponse r;
    r.organization_id = std::move(org);
    for (size_t i = 0; i < n; ++i) r.packages.push_back(package("p" + std::to_string(i)));
    r.next_offset = next;
    return r;
  };
  std::vector<pv1::CatalogResponse> full;
  // 128 pages of 32 make 4096 packages, exactly the limit. The pages name the offsets 32, 64 and
  // so on up to 4064, and the last names none.
  for (uint32_t i = 0; i < 128; ++i)
    full.push_back(page("o", 32, i + 1 < 128 ? std::optional<uint32_t>(32 * (i + 1)) : std::nullopt));
  // The full catalog's last page now names offset 4096, which is above its own 4064 and so passes
  // the paging check. The package on page 129 then makes 4097, and the size check refuses it.
  std::vector<pv1::CatalogResponse> over = full;
  over.back().next_offset = 4096;
  over.push_back(page("o", 1, std::nullopt));
  const std::string p = "plugin protocol response is invalid: ";
  // In "two pages" the first page holds 2 packages but names offset 5: an offset has to rise, not
  // to match the count. "U+0085" and "U+00A0" lie on either side of the end of the control range,
  // and "same offset" names 0 after the page asked for at 0.
  std::vector<Case> cases = {
      {"two pages", std::nullopt, {page("o", 2, 5), page("o", 1, std::nullopt)}, std::nullopt},
      {"128 full pages", std::nullopt, full, std::nullopt},
      {"one more page", std::nullopt, over, p + "catalog size"},
      {"page of 33", std::nullopt, {page("o", 33, std::nullopt)}, p + "catalog size"},
      {"another organization", "mine", {page("o", 1, std::nullopt)}, p + "catalog organization"},
      {"organization changes", std::nullopt, {page("o", 1, 1), page("x", 1, std::nullopt)}, p + "catalog organization"},
      {"256 bytes", std::nullopt, {page(std::string(256, 'o'), 0, std::nullopt)}, std::nullopt},
      {"257 bytes", std::nullopt, {page(std::string(257, 'o'), 0, std::nullopt)}, p + "catalog organization"},
      {"empty", std::nullopt, {page("", 0, std::nullopt)}, p + "catalog organization"},
      {"U+0085", std::nullopt, {page("o\xC2\x85", 0, std::nullopt)}, p + "catalog organization"},
      {"U+007F", std::nullopt, {page("o\x7F", 0, std::nullopt)}, p + "catalog organization"},
      {"U+00A0", std::nullopt, {page("o\xC2\xA0", 0, std::nullopt)}, std::nullopt},
      {"same offset", std::nullopt, {page("o", 0, 0)}, p + "catalog pagination"},
      {"empty last page", std::nullopt, {page("o", 1, 3), page("o", 0, std::nullopt)}, std::nullopt},
  };
  for (const auto& c : cases) {
    GrpcServer server;
    size_t served = 0;
    // Pages are served in order, whatever offset was asked for; the offset sent is checked
    // separately below.
    server.on(route("Catalog"), [&](const auto&) { return GrpcReply::ok(pb::encode(c.pages[served++])); });
    auto client = connected(server, c.organization);
    auto got = catalog(client);
    if (c.error) {
      ASSERT_FALSE(got) << c.name;
      EXPECT_EQ(got.error().to_string(), *c.error) << c.name;
      continue;
    }
    ASSERT_TRUE(got) << c.name << ": " << got.error().to_string();
    EXPECT_EQ(got->organization_id, c.pages[0].organization_id) << c.name;
    // Every package of every page must be there, including those whose ids repeat.
    size_t total = 0;
    for (const auto& pg : c.pages) total += pg.packages.size();
    EXPECT_EQ(got->packages.size(), total) << c.name;
    auto calls = server.calls();
    // The first page is asked for without an organization; later ones name the adopted one.
    auto first = pb::decode<pv1::CatalogRequest>(calls[0].message());
    // The one case that starts with an organization of its own ends in an error above, so each
    // case that gets here started without one.
    EXPECT_FALSE(first->organization_id) << c.name;
    if (calls.size() > 1) {
      auto second = pb::decode<pv1::CatalogRequest>(calls[1].message());
      EXPECT_EQ(second->organization_id, c.pages[0].organization_id) << c.name;
      EXPECT_EQ(second->offset, *c.pages[0].next_offset) << c.name;
    }
  }
}

// A service that keeps naming a further offset is stopped once the catalog has as many pages as
// its largest size can fill, one package each.
TEST(PluginClientTest, CatalogPagingEndsAtItsPageLimit) {
  // The offset serves as the page's index, starting at 0. With 4096 pages the last request asks
  // for offset 4095 and gets no next one.
  struct Case {
    size_t pages;  // the service's last page leaves next_offset unset
    std::optional<std::string> error;
  };
  const Case cases[] = {
      {kMaxCatalogPages, std::nullopt},
      {kMaxCatalogPages + 1, "plugin protocol response is invalid: catalog pagination"},
  };
  for (const auto& c : cases) {
    GrpcServer server;
    server.on(route("Catalog"), [&](const auto& call) {
      auto request = pb::decode<pv1::CatalogRequest>(call.message());
      pv1::CatalogResponse r;
      r.organization_id = "o";
      // Empty pages, with one package on the first to show nothing of the catalog is returned.
      if (request->offset == 0) r.packages.push_back(package("p"));
      // Rises by one each time, so the rule on rising offsets is met and the packages stay far
      // below their limit; the page count is all that can end the loop.
      if (request->offset + 1 < c.pages) r.next_offset = request->offset + 1;
      return GrpcReply::ok(pb::encode(r));
    });
    auto client = connected(server);
    auto got = catalog(client);
    // In the second case the service has 4097 pages, but the error comes on page 4096, so the
    // request for the last one is never sent.
    EXPECT_EQ(server.calls().size(), std::min(c.pages, kMaxCatalogPages)) << c.pages;
    if (c.error) {
      ASSERT_FALSE(got) << c.pages;
      EXPECT_EQ(got.error().to_string(), *c.error);
    } else {
      ASSERT_TRUE(got) << got.error().to_string();
      EXPECT_EQ(got->packages.size(), 1u);
    }
  }
}

// Replies up to 24 MiB are accepted: a Resolve reply may carry a 16 MiB provenance.
TEST(PluginClientTest, RepliesUpTo24MiB) {
  GrpcServer server;
  // The handler captures this by reference, so each later assignment sets the size of the next
  // reply.
  size_t data = 0;
  server.on(route("ReadResource"), [&](const auto&) {
    pv1::Resource r;
    r.data.assign(data, 'x');
    return GrpcReply::ok(pb::encode(r));
  });
  auto client = connected(server);
  // A length of about 25 million takes four bytes as a varint, since three reach only 2,097,151.
  // With the one-byte key the encoded message is exactly kMaxReplyBytes long.
  data = kMaxReplyBytes - 5;  // key and a 4-byte length
  auto fits = read_resource(client, "o", "p", "r", "a", 0);
  ASSERT_TRUE(fits) << fits.error().to_string();
  EXPECT_EQ(fits->data.size(), data);
  // One byte over the limit. The client's own max_reply refuses it, although the server sent an OK
  // status.
  data += 1;
  EXPECT_EQ(read_resource(client, "o", "p", "r", "a", 0).error().to_string(),
            "plugin service request failed (Operation was attempted past the valid range)");
}

TEST(PluginClientTest, AServiceThatStallsIsCancelledAfter15Seconds) {
  GrpcServer server;
  server.on(route("List"), [](const auto&) {
    auto r = GrpcReply::ok("");
    // Twice the client's limit, so the reply cannot arrive before the call is given up.
    r.delay = std::chrono::seconds(30);
    return r;
  });
  auto client = connected(server);
  auto started = std::chrono::steady_clock::now();
  EXPECT_EQ(list(client).error().to_string(), "plugin service request failed (The operation was cancelled)");
  auto took = std::chrono::steady_clock::now() - started;
  // The lower bound shows that the time limit ended the call and not some earlier failure; the
  // upper one shows that the client did not wait for the server's answer at 30 seconds.
  EXPECT_GE(took, std::chrono::seconds(14));
  EXPECT_LT(took, std::chrono::seconds(25));
}

// The TLS road: the server's certificate is checked against the trusted roots (here a test CA in
// place of the built-in bundle); a certificate nobody vouches for fails the connection.
TEST(PluginClientTest, HttpsTrustsOnlyItsRoots) {
  dovek_testing::TempDir dir;
  const auto cert = dir.path() / "cert.pem";
  const auto key = dir.path() / "key.pem";
  const std::string make =
      "openssl req -x509 -newkey rsa:2048 -nodes -days 1 -subj /CN=localhost -addext "
      "subjectAltName=IP:127.0.0.1,DNS:localhost -keyout " +
      key.string() + " -out " + cert.string() + " >/dev/null 2>&1";
  ASSERT_EQ(std::system(make.c_str()), 0);
  uint16_t port = 0;
  {
    // Opened only to learn a free port number; it is closed again before openssl takes the port.
    GrpcServer probe;
    port = probe.port();
  }
  // This server speaks TLS but no gRPC, which is enough here: connect opens the connection and
  // makes no call.
  auto tls = dovek_testing::FrameClient::spawn({"/usr/bin/openssl", "s_server", "-quiet", "-accept",
                                                std::to_string(port), "-cert", cert.string(), "-key", key.string()},
                                               {"PATH=/usr/bin:/bin"}, dir.path() / "s_server.err");
  const std::string endpoint = "https://127.0.0.1:" + std::to_string(port);
  std::expected<PluginClient, PluginError> trusted = std::unexpected(PluginError::connect());
  // The new process needs a moment before it listens, and until then connecting fails. The attempt
  // is repeated every 50 ms for up to 10 seconds, and the last error is shown if none succeeds.
  ASSERT_TRUE(dovek_testing::wait_until(
      [&] {
        trusted = connect(std::nullopt, endpoint, "tok", ChannelOptions{.test_ca_file = cert.string()});
        return trusted.has_value();
      },
      std::chrono::seconds(10), std::chrono::milliseconds(50)))
      << trusted.error().to_string() << ": " << trusted.error().source().value_or("");
  // The server has just accepted a connection, so the missing test CA is the only difference
  // between this attempt and the one before.
  auto untrusted = connect(std::nullopt, endpoint, "tok");
  ASSERT_FALSE(untrusted);
  EXPECT_EQ(untrusted.error().to_string(), "could not connect to the plugin service");
}

}  // namespace
}  // namespace dovek_runtime::plugins
