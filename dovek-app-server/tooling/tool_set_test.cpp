/*
 * Checks what a session's tools and settings come out as: the effort a thread settles on, the
 * account a search runs as, when the desktop tools appear and what a child agent may call. The
 * effort test calls resolve_thread_effort against a fake gateway and reads that gateway's request
 * log to tell which answers needed its model list. The others build a real dispatcher over a
 * temporary root and look at the registry or definitions it ends up with. Only the child test goes
 * on to run a tool, through a gRPC server that records the calls reaching it.
 */
#include "dovek-app-server/tooling/tool_set.h"

#include <gtest/gtest.h>

#include "async/runtime.h"
#include "desktop/services.h"
#include "dovek-app-server/api/identity_testing.h"
#include "dovek-tools/service/search_api/endpoint.h"
#include "dovek-tools/service/search_api/grpc.h"
#include "dovek-tools/service/search_api/web_run.h"
#include "execution-contracts/dispatch.h"
#include "formats/json_value.h"
#include "testing/fake_gateway.h"
#include "testing/grpc_server.h"
#include "testing/temp_home.h"

namespace dovek_app_server::tooling {
namespace {

using E = dovek_config::model_options::ReasoningEffort;

// The effort a saved session's model will use: the aliases and a session without an effort are
// settled without the gateway; otherwise its model list decides, notes dropped.
TEST(ResolveThreadEffortTest, TheModelDecides) {
  dovek_testing::FakeGateway gateway;
  // The two entries differ in how they answer an effort they do not list: m1 has a default to fall
  // back on, m2 has no levels and no default.
  gateway.set_models_body(
      R"({"data":[{"id":"m1","reasoning_levels":["low","medium"],"default_reasoning_effort":"medium"},)"
      R"({"id":"m2","reasoning_levels":[]}]})");
  dovek_config::Config config;
  config.development.api_url = gateway.base_url();
  // In both optional fields nullopt means no effort at all, which is not the same as E::None, an
  // effort that is set.
  struct Row {
    const char* model;
    std::optional<E> asked;
    std::optional<E> gives;
  };
  const Row settled_here[] = {
      {"chat-model-fast", E::High, E::None}, {"chat-model-smart", E::Max, E::Low}, {"m1", std::nullopt, std::nullopt}};
  for (const Row& row : settled_here)
    EXPECT_EQ(resolve_thread_effort(config, row.model, row.asked, "tok"), row.gives) << row.model;
  // Has to stand between the two loops: it shows that the rows above sent nothing, and the rows
  // below do need the model list.
  EXPECT_TRUE(gateway.requests_to("/v1/models").empty());
  // Low is among m1's levels and stays; High is not, so m1's default, Medium, replaces it. m2 has
  // no levels, so High is dropped altogether. A model missing from the list keeps what was asked,
  // here XHigh.
  const Row listed[] = {{"m1", E::Low, E::Low},
                        {"m1", E::High, E::Medium},
                        {"m2", E::High, std::nullopt},
                        {"unlisted", E::XHigh, E::XHigh}};
  for (const Row& row : listed)
    EXPECT_EQ(resolve_thread_effort(config, row.model, row.asked, "tok"), row.gives) << row.model;
}

// A keyless account ("local:" and anything) signs in to no service: its search answers that a
// login is needed. Any other account, "local" without the colon too, searches as itself.
TEST(BuildDispatcherTest, OnlyASignedInAccountSearches) {
  dovek_async::Runtime rt{1, 1};
  dovek_testing::TempDir dir;
  auto paths = dovek_config::paths::Paths::from_root(dir.path()).value();
  auto credentials = std::make_shared<api::identity::test_support::FakeCredentials>();
  // "localhost-user" begins with "local" but not with "local:", so a check that left out the colon
  // would wrongly take it for keyless.
  for (auto [account, signed_in] : {std::pair{"local:me", false}, std::pair{"localhost-user", true}}) {
    SessionAccount who{account, credentials};
    // Made anew for each account, since the build moves it away.
    dovek_runtime::tools::NativeToolServices services;
    services.context.workspace_root = dir.path();
    auto built = build_dispatcher({.paths = paths,
                                   .config = dovek_config::Config{},
                                   .services = std::move(services),
                                   .prompter = nullptr,
                                   .account = who,
                                   .environment = nullptr,
                                   .mcp = SessionMcp::pending(paths, "s1", who),
                                   .routing = {}},
                                  rt.executor());
    // A keyless account is no build error: both dispatchers must come out, and the difference
    // shows only in the search backend.
    ASSERT_TRUE(built) << built.error().to_string();
    const auto& search = built->reloader->current().registry->context().search_backend;
    ASSERT_NE(search, nullptr);
    // A null reason means that the search can be used; otherwise the pointer leads to the text
    // given instead of results.
    if (signed_in) {
      EXPECT_EQ(search->unavailable_reason(), nullptr) << account;
    } else {
      ASSERT_NE(search->unavailable_reason(), nullptr) << account;
      EXPECT_EQ(*search->unavailable_reason(), dovek_tools::search_api::kLoginRequired);
    }
    EXPECT_GT(built->reloader->native_tool_count(), 0u);
  }
}

// The desktop tools follow the computer-use switch: on, a copy of the base registry carries js
// and js_reset with services of their own; off mid-session, they go; on again, fresh services.
// Routing 1 without its flag, and a session with no way to make services, never get them.
TEST(BuildDispatcherTest, DesktopToolsFollowTheComputerUseSwitch) {
  dovek_async::Runtime rt{1, 1};
  dovek_testing::TempDir dir;
  auto paths = dovek_config::paths::Paths::from_root(dir.path()).value();
  // Captured by reference, so every copy of the maker handed to a build adds to this one count.
  int made = 0;
  DesktopMaker maker = [&made, root = dir.path(),
                        pool = std::make_shared<const dovek_async::Executor>(rt.blocking_executor())]() {
    ++made;
    return std::shared_ptr<const DesktopServices>(
        dovek_desktop::DesktopServices::for_runtime(root, /*enabled=*/true, nullptr, pool));
  };
  auto build = [&](Routing routing, DesktopMaker make) {
    dovek_runtime::tools::NativeToolServices services;
    services.context.workspace_root = dir.path();
    auto built = build_dispatcher({.paths = paths,
                                   .config = dovek_config::Config{},
                                   .services = std::move(services),
                                   .prompter = nullptr,
                                   .account = std::nullopt,
                                   .environment = nullptr,
                                   .mcp = SessionMcp::pending(paths, "s1", std::nullopt),
                                   .routing = routing,
                                   .make_desktop = std::move(make)},
                                  rt.executor());
    EXPECT_TRUE(built) << built.error().to_string();
    return built->reloader;
  };
  // True only with both names present. It asks current() each time, so a call after a refresh sees
  // the registry then in use.
  auto has_js = [](const McpReloader& r) {
    const auto& factories = r.current().registry->factories();
    return factories.contains("js") && factories.contains("js_reset");
  };

  // No config.toml has been written yet and the Config is a default one, so this also shows that
  // the switch is on unless turned off.
  auto reloader = build({}, maker);
  EXPECT_TRUE(has_js(*reloader));
  auto first = reloader->current().desktop;
  ASSERT_NE(first, nullptr);
  // The Config given to the build does not change; the new setting reaches the session through
  // this file, once refresh_computer is called.
  dovek_testing::write_file(dir.path() / "config.toml", "[computer]\nenabled = false\n");
  ASSERT_TRUE(reloader->refresh_computer());
  EXPECT_FALSE(has_js(*reloader));
  EXPECT_EQ(reloader->current().desktop, nullptr);
  dovek_testing::write_file(dir.path() / "config.toml", "[computer]\nenabled = true\n");
  ASSERT_TRUE(reloader->refresh_computer());
  EXPECT_TRUE(has_js(*reloader));
  EXPECT_NE(reloader->current().desktop, first);
  // One for the build and one for switching on again; switching off made none. Counted before the
  // builds below, which share the maker.
  EXPECT_EQ(made, 2);

  // The last config.toml written has the switch on, so what is missing in these sessions is due to
  // the routing or to the null maker.
  EXPECT_FALSE(has_js(*build({.kind = 1, .flag = false}, maker)));
  EXPECT_TRUE(has_js(*build({.kind = 1, .flag = true}, maker)));
  EXPECT_FALSE(has_js(*build({}, nullptr)));

  // A computer-use evaluation has exactly the two tools.
  dovek_runtime::tools::NativeToolServices eval;
  eval.context.workspace_root = dir.path();
  eval.computer_eval = true;
  auto built = build_dispatcher({.paths = paths,
                                 .config = dovek_config::Config{},
                                 .services = std::move(eval),
                                 .prompter = nullptr,
                                 .account = std::nullopt,
                                 .environment = nullptr,
                                 .mcp = SessionMcp::pending(paths, "s2", std::nullopt),
                                 .routing = {},
                                 .make_desktop = maker},
                                rt.executor());
  ASSERT_TRUE(built);
  std::vector<std::string> names;
  for (const auto& d : built->reloader->current().registry->definitions()) names.push_back(d.name);
  // Sorted so that the order of the definitions does not matter; comparing the whole list makes
  // one tool too many fail as well.
  std::sort(names.begin(), names.end());
  EXPECT_EQ(names, (std::vector<std::string>{"js", "js_reset"}));
}

// A child agent's tools are the session's native ones: web_run searches the configured service as
// the child's account, a keyless child is told to log in, and no child gets desktop tools.
TEST(ChildDispatcherTest, AChildSearchesAsItsOwnAccount) {
  dovek_async::Runtime rt{1, 1};
  dovek_testing::TempDir dir;
  auto paths = dovek_config::paths::Paths::from_root(dir.path()).value();
  dovek_testing::GrpcServer search;
  // A RunWebResponse whose output is "found".
  search.on(std::string(dovek_tools::search_api::grpc::kRunWebPath), [](const auto&) {
    // The second byte is the length of "found", 5, and 2 + 5 gives the 7 passed as the size. The
    // literal is split because f is a hex digit: unsplit, it would become part of the \x05 escape.
    return dovek_testing::GrpcReply::ok(
        std::string("\x0a\x05"
                    "found",
                    7));
  });
  dovek_config::Config config;
  config.development.search_api_url = search.base_url();
  // Switched on so that the missing js below comes from being a child, not from the setting.
  config.computer.enabled = true;
  auto credentials = std::make_shared<api::identity::test_support::FakeCredentials>();
  credentials->account = "acct";
  struct Row {
    const char* account;
    std::string answer;
  } rows[] = {{"acct", "found"}, {"local:me", std::string(dovek_tools::search_api::kLoginRequired)}};
  for (const Row& row : rows) {
    SCOPED_TRACE(row.account);
    ChildInputs in{.paths = paths,
                   .config = config,
                   .services = {},
                   .prompter = nullptr,
                   .account = SessionAccount{row.account, credentials},
                   .environment = nullptr,
                   .mcp = SessionMcp::pending(paths, "s1", std::nullopt),
                   .asking_label = std::nullopt,
                   .blocking = rt.blocking_executor()};
    in.services.context.workspace_root = dir.path();
    auto dispatch = child_dispatcher(std::move(in));
    ASSERT_TRUE(dispatch) << dispatch.error().to_string();
    std::vector<std::string> names;
    for (const auto& d : (*dispatch)->definitions()) names.push_back(d.name);
    // Both rows must offer web_run: a keyless child is not denied the tool, it gets the login
    // message when it calls it.
    for (const char* wanted : {"web_run", "read_file"})
      EXPECT_NE(std::find(names.begin(), names.end(), wanted), names.end()) << wanted;
    EXPECT_EQ(std::find(names.begin(), names.end(), "js"), names.end());
    // Nothing reads rx, but it stays in scope, so the receiving end lasts until the outcome is in.
    auto [tx, rx] = dovek_execution_contracts::progress::ToolChunkTx::channel();
    auto args = dovek_formats::json::parse(R"({"time":[{"utc_offset":"+01:00"}]})").value();
    // The dispatch is a coroutine: it runs on the runtime's executor while the test's own thread
    // blocks in wait().
    auto outcome =
        dovek_async::spawn(rt.executor(), (*dispatch)->dispatch("c1", "web_run", std::move(args), {}, tx)).wait();
    EXPECT_NE(outcome.text().find(row.answer), std::string::npos) << outcome.text();
  }
  auto calls = search.calls();
  // Two rows ran but one call arrived: the keyless child was answered without reaching the
  // service. This must hold before calls[0] is read.
  ASSERT_EQ(calls.size(), 1u);
  EXPECT_EQ(calls[0].header("authorization"), "Bearer tok");
}

}  // namespace
}  // namespace dovek_app_server::tooling
