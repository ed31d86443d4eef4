/*
 * Checks the first screen from stored records to visible text. Tests with the fixture write
 * sessions into a temporary store, read them back through replay or resumed_settings, and compare
 * the resulting lines or banner rows. The tests of open_may_repair and of a new external session's
 * banner build their input in memory and need no store. Where two sources could supply a value,
 * each gets a different text, so the result shows which one was used.
 */
#include "dovek-chat/program/first_screen.h"

#include <gtest/gtest.h>

#include <fstream>

#include "dovek-chat/app/hosting/null_output_testing.h"
#include "dovek-chat/app/main_loop/session_loop.h"
#include "dovek-chat/program/interactive_testing.h"
#include "dovek-chat/program/session_settings.h"
#include "dovek-protocol/v1/dovek.pb.h"
#include "testing/temp_home.h"

namespace dovek_chat::program::first_screen {
namespace {

namespace format = dovek_session_store::format;
namespace sl = dovek_chat::app::main_loop::session_loop;
using app::hosting::testing_host::text_of;

// The fork tests save kFork with kOrigin as its origin; other tests use the two simply as distinct
// session ids.
constexpr std::string_view kOrigin = "11111111-2222-4333-8444-555555555555";
constexpr std::string_view kFork = "66666666-7777-4888-9999-aaaaaaaaaaaa";

struct FirstScreenTest : dovek_testing::TempHomeTest {
  // Points at the state folder of the temporary home, so the sessions saved here are the only ones
  // the store can find.
  dovek_config::paths::Paths paths = *dovek_config::paths::Paths::from_root(state_root());
  // Empty on purpose: variables of the machine that runs the tests cannot change the replay.
  dovek_env::Environment env = dovek_env::Environment::from_entries({});

