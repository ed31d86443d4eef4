/*
 * Checks how a turn gets its organization plugins, from asking the plugin service to the text and
 * files the turn is given. The first tests call activate, outcome and reuse_verified directly with
 * hand-made values. The DiscoveryTest cases run whole discoveries on an async runtime against a
 * fake gRPC service. There the state shared between calls is the cache, whose entries are keyed by
 * endpoint, account and organization and go stale when an epoch counter moves. Those tests mostly
 * judge by call counts: one more List means the cache was passed over, one more Resolve means a
 * package was fetched again.
 */
#include "dovek-runtime/plugins/activation.h"

#include <gtest/gtest.h>
#include <sys/stat.h>

#include <atomic>
#include <stop_token>

#include "async/runtime.h"
#include "async/task.h"
#include "dovek-auth/error.h"
#include "dovek-runtime/credentials_testing.h"
#include "dovek-runtime/plugins/plugins.h"
#include "dovek-runtime/plugins/service.h"
#include "formats/protobuf.h"
#include "fs/file.h"
#include "log/log.h"
#include "testing/fake_plugin_service.h"
#include "testing/plugin_packages.h"
#include "testing/temp_home.h"
#include "testing/wait_until.h"
#include "velmora-plugins/revision.h"

namespace dovek_runtime::plugins::activation {
namespace {

using activation_cache::ActivationCache;
using activation_cache::Package;
using activation_cache::Scope;
using dovek_testing::FakePluginService;
using namespace std::chrono_literals;

// The first sentence of every context block checked here; what follows on the same line is spelled
// out in the one test that compares the whole text.
constexpr std::string_view kHeaderStart = "Installed organization plugins are available for this turn.";

// Keeps the nine permission bits and drops the file type, so the result compares directly with
// octal values such as 0755.
unsigned mode_of(const std::filesystem::path& p) {
  struct stat st {};
  ::stat(p.c_str(), &st);
  return st.st_mode & 0777;
}

// The package's revision is taken from the verified content, so it matches the directory name that
// activate gives the package.
Package verified(const dovek_testing::plugin_packages::PackageSpec& spec) {
  auto r = dovek_testing::plugin_packages::revision(spec);
  EXPECT_TRUE(r);
  return Package{.plugin_id = spec.plugin_id, .revision = r->id, .verified = r};
}

TEST(ActivateTest, NothingForAnEmptySet) {
  // Two layers are checked: the call succeeds, yet the value inside is empty, so a turn without
  // plugins gets neither a directory nor a context block.
  auto turn = activate({});
  ASSERT_TRUE(turn);
  EXPECT_FALSE(*turn);
}

TEST(ActivateTest, WritesEachPackageAndListsItsSkillsInIdOrder) {
  // The skills are given as b, then a, while the expected text lists a first, so the order comes
  // from the ids and not from the package. The quotes in "First \"one\"" show that a description
  // is written out as it is.
  dovek_testing::plugin_packages::PackageSpec kit{
      .plugin_id = "acme/kit",
      .skills = {{"b", "skills/b", "Second"}, {"a", "skills/a", "First \"one\""}},
      .extra_components = {},
      .files = {{"bin/run", {"#!/bin/sh\n", true}}}};
  dovek_testing::plugin_packages::PackageSpec other{
      .plugin_id = "beta/tool", .skills = {{"x", "x", "Tool"}}, .extra_components = {}, .files = {}};
  auto a = verified(kit);
  auto b = verified(other);
  // Declared outside the inner block so that the path is still known once the turn, which owns the
  // directory, has been destroyed.
  std::filesystem::path dir;
  {
    auto turn = activate({a, b});
    ASSERT_TRUE(turn) << turn.error().to_string();
    ASSERT_TRUE(*turn);
    dir = (*turn)->directory->path();
    EXPECT_TRUE(dir.filename().string().starts_with("velmora-plugin-turn-"));
    // Each package lies under its revision, not its plugin id. An id such as acme/kit holds a
    // slash and would make two directory levels.
    const std::filesystem::path kit_dir = dir / a.revision;
    const std::string first = (kit_dir / "skills/a/SKILL.md").string();
    const std::string second = (kit_dir / "skills/b/SKILL.md").string();
    const std::string third = (dir / b.revision / "x/SKILL.md").string();
    EXPECT_EQ((*turn)->context,
              std::string(kHeaderStart) +
                  " Load each plugin skill with read_file using its exact Plugin skill file path below. Plugin skill "
                  "IDs are not registered with read_skill, which loads bundled and locally installed skills. Read the "
                  "skill file before using it; resolve its references relative to its directory.\n"
                  "Plugin: acme/kit Skill: a\nPlugin skill file: \"" +
                  first +
                  "\"\nFirst \"one\"\n"
                  "Plugin: acme/kit Skill: b\nPlugin skill file: \"" +
                  second +
                  "\"\nSecond\n"
                  "Plugin: beta/tool Skill: x\nPlugin skill file: \"" +
                  third + "\"\nTool\n");
    EXPECT_TRUE(std::filesystem::exists(first));
    // The executable flag given for bin/run decides its mode: 0755 with the flag, 0644 for the
    // skill file, which has none.
    EXPECT_EQ(mode_of(kit_dir / "bin/run"), 0755u);
    EXPECT_EQ(mode_of(first), 0644u);
  }
  // The directory goes with the turn.
  EXPECT_FALSE(std::filesystem::exists(dir));
}

TEST(ActivateTest, APackageThatCannotBeActivatedIsNamedUnavailable) {
  dovek_testing::plugin_packages::PackageSpec remote{
      .plugin_id = "acme/remote",
      .skills = {{"s", "s", "A skill"}},
      .extra_components = {R"({"kind":"remote_mcp","id":"m","url":"https://mcp.example.com"})"},
      .files = {}};
  auto with_remote = verified(remote);
  // A null verified pointer stands for a package whose download or check failed. The quotes in the
  // id make the escaping in the notice visible.
  Package unverified{.plugin_id = "acme/\"odd\"", .revision = "r", .verified = nullptr};
  dovek_log::Capture capture;
  auto turn = activate({with_remote, unverified});
  // Even with no usable package there is a turn, because the notices below have to reach its
  // context.
  ASSERT_TRUE(turn && *turn);
  const std::string& block = (*turn)->context;
  // Cuts the block after its first newline, which leaves out the header and compares just the
  // lines about plugins.
  EXPECT_EQ(block.substr(block.find('\n') + 1),
            "Unavailable plugin: \"acme/remote\". Its package could not be verified or activated; do not assume its "
            "skills are available.\n"
            "Unavailable plugin: \"acme/\\\"odd\\\"\". Its package could not be verified or activated; do not assume "
            "its skills are available.\n");
  // The remote component is refused before any file is written.
  EXPECT_FALSE(std::filesystem::exists((*turn)->directory->path() / with_remote.revision));
  // Each comparison adds 0 or 1. Two packages fail for different reasons, and each is expected to
  // log the same message once.
  size_t warnings = 0;
  for (const auto& e : capture.events()) warnings += e.message == "plugin unavailable for this turn";
  EXPECT_EQ(warnings, 2u);
}

// The plugin id is quoted in its debug form: control characters and characters that would not show
// as themselves are escaped by their code point.
TEST(ActivateTest, AnUnavailablePluginIdIsQuotedInItsDebugForm) {
  struct Case {
    std::string id;
    std::string quoted;
  };
  const Case cases[] = {
      {"acme/a\\b", R"("acme/a\\b")"},
      {"acme/\t\n\r", R"("acme/\t\n\r")"},
      {std::string("acme/\0x", 7), R"("acme/\0x")"},
      {"acme/\x01\x08\x0c\x1b\x7f", R"("acme/\u{1}\u{8}\u{c}\u{1b}\u{7f}")"},
      {"acme/\u00e9\u200b", "\"acme/\u00e9\\u{200b}\""},
  };
  for (const auto& c : cases) {
    auto turn = activate({Package{.plugin_id = c.id, .revision = "r", .verified = nullptr}});
    ASSERT_TRUE(turn && *turn);
    const std::string& block = (*turn)->context;
    EXPECT_EQ(block.substr(block.find('\n') + 1),
              "Unavailable plugin: " + c.quoted +
                  ". Its package could not be verified or activated; do not assume its skills are available.\n")
        << c.quoted;
  }
}

TEST(OutcomeTest, StatusesDecideBetweenKeepingEmptyingAndFailing) {
  // Wraps a gRPC status code as a failed discovery, the form in which outcome receives it.
  auto failed = [](uint32_t code) {
    return Discovery(std::unexpected(Error::plugin(PluginError::request_failed(code))));
  };
  // Statuses that may pass, such as 4 (deadline exceeded) and 14 (unavailable), succeed without a
  // set. That tells the caller to go on with what it has, which differs from an empty set that
  // would replace it.
  for (uint32_t code : {1u, 2u, 4u, 8u, 10u, 13u, 14u}) {
    auto o = outcome(failed(code), true);
    ASSERT_TRUE(o) << code;
    EXPECT_FALSE(*o) << code;
  }
  // These statuses count as an answer, for example 7 (permission denied): the result is a set, and
  // it is empty. Together with the list above and 16 below, the codes 0 to 16 are each covered
  // once.
  for (uint32_t code : {0u, 3u, 5u, 6u, 7u, 9u, 11u, 12u, 15u}) {
    auto o = outcome(failed(code), true);
    ASSERT_TRUE(o && *o) << code;
    EXPECT_TRUE((*o)->empty()) << code;
  }
  // 16 (unauthenticated) fails the turn even when the second argument, the sign-in rule, is false.
  EXPECT_FALSE(outcome(failed(16), false));
  // A connection that cannot be made is treated like status 14: no error and no new set.
  auto connect = outcome(Discovery(std::unexpected(Error::plugin(PluginError::connect("x")))), true);
  ASSERT_TRUE(connect);
  EXPECT_FALSE(*connect);
  // A bad endpoint is an error even under the relaxed rule, unlike a connection that fails.
  EXPECT_FALSE(outcome(Discovery(std::unexpected(Error::plugin(PluginError::invalid_endpoint()))), false));
  // Being signed out depends on the rule: an error when sign-in is required, otherwise an empty
  // set, since no account means no plugins.
  auto signed_out = Discovery(std::unexpected(Error::auth(dovek_auth::error::AuthError::not_logged_in())));
  EXPECT_FALSE(outcome(signed_out, true));
  EXPECT_TRUE(outcome(signed_out, false)->value().empty());
  // The first argument of refresh_failed separates a passing failure from a lasting one. A passing
  // one keeps the earlier set under the relaxed rule and fails under the strict one.
  auto passing = Discovery(std::unexpected(Error::auth(dovek_auth::error::AuthError::refresh_failed(false, "later"))));
  EXPECT_FALSE(outcome(passing, false)->has_value());
  EXPECT_FALSE(outcome(passing, true));
  // A lasting refresh failure, like the account change below, ends the turn even when sign-in is
  // not required.
  auto lasting = Discovery(std::unexpected(Error::auth(dovek_auth::error::AuthError::refresh_failed(true, "revoked"))));
  EXPECT_FALSE(outcome(lasting, false));
  EXPECT_FALSE(
      outcome(Discovery(std::unexpected(Error::auth(dovek_auth::error::AuthError::account_changed()))), false));
}

// Only a plugin listed with the id and revision it had, verified then, keeps its revision.
TEST(ReuseVerifiedTest, KeepsOnlyUnchangedVerifiedRevisions) {
  auto kit = dovek_testing::plugin_packages::revision({});
  ASSERT_TRUE(kit);
  // Each entry meets one case below: a is unchanged and verified, b was never verified, d is now
  // listed with revision 2, and e is no longer listed and so must vanish from the result.
  activation_cache::Installed previous{{{.plugin_id = "acme/a", .revision = "1", .verified = kit},
                                        {.plugin_id = "acme/b", .revision = "1", .verified = nullptr},
                                        {.plugin_id = "acme/d", .revision = "1", .verified = kit},
                                        {.plugin_id = "acme/e", .revision = "1", .verified = kit}}};
  // c and f have no earlier entry and must come back without a verified revision. The map is
  // sorted by id, and the result is expected in that same order.
  const std::map<std::string, std::string> available = {
      {"acme/a", "1"}, {"acme/b", "1"}, {"acme/c", "1"}, {"acme/d", "2"}, {"acme/f", "1"}};
  auto packages = reuse_verified(available, previous);
  std::vector<std::string> seen;
  // Folds id, revision and state into one string, so a single comparison covers content, order and
  // count.
  for (const auto& p : packages) seen.push_back(p.plugin_id + "@" + p.revision + (p.verified ? " kept" : " new"));
  EXPECT_EQ(seen, (std::vector<std::string>{"acme/a@1 kept", "acme/b@1 new", "acme/c@1 new", "acme/d@2 new",
                                            "acme/f@1 new"}));
}

// Holds one runtime, one fake service, one cache and one scripted login per test. The cache refers
// to the epoch counter, which cannot be copied, so the counter is declared before it and is
// destroyed after it.
class DiscoveryTest : public ::testing::Test {
 protected:
  dovek_async::Runtime rt{2, 2};
  FakePluginService service;
  std::atomic<uint64_t> epoch{0};
  // The lifetimes are long beside a test's running time, so a repeated List points to a raised
  // epoch or another key, not to an entry that ran out.
  ActivationCache cache{epoch, 60s, 30s};
  std::shared_ptr<test_support::ScriptedCredentials> credentials =
      std::make_shared<test_support::ScriptedCredentials>("acct");

  // The organization is part of the cache key, so tests pass a new name to get an empty slot.
  // strict becomes the sign-in rule that outcome applies.
  Scope scope(std::optional<std::string> organization = std::nullopt, bool strict = true) {
    return Scope{.endpoint = service.url(), .organization = std::move(organization), .require_sign_in = strict};
  }
  // Runs one discovery on the runtime and blocks the test thread until it ends, which also keeps
  // the borrowed cache in place for as long as the task uses it.
  std::expected<std::shared_ptr<const activation_cache::Installed>, Error> discover(Scope s,
                                                                                    std::string account = "acct") {
    return dovek_async::spawn(rt.executor(), run_activation(std::move(s), std::move(account), credentials, cache,
                                                            rt.blocking_executor()))
        .wait();
  }
  // Makes a package downloadable and then lists it as installed. The revision is copied first
  // because the package is moved into the service. Offering an id again replaces its installed
  // revision, which is how later tests produce a change.
  std::string offer(const dovek_testing::plugin_packages::PackageSpec& spec) {
    auto pkg = dovek_testing::plugin_packages::package(spec);
    std::string revision = pkg.revision;
    service.admit(std::move(pkg));
    service.install(spec.plugin_id, revision);
    return revision;
  }
};

TEST_F(DiscoveryTest, ResolvesDownloadsAndVerifiesThenServesFromTheCache) {
  const std::string revision = offer({});
  auto first = discover(scope());
  ASSERT_TRUE(first) << first.error().to_string();
  ASSERT_EQ((*first)->packages.size(), 1u);
  ASSERT_TRUE((*first)->packages[0].verified);
  EXPECT_EQ((*first)->packages[0].verified->id, revision);
  auto again = discover(scope());
  // Comparing pointers is stronger than comparing content: the second turn gets the very object
  // the first one stored.
  EXPECT_EQ(again->get(), first->get());
  EXPECT_EQ(service.count("List"), 1u);
  // Another organization has a slot of its own.
  ASSERT_TRUE(discover(scope("org")));
  // Same endpoint and account but another organization, so the filled slot does not serve it and
  // the service is asked once more.
  EXPECT_EQ(service.count("List"), 2u);
}

// A turn that gives up abandons its discovery: the call under way ends and the slot keeps what it
// held, so the next turn discovers anew rather than using a set the stop cut short.
TEST_F(DiscoveryTest, AnAbandonedDiscoveryEndsItsCallAndStoresNothing) {
  offer({});
  // Shared with the handler, which may still be answering on the server's thread when the test
  // body ends.
  const auto files = std::make_shared<const std::map<std::string, dovek_testing::FakePluginFile>>(
      dovek_testing::plugin_packages::package({}).files);
  // Atomic because the handler counts on the server's thread while the test thread polls the
  // value.
  const auto reads = std::make_shared<std::atomic<int>>(0);
  // Every chunk comes after a long stall (the server's shutdown ends one early).
  service.server().on("/velmora.plugins.v1.Plugins/ReadResource", [files, reads](const dovek_testing::GrpcCall& call) {
    ++*reads;
    auto req = dovek_formats::protobuf::decode<dovek_plugins_protocol::v1::ReadResourceRequest>(call.message());
    const std::string& contents = files->at(req->path).contents;
    dovek_plugins_protocol::v1::Resource r{.revision = req->revision,
                                           .path = req->path,
                                           .data = contents.substr(req->offset, 1000),
                                           .offset = req->offset,
                                           .total_size = contents.size()};
    auto reply = dovek_testing::GrpcReply::ok(dovek_formats::protobuf::encode(r));
    reply.delay = std::chrono::seconds(12);
    return reply;
  });
  std::stop_source stop;
  auto running = dovek_async::spawn(
      rt.executor(), run_activation(scope(), "acct", credentials, cache, rt.blocking_executor(), stop.get_token()));
  // Waits until a read has reached the server. A stop requested earlier could end the discovery
  // before any call was under way, and the test would then prove nothing about ending one.
  ASSERT_TRUE(dovek_testing::wait_until([&] { return reads->load() > 0; }));
  stop.request_stop();
  auto got = running.wait();
  ASSERT_FALSE(got);
  EXPECT_EQ(got.error().to_string(), "plugin service request failed (The operation was cancelled)");
  // One read in total: after the stop neither the next chunk nor a retry is asked for.
  EXPECT_EQ(reads->load(), 1);
  // Looks straight into the slot under the key this discovery used, where an empty entry shows
  // that the partial result was not stored.
  EXPECT_FALSE(cache.slot({service.url(), "acct", std::nullopt})->entry);
}

TEST_F(DiscoveryTest, TwoTurnsTogetherShareOneDiscovery) {
  offer({});
  // Both tasks are started before either is waited for, so they may overlap on the runtime's
  // threads. However they interleave, both must get the same object at the cost of one List and
  // one Resolve.
  auto a =
      dovek_async::spawn(rt.executor(), run_activation(scope(), "acct", credentials, cache, rt.blocking_executor()));
  auto b =
      dovek_async::spawn(rt.executor(), run_activation(scope(), "acct", credentials, cache, rt.blocking_executor()));
  auto first = a.wait();
  auto second = b.wait();
  ASSERT_TRUE(first && second);
  EXPECT_EQ(first->get(), second->get());
  EXPECT_EQ(service.count("List"), 1u);
  EXPECT_EQ(service.count("Resolve"), 1u);
}

// An uninstall whose answer is lost still raises the epoch: the next turn lists again.
TEST_F(DiscoveryTest, AnyCompletedWriteMakesTheNextTurnListAgain) {
  offer({});
  ASSERT_TRUE(discover(scope()));
  auto client = plugins::connect(std::nullopt, service.url(), "tok");
  ASSERT_TRUE(client);
  service.fail("Uninstall", 14);
  // This counter belongs to the process and other tests raise it too, so the check is relative to
  // the value just read.
  const uint64_t before = INTEGRATIONS_EPOCH.load();
  EXPECT_FALSE(plugins::uninstall(*client, "acme/kit", 1));
  EXPECT_EQ(INTEGRATIONS_EPOCH.load(), before + 1);
  // The fixture's cache watches its own counter, so the global value is copied over to let the
  // cache see the write.
  epoch.store(INTEGRATIONS_EPOCH.load());
  auto after = discover(scope());
  ASSERT_TRUE(after);
  EXPECT_EQ(service.count("List"), 2u);
  // The service had applied the uninstall although its reply was an error, so the new listing is
  // empty. Serving the old set here would offer a plugin that is gone.
  EXPECT_TRUE((*after)->packages.empty());
}

// A plugin that another process of the same state root installs (the chat beside the daemon)
// makes this process's next turn list again, within the cache's lifetime; this process's own
// install is counted once.
TEST_F(DiscoveryTest, AnInstallByAnotherProcessMakesTheNextTurnListAgain) {
  dovek_testing::TempDir root;
  share_integration_changes(root.path());
  // Bound to the process-wide counter instead of the fixture's epoch, and used through
  // installed_plugins, so that a changed mark file can make its entries stale.
  ActivationCache shared{INTEGRATIONS_EPOCH, 60s, 30s};
  auto turn = [&] {
    return dovek_async::spawn(rt.executor(),
                              installed_plugins(scope(), "acct", credentials, shared, rt.blocking_executor()))
        .wait();
  };
  offer({});
  ASSERT_TRUE(turn());
  ASSERT_TRUE(turn());
  EXPECT_EQ(service.count("List"), 1u);
  // The other process's install leaves a mark of its own.
  const auto mark = root.path() / "plugins" / "integrations-changed";
  std::filesystem::create_directories(mark.parent_path());
  // Any content that differs from what this process last saw counts as a change; the value itself
  // is arbitrary.
  dovek_testing::write_file(mark, "0f1e2d3c-4b5a-4968-8776-a5b4c3d2e1f0");
  ASSERT_TRUE(turn());
  EXPECT_EQ(service.count("List"), 2u);
  // The mark is unchanged since the last turn, so it must not count again, or every later turn
  // would list anew.
  ASSERT_TRUE(turn());
  EXPECT_EQ(service.count("List"), 2u);
  // This process's own install changes the mark and raises the counter once.
  auto client = plugins::connect(std::nullopt, service.url(), "tok");
  ASSERT_TRUE(client);
  // Read after the foreign mark has been noticed, so the difference below comes from this
  // process's own write alone.
  const uint64_t before = INTEGRATIONS_EPOCH.load();
  (void)plugins::uninstall(*client, "acme/kit", 1);
  EXPECT_EQ(INTEGRATIONS_EPOCH.load(), before + 1);
  // The write replaced the mark's content, which is what lets other processes sharing the root
  // notice it.
  EXPECT_NE(dovek_testing::read_file(mark), "0f1e2d3c-4b5a-4968-8776-a5b4c3d2e1f0");
  ASSERT_TRUE(turn());
  // The turn meets a new mark but must know it as its own. Counting it again would raise the epoch
  // to before + 2.
  EXPECT_EQ(INTEGRATIONS_EPOCH.load(), before + 1);
  EXPECT_EQ(service.count("List"), 3u);
}

TEST_F(DiscoveryTest, UnchangedRevisionsAreReusedAfterAnEpochChange) {
  offer({});
  ASSERT_TRUE(discover(scope()));
  // Makes the stored entry stale without any change at the service, so the set is listed again but
  // nothing in it needs a new download.
  epoch.fetch_add(1);
  ASSERT_TRUE(discover(scope()));
  EXPECT_EQ(service.count("List"), 2u);
  EXPECT_EQ(service.count("Resolve"), 1u);
}

// After a change only what is new or changed is downloaded; the rest keeps its verified revision.
TEST_F(DiscoveryTest, OnlyNewAndChangedRevisionsAreResolvedAgain) {
  using dovek_testing::plugin_packages::PackageSpec;
  // The description is part of the skill's content, so changing it gives the same plugin id a new
  // revision.
  auto spec = [](std::string id, std::string description) {
    return PackageSpec{.plugin_id = std::move(id),
                       .skills = {{"s", "skills/s", std::move(description)}},
                       .extra_components = {},
                       .files = {}};
  };
  const std::string a = offer(spec("acme/a", "A"));
  const std::string c = offer(spec("acme/c", "C"));
  auto first = discover(scope());
  ASSERT_TRUE(first) << first.error().to_string();
  ASSERT_EQ(service.count("Resolve"), 2u);
  const std::string b = offer(spec("acme/b", "B"));
  const std::string c2 = offer(spec("acme/c", "C, changed"));
  ASSERT_NE(c2, c);
  epoch.fetch_add(1);
  auto second = discover(scope());
  ASSERT_TRUE(second) << second.error().to_string();
  // Two resolves from the first round plus one each for the new acme/b and the changed acme/c make
  // 4; acme/a adds none.
  EXPECT_EQ(service.count("Resolve"), 4u);
  const auto& now = (*second)->packages;
  ASSERT_EQ(now.size(), 3u);
  std::vector<std::string> ids, revisions;
  // Collected in the set's own order: acme/b was offered after acme/c and must still come between
  // a and c.
  for (const auto& p : now) {
    ids.push_back(p.plugin_id);
    revisions.push_back(p.verified ? p.verified->id : "<unverified>");
  }
  EXPECT_EQ(ids, (std::vector<std::string>{"acme/a", "acme/b", "acme/c"}));
  EXPECT_EQ(revisions, (std::vector<std::string>{a, b, c2}));
  // The same pointer in both sets shows that acme/a was carried over and not rebuilt with equal
  // content.
  EXPECT_EQ(now[0].verified, (*first)->packages[0].verified);
}

TEST_F(DiscoveryTest, FailuresKeepTheSetOrFailTheTurn) {
  offer({});
  // Unreachable at first: an empty set for a while.
  service.fail("List", 14);
  auto down = discover(scope());
  ASSERT_TRUE(down);
  EXPECT_TRUE((*down)->packages.empty());
  service.fail("List", 0);
  // The service answers again by now, but the empty set is cached like any other, so a service
  // that is down is not asked on each turn.
  EXPECT_EQ(discover(scope())->get(), down->get());  // kept for the fallback lifetime
  // Refused twice as unauthenticated: one renewal, then the turn fails.
  service.fail("List", 16);
  // Without this the fallback set would still be served and the refusal would never be met.
  epoch.fetch_add(1);
  auto refused = discover(scope());
  ASSERT_FALSE(refused);
  EXPECT_EQ(refused.error().to_string(),
            "plugin service request failed (The request does not have valid authentication credentials)");
  // Each request records the stale token it was given. The last one has a value, which shows that
  // the renewal named the refused token.
  auto asked = credentials->requests();
  ASSERT_GE(asked.size(), 2u);
  EXPECT_TRUE(asked.back());
  // Another account's credential fails whatever the sign-in rule says.
  service.fail("List", 0);
  credentials->push("tok", "other");
  auto changed = discover(scope(std::nullopt, /*strict=*/false));
  ASSERT_FALSE(changed);
  EXPECT_EQ(changed.error().to_string(), "stored login changed accounts; start a new session");
}

TEST_F(DiscoveryTest, APluginThatDoesNotVerifyIsListedWithoutARevision) {
  offer({});
  // Status 5 (not found) on a read breaks the download of one package but not the discovery. The
  // plugin stays in the set with a null verified pointer, from which activate makes its
  // unavailable notice.
  service.fail("ReadResource", 5);
  auto set = discover(scope());
  ASSERT_TRUE(set);
  ASSERT_EQ((*set)->packages.size(), 1u);
  EXPECT_FALSE((*set)->packages[0].verified);
}

TEST_F(DiscoveryTest, NoAccountNeverReachesTheService) {
  // An empty id and ids starting with "local:" have no account at the service, so they give an
  // empty set even though the scope requires sign-in.
  for (std::string account : {"", "local:", "local:abc"}) {
    auto set = dovek_async::spawn(rt.executor(),
                                  installed_plugins(scope(), account, credentials, cache, rt.blocking_executor()))
                   .wait();
    ASSERT_TRUE(set);
    EXPECT_TRUE((*set)->packages.empty());
  }
  // Checks calls of every kind, not just List.
  EXPECT_TRUE(service.methods().empty());
}

// A prewarm fills the key's slot, so the first turn is served without asking the service; one that
// fails only says so in the log, and that turn then asks itself.
TEST_F(DiscoveryTest, APrewarmFillsTheSlotTheFirstTurnUses) {
  offer({});
  // Waiting for the prewarm makes the order certain, so the discovery below finds a filled slot
  // and does not join one still being filled.
  prewarm(scope(), credentials, "acct", cache, rt.executor(), rt.blocking_executor()).wait();
  EXPECT_EQ(service.count("List"), 1u);
  EXPECT_EQ(service.count("Resolve"), 1u);
  auto first = discover(scope());
  ASSERT_TRUE(first && (*first)->packages.size() == 1u);
  EXPECT_EQ(service.count("List"), 1u);

  dovek_log::Capture capture;
  service.fail("List", 16);
  // A different organization is needed here because the slot filled above would answer without
  // asking the service.
  prewarm(scope("org"), credentials, "acct", cache, rt.executor(), rt.blocking_executor()).wait();
  std::vector<std::string> logged;
  for (const auto& e : capture.events())
    if (e.message == "plugin prewarm failed; the first turn retries") logged.push_back(e.fields.at(0).second);
  EXPECT_EQ(logged, std::vector<std::string>{
                        "plugin service request failed (The request does not have valid authentication credentials)"});
  service.fail("List", 0);
  ASSERT_TRUE(discover(scope("org")));
  EXPECT_EQ(service.count("List"), 4u);  // the refused one, its renewal, and the turn's own
  // Without a signed-in account nothing is asked.
  prewarm(scope("other"), credentials, "local:abc", cache, rt.executor(), rt.blocking_executor()).wait();
  EXPECT_EQ(service.count("List"), 4u);
}

}  // namespace
}  // namespace dovek_runtime::plugins::activation