  // A saved session with `provider` and `model` whose records are `items`.
  void save_session(std::string_view id, std::string provider, std::string model,
                    std::vector<format::SessionItem> items) {
    format::SessionMeta meta;
    meta.id = std::string(id);
    meta.model_provider = std::move(provider);
    meta.model = std::move(model);
    meta.cli_version = "0.1.116";
    meta.cwd = "/work";
    // The meta record goes in front of the given items, as the first record of the file. With no
    // items, the session consists of this record alone.
    items.insert(items.begin(), format::SessionItem::make<format::ItemKind::Meta>(meta));
    testing_chat::save_records(state_root(), std::string(id), std::move(items));
  }
  // Saves a session with a single prompt. The prompt matters beyond the transcript, because the
  // session's title is taken from it.
  void save(std::string_view id, std::optional<std::string> forked_from, std::string question) {
    format::SessionMeta meta;
    meta.id = std::string(id);
    meta.forked_from = std::move(forked_from);
    meta.model_provider = "velmora";
    meta.model = "fake-model";
    meta.cli_version = "0.1.116";
    meta.cwd = "/work";
    format::UserItem user;
    user.text = std::move(question);
    testing_chat::save_records(state_root(), std::string(id),
                               {format::SessionItem::make<format::ItemKind::Meta>(meta),
                                format::SessionItem::make<format::ItemKind::User>(user)});
  }
  // Leaves out lines that are empty or hold only spaces, so that back() is the last line with text
  // and size() counts visible lines only.
  std::vector<std::string> shown(const std::optional<sl::Replay>& replay) {
    std::vector<std::string> out;
    for (const auto& l : sl::replay_transcript(replay).lines)
      if (auto t = text_of(l); t.find_first_not_of(' ') != std::string::npos) out.push_back(t);
    return out;
  }
  // A failed replay is recorded as a test failure and then returned as none, so the caller can go
  // on without dereferencing an error.
  std::optional<sl::Replay> replay_of(const dovek_chat::session::OpenedSession& session) {
    auto r = replay(paths, session, env);
    EXPECT_TRUE(r) << (r ? "" : r.error().display());
    return r ? std::move(*r) : std::nullopt;
  }
};

TEST_F(FirstScreenTest, AForkEndsWithTheLineNamingWhereItCameFrom) {
  save(kOrigin, std::nullopt, "Plan the parser rewrite");
  save(kFork, std::string(kOrigin), "Now the lexer");
  // Only the id is set, so the session has no history from a server and the replay comes from the
  // store.
  auto lines = shown(replay_of({.session_id = std::string(kFork)}));
  ASSERT_FALSE(lines.empty());
  // The origin's only prompt, "Plan the parser rewrite", comes back as its title; the id follows
  // it, since titles need not be unique.
  EXPECT_EQ(lines.back(), "Forked from Plan the parser rewrite \u00b7 session " + std::string(kOrigin));
  // A session that is no fork has no such line.
  EXPECT_EQ(shown(replay_of({.session_id = std::string(kOrigin)})).back().find("Forked from"), std::string::npos);
}

TEST_F(FirstScreenTest, AnOriginThatIsGoneOrUntitledIsNamedPlainly) {
  // Only the fork is saved, so the lookup of its origin finds nothing. The line still appears,
  // with the plain name and the id.
  save(kFork, std::string(kOrigin), "Now the lexer");
  const std::string gone = "Forked from " + std::string(kUnnamedOrigin) + " \u00b7 session " + std::string(kOrigin);
  EXPECT_EQ(shown(replay_of({.session_id = std::string(kFork)})).back(), gone);
  // The title comes from the origin's first prompt; one of only blanks gives none.
  save(kOrigin, std::nullopt, "   ");
  // The origin now exists but its prompt is three spaces, so the line must be the same as when it
  // was gone.
  EXPECT_EQ(shown(replay_of({.session_id = std::string(kFork)})).back(), gone);
}

TEST_F(FirstScreenTest, TheServersHistoryIsReplayedInPlaceOfTheSavedRecords) {
  // Saved under the same id as the session opened below, so that a wrong choice of source would
  // show this text.
  save(kOrigin, std::nullopt, "saved locally");
  std::vector<dovek_protocol::v1::HistoryItem> history(1);
  history[0].turn_id = "t1";
  history[0].set_user_message().text = "kept by the server";
  dovek_chat::session::OpenedSession opened{
      .session_id = std::string(kOrigin),
      .thread_id = "th",
      .cwd = "/work",
      .settings = nullptr,
      .ids = {},
      .history = std::make_shared<const std::vector<dovek_protocol::v1::HistoryItem>>(std::move(history))};
  auto r = replay_of(opened);
  ASSERT_TRUE(r);
  EXPECT_TRUE(std::holds_alternative<sl::ServerHistory>(r->source));
  auto lines = shown(r);
  // Exactly one line: the saved record must not be added to the server's.
  ASSERT_EQ(lines.size(), 1u);
  EXPECT_NE(lines[0].find("kept by the server"), std::string::npos);
  // Without a history from the server, the store's records are shown.
  opened.history = nullptr;
  // The same session with the pointer cleared: the choice depends on nothing else in it.
  auto saved = shown(replay_of(opened));
  ASSERT_EQ(saved.size(), 1u);
  EXPECT_NE(saved[0].find("saved locally"), std::string::npos);
}

// The records whose results an open may write: only these make the first screen wait for it.
TEST(FirstScreenRepair, OnlyRootMessageCallsLeftWithoutAResultWaitForTheOpen) {
  using Kind = format::ItemKind;
  auto user = [](std::string text) {
    format::UserItem u;
    u.text = std::move(text);
    return format::SessionItem::make<Kind::User>(u);
  };
  // `arguments` must be valid JSON, as the parse result is dereferenced without a test. The call
  // stays unanswered unless a result with the same id follows it in the list.
  auto call = [](std::string id, std::string name, std::string arguments) {
    format::AssistantItem a;
    a.tool_calls.push_back(format::PersistedToolCall{
        .call_id = std::move(id), .name = std::move(name), .arguments = *dovek_formats::json::parse(arguments)});
    return format::SessionItem::make<Kind::Assistant>(a);
  };
  // Answers the call with the same id; the content plays no part in what is tested.
  auto result = [](std::string id) {
    format::ToolResultItem r;
    r.call_id = std::move(id);
    r.content = "done";
    return format::SessionItem::make<Kind::ToolResult>(r);
  };
  // Begins a turn that was started by another root agent's message and not by the user; the calls
  // after it belong to it until the next user item.
  auto root_turn = [](std::string delivery) {
    return format::SessionItem::make<Kind::RootMessageTurn>(dovek_session_store::root_agents::mailbox::RootMessageTurn{
        .delivery_id = std::move(delivery), .body = "review this"});
  };
  const std::string send = R"({"target":"b","message":"review this"})";
  // The same send wrapped in tool_call: the real tool's name is inside the arguments, so looking
  // only at the name of the call would miss it.
  const std::string deferred = R"({"name":"message_root_agent","arguments":{"target":"b","message":"review this"}})";
  const std::string shell = R"({"command":"ls"})";
  // The cases come in pairs that differ in one record, such as c1 with and without its result. In
  // the last one c2 is unanswered but comes after a user item, so it belongs to the user's turn
  // and not to d1; the expected answer is false even though a root-message turn and an open call
  // are both present.
  const struct {
    const char* name;
    std::vector<format::SessionItem> items;
    bool waits;
  } cases[] = {
      {"no calls", {user("hi")}, false},
      {"a send without its result", {user("ask b"), call("c1", "message_root_agent", send)}, true},
      {"a send through tool_call without its result", {user("ask b"), call("c1", "tool_call", deferred)}, true},
      {"a send with its result", {user("ask b"), call("c1", "message_root_agent", send), result("c1")}, false},
      {"another tool without its result", {user("list"), call("c1", "shell", shell)}, false},
      {"a root-message turn's call without its result", {root_turn("d1"), call("c1", "shell", shell)}, true},
      {"a root-message turn answered in full", {root_turn("d1"), call("c1", "shell", shell), result("c1")}, false},
      {"a call of the user's turn after a root-message turn",
       {root_turn("d1"), call("c1", "shell", shell), result("c1"), user("list"), call("c2", "shell", shell)},
       false},
  };
  for (const auto& c : cases) EXPECT_EQ(open_may_repair(c.items), c.waits) << c.name;
}

TEST(FirstScreenBanner, ANewExternalSessionShowsItsAgentAndPolicyBeforePlanModeAndItsNativeDefaultModel) {
  namespace cd = dovek_chat::program::session_settings;
  using Row = dovek_tui::startup_banner::StartupBannerRow;
  // The rows differ by agent in both name and policy text, so a policy shown for the wrong agent
  // would be noticed.
  const struct {
    format::ExternalAgent agent;
    const char* model;
    Row agent_row;
    Row policy_row;
  } cases[] = {
      {format::ExternalAgent::Codex,
       "codex/native default",
       {"Agent", "codex \u00b7 native login and tools", 1},
       {"Policy", "Codex workspace-write sandbox; asks before escalation", 1}},
      {format::ExternalAgent::Claude,
       "claude/native default",
       {"Agent", "claude \u00b7 native login and tools", 1},
       {"Policy", "Claude native permissions; foreground tools only", 1}},
  };
  for (const auto& c : cases) {
    // The model and effort are set to values that from_settings has to replace; "velmora-x" or
    // "high" in the banner would mean the configuration's choice was kept. Plan mode and the
    // remote label must come through unchanged.
    BannerFacts facts{.version = "1.2.3", .model = "velmora-x", .effort = "high", .plan_mode = true, .remote = "off"};
    from_settings(facts, cd::external_session_settings(c.agent, cd::kNativeDefaultModel));
    const auto b = banner(facts);
    ASSERT_TRUE(b.model);
    EXPECT_EQ(b.model->first, c.model);
    // No effort was chosen for the session, so the label says that the choice is left to the
    // server.
    EXPECT_EQ(b.model->second, "server default");
    // Compares the whole list, so the order of the rows and the lack of any further row are
    // checked too.
    EXPECT_EQ(b.rows,
              (std::vector<Row>{c.agent_row, c.policy_row, {"Plan mode", "on", 1}, {"Remote control", "off", 1}}));
  }
  // A session of our own engine has neither row.
  const auto own =
      banner({.version = "1.2.3", .model = "velmora-x", .effort = "high", .plan_mode = false, .remote = "off"});
  // With no agent and plan mode off, the remote-control row is the only one left.
  EXPECT_EQ(own.rows, (std::vector<Row>{{"Remote control", "off", 1}}));
}

// A resumed session's banner shows the session's own settings, not the configuration's.
TEST_F(FirstScreenTest, AResumedSessionsBannerShowsItsSavedSettings) {
  using Row = dovek_tui::startup_banner::StartupBannerRow;
  using Record = format::Record;
  auto external = [](Record::Event e) { return format::SessionItem::make<format::ItemKind::External>(Record(e)); };
  // The saved provider is just "external"; the agent is known only from the Opened record, which
  // has to come first. That is how "external" and "gpt-x" lead to the model line "claude/gpt-x".
  save_session(kOrigin, "external", "gpt-x",
               {external(Record::Opened{.backend = format::ExternalAgent::Claude, .native_id = "N"}),
                external(Record::User{.text = "hi"})});
  // Saved without any item, so this also covers a resume where there is no first record to look
  // at.
  save_session(kFork, "velmora", "saved-model", {});
  const std::string broken = "77777777-8888-4999-aaaa-bbbbbbbbbbbb";
  // Also saved as external, but its first record is the user's text, so nothing names the agent.
  save_session(broken, "external", "gpt-x", {external(Record::User{.text = "hi"})});
  dovek_config::Config config;
  // Differs from each saved model, so a fallback to the configuration would show in the banner.
  config.default_model = "configured-model";

  const struct {
    std::string_view id;
    const char* model;
    std::vector<Row> rows;
  } cases[] = {
      {kOrigin,
       "claude/gpt-x",
       {{"Agent", "claude \u00b7 native login and tools", 1},
        {"Policy", "Claude native permissions; foreground tools only", 1},
        {"Remote control", "off", 1}}},
      {kFork, "saved-model", {{"Remote control", "off", 1}}},
  };
  for (const auto& c : cases) {
    auto settings = resumed_settings(config, paths, c.id, /*unattended=*/false);
    // Both layers are tested: the call must succeed and the store must know the session.
    ASSERT_TRUE(settings && *settings) << c.id;
    BannerFacts facts{.version = "1.2.3", .model = "configured-model", .effort = "high", .remote = "off"};
    from_settings(facts, **settings);
    const auto b = banner(facts);
    ASSERT_TRUE(b.model);
    EXPECT_EQ(b.model->first, c.model);
    EXPECT_EQ(b.rows, c.rows) << c.id;
  }
  // A session the store never saw keeps the configuration's banner; an external one without its
  // agent's record cannot be resumed.
  auto unknown = resumed_settings(config, paths, "99999999-8888-4999-aaaa-bbbbbbbbbbbb", false);
  // An unknown session is a success with nothing in it, which tells the caller to keep the facts
  // it already has.
  ASSERT_TRUE(unknown);
  EXPECT_FALSE(*unknown);
  auto missing = resumed_settings(config, paths, broken, false);
  ASSERT_FALSE(missing);
  // The failure comes from working out the settings and not from loading the file, and its text
  // reaches the caller unchanged.
  EXPECT_EQ(missing.error().display(), "Missing native session identity");
}

}  // namespace
}  // namespace dovek_chat::program::first_screen
