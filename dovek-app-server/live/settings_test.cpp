/*
 * Follows settings changes from the parsed request through `change_settings` to the session's
 * published record, its conversation and the overlay on disk. The first test only parses, and the
 * second publishes records straight on a session from the test thread. The fixture's tests send
 * whole requests through `change`, which fills in the thread id and waits for the answer. They
 * build sessions with `unsaved` or `fresh`; only `fresh` restores the permissions itself.
 */
#include "dovek-app-server/live/settings.h"

#include <gtest/gtest.h>

#include <chrono>

#include "async/runtime.h"
#include "async/task.h"
#include "config/config.h"
#include "config/paths.h"
#include "dovek-app-server/api/identity_testing.h"
#include "dovek-app-server/client_testing.h"
#include "dovek-app-server/live/loop_hold_testing.h"
#include "dovek-app-server/live/session.h"
#include "dovek-app-server/live/turn_sink.h"
#include "dovek-app-server/live/turn_task.h"
#include "dovek-app-server/threads_testing.h"
#include "dovek-core/session/chat_session.h"
#include "dovek-runtime/session.h"
#include "formats/json_value.h"
#include "fs/entry.h"
#include "session-store/overlay.h"
#include "testing/fake_gateway.h"
#include "testing/temp_home.h"
#include "testing/wait_until.h"

namespace dovek_app_server::live::settings {
namespace {

namespace v1 = dovek_protocol::v1;

// Each refused row sets a single field, so its message can only come from that field's check.
TEST(SettingsChangeTest, ParsedFromTheWire) {
  struct Row {
    const char* name;
    v1::ThreadSettingsUpdateRequest request;
    const char* refusal;
  };
  // Starts from a default request each time, so a row carries nothing but what its lambda sets.
  auto with = [](auto fill) {
    v1::ThreadSettingsUpdateRequest r;
    fill(r);
    return r;
  };
  // The model limit is counted in bytes and is inclusive: 256 passes and 257 does not. A model of
  // blanks alone is refused even though accepted models are not trimmed.
  const Row rows[] = {
      {"256-byte model", with([](auto& r) { r.model = std::string(256, 'm'); }), nullptr},
      {"257-byte model", with([](auto& r) { r.model = std::string(257, 'm'); }), "invalid model"},
      {"blank model", with([](auto& r) { r.model = " \t "; }), "invalid model"},
      {"effort 0", with([](auto& r) { r.effort = v1::EffortSetting{.effort = v1::Effort{0}}; }),
       "unknown reasoning effort"},
      {"speed 4", with([](auto& r) { r.speed = v1::Speed{4}; }), "serving mode must be standard, fast, or ultra_fast"},
      {"mode -1", with([](auto& r) { r.mode = v1::SessionMode{-1}; }), "unknown session mode"},
  };
  for (const Row& row : rows) {
    auto change = Change::from_wire(row.request);
    if (row.refusal) {
      ASSERT_FALSE(change) << row.name;
      EXPECT_EQ(change.error().code, v1::ErrorCode::InvalidParams) << row.name;
      EXPECT_EQ(change.error().message, row.refusal) << row.name;
    } else {
      EXPECT_TRUE(change) << row.name;
    }
  }
  // The accepted side of the same fields: an effort setting without a value parses, where a value
  // of 0 was refused. Mode 0 gives a present false, not an absent field, and speed 3 gives
  // UltraFast.
  auto kept = Change::from_wire(with([](auto& r) {
    r.model = "  padded";
    r.effort = v1::EffortSetting{};
    r.mode = v1::SessionMode{0};
    r.speed = v1::Speed{3};
  }));
  ASSERT_TRUE(kept);
  EXPECT_EQ(kept->model, "  padded");  // kept as sent
  ASSERT_TRUE(kept->effort);
  EXPECT_FALSE(*kept->effort);  // a setting without a value clears the effort
  EXPECT_EQ(kept->plan_mode, false);
  EXPECT_EQ(kept->speed, Speed(Speed::UltraFast));
}

// Records published from a thread off the session's loop reach the viewer in the order they were
// published, each raising the revision by one; a read on the loop after them sees the last, and
// so does the copy others read; an unchanged record tells nobody.
TEST(PublishedSettingsTest, RecordsFromElsewhereKeepTheirOrder) {
  dovek_async::Runtime rt{2, 1};
  auto chat = dovek_core::session::ChatSession::create(dovek_config::Config::default_config(), "jwt").value();
  auto session = std::make_shared<const LiveSession>(
      std::move(chat), Identity{.thread_id = "t1", .session_id = "t1", .account_id = "a", .cwd = "/tmp"},
      /*side=*/false, /*unattended=*/false, std::set<std::string>{}, backend::SessionLoop(rt.loop()));
  server_testing::TestClient viewer{rt.executor()};
  // Subscribing is done on the session's loop. The lambda may capture locals by reference because
  // `wait` keeps them alive until it has run.
  ASSERT_TRUE(dovek_async::spawn(rt.executor(), session->loop().call([&] {
                return session->subscribe(1, viewer.outbound(), subscribers::Watcher{.name = "test"});
              })).wait());
  // Taken before the first record, as the base for the expected revisions: `first + 1` for model-0
  // up to `first + 20` for model-19.
  const uint64_t first = session->settings().revision;
  constexpr int kRecords = 20;
  // Nothing waits for the loop between two records, so the order is checked for records published
  // back to back.
  for (int i = 0; i < kRecords; ++i) {
    auto next = session->settings();
    next.model = "model-" + std::to_string(i);
    session->publish_settings(std::move(next));
  }
  auto last = dovek_async::spawn(rt.executor(), session->published_settings()).wait();
  EXPECT_EQ(last.model, "model-" + std::to_string(kRecords - 1));
  EXPECT_EQ(last.revision, first + kRecords);
  EXPECT_EQ(session->settings().revision, last.revision);
  // The same record again must leave the revision alone. Reading through the loop afterwards lets
  // this publication pass before the viewer's frames are taken, so a needless notification would
  // make the count below 21 instead of 20.
  session->publish_settings(last);
  EXPECT_EQ(dovek_async::spawn(rt.executor(), session->published_settings()).wait().revision, last.revision);

  std::vector<std::pair<std::string, uint64_t>> told;
  // The viewer may have received other frames too, so only settings notifications are collected.
  for (const auto& frame : viewer.take())
    if (frame.notification() && frame.notification()->thread_settings_changed()) {
      const auto& changed = *frame.notification()->thread_settings_changed();
      told.emplace_back(changed.settings->model, changed.settings->revision);
    }
  ASSERT_EQ(told.size(), static_cast<size_t>(kRecords));
  for (int i = 0; i < kRecords; ++i) {
    EXPECT_EQ(told[i].first, "model-" + std::to_string(i));
    EXPECT_EQ(told[i].second, first + i + 1);
  }
}

// The temporary directory serves as the working directory of the sessions and as the root of the
// saved state.
class SettingsSessionTest : public ::testing::Test {
 protected:
  // Builds the conversation directly, without a transcript. The caller restores the permissions
  // when the test needs that.
  std::shared_ptr<LiveSession> unsaved(bool side = false) {
    auto chat = dovek_core::session::ChatSession::create(dovek_config::Config::default_config(), "jwt").value();
    return std::make_shared<LiveSession>(
        std::move(chat), Identity{.thread_id = "t1", .session_id = "t1", .account_id = "a", .cwd = dir.path()}, side,
        /*unattended=*/false);
  }
  // A new saved session: its transcript is not written before its first record.
  std::shared_ptr<LiveSession> fresh() {
    auto paths = dovek_config::paths::Paths::from_root(dir.path() / "state").value();
    auto chat = dovek_runtime::session::fresh_session(paths, dovek_app_server::server_testing::local_config(), "",
                                                      "local:me", dir.path().string(), std::nullopt,
                                                      dovek_runtime::session::SessionPersistence::Saved)
                    .value();
    auto session = std::make_shared<LiveSession>(
        std::move(chat), Identity{.thread_id = "t1", .session_id = "s1", .account_id = "local:me", .cwd = dir.path()},
        /*side=*/false, /*unattended=*/false);
    // Permission modes are not offered before this step, so a test changing one depends on it.
    // EXPECT is used because ASSERT returns without a value and does not compile in a function
    // that returns one.
    EXPECT_TRUE(restore(session));
    return session;
  }
  [[nodiscard]] std::expected<void, v1::Error> restore(const std::shared_ptr<LiveSession>& session) {
    return dovek_async::spawn(rt.executor(), session->restore_dovek_permissions(rt.blocking_executor())).wait();
  }
  [[nodiscard]] std::expected<v1::ThreadSettings, v1::Error> change(const std::shared_ptr<LiveSession>& session,
                                                                    v1::ThreadSettingsUpdateRequest request) {
    // Matches the thread id given to the sessions in this file, so the tests can leave it out.
    request.thread_id = "t1";
    return dovek_async::spawn(rt.executor(), change_settings(session, std::move(request))).wait();
  }

  dovek_async::Runtime rt{1, 1};
  dovek_testing::TempDir dir;
};

// A request naming nothing applies nothing: same record, same revision.
TEST_F(SettingsSessionTest, NothingToChangeKeepsTheRevision) {
  auto session = unsaved();
  const auto before = session->settings();
  // An empty request succeeds as well, so only the revision shows that nothing was applied.
  auto after = change(session, {});
  ASSERT_TRUE(after) << after.error().message;
  EXPECT_EQ(after->revision, before.revision);
}

// The aliases carry their own effort whatever was asked; a plain model keeps the one asked.
TEST_F(SettingsSessionTest, AliasesPinTheirEffort) {
  auto session = unsaved();
  struct Row {
    const char* model;
    int32_t asked;
    int32_t stored;
  };
  // These are wire numbers: an asked 7 is stored as 3 for chat-model-smart and an asked 5 as 1 for
  // chat-model-fast, while other-model keeps its 5. The rows share one session, so the last one
  // also shows that a pinned effort does not stick once the model changes.
  for (const Row& row : {Row{"chat-model-smart", 7, 3}, Row{"chat-model-fast", 5, 1}, Row{"other-model", 5, 5}}) {
    v1::ThreadSettingsUpdateRequest r;
    r.model = row.model;
    r.effort = v1::EffortSetting{.effort = v1::Effort{row.asked}};
    auto after = change(session, r);
    ASSERT_TRUE(after) << row.model << ": " << after.error().message;
    EXPECT_EQ(after->model, row.model);
    EXPECT_EQ(after->effort, v1::Effort{row.stored}) << row.model;
  }
}

// Permission modes: none offered before a restore (a side conversation never has any), none for
// an unsaved session; a saved session's transcript is written first, then the overlay.
TEST_F(SettingsSessionTest, PermissionModesNeedASavedSession) {
  // The restore succeeds for both sessions, so the refusal comes from what they are and not from a
  // failed restore.
  for (auto session : {unsaved(/*side=*/true), unsaved()}) {
    EXPECT_TRUE(restore(session));
    v1::ThreadSettingsUpdateRequest r;
    r.permission_mode = v1::PermissionMode{1};
    auto refused = change(session, r);
    ASSERT_FALSE(refused);
    EXPECT_EQ(refused.error().message, "Unsupported Velmora permission mode");
  }

  auto session = fresh();
  ASSERT_TRUE(session->transcript_path());
  const auto transcript = *session->transcript_path();
  // The path is known but the file does not exist yet, which gives the later check its meaning: no
  // turn runs in between, so the permission change itself must have written the transcript.
  EXPECT_FALSE(dovek_fs::file::status(transcript));
  EXPECT_EQ(session->settings().permission_mode, v1::PermissionMode::Auto);
  // Auto has no prompter; one appears after the switch to Ask, labelled with the session's working
  // directory.
  EXPECT_FALSE(session->consent_prompter());
  v1::ThreadSettingsUpdateRequest ask;
  ask.permission_mode = v1::PermissionMode::Ask;
  auto asked = change(session, ask);
  ASSERT_TRUE(asked) << asked.error().message;
  EXPECT_EQ(asked->permission_mode, v1::PermissionMode::Ask);
  EXPECT_TRUE(dovek_fs::file::status(transcript));
  // Read back from disk by the transcript's path, to show that the mode was saved and not merely
  // published.
  EXPECT_TRUE(dovek_session_store::overlay::read_overlay(transcript)->ask_before_changes);
  auto consent = session->consent_prompter();
  ASSERT_TRUE(consent);
  EXPECT_EQ(consent->label, dir.path().string());
}

// While a turn runs only the serving mode may change: it is published at once and reaches the
// conversation when the turn ends; anything else waits for the turn.
TEST_F(SettingsSessionTest, OnlyTheSpeedChangesDuringATurn) {
  using dovek_formats::json::Array;
  using dovek_formats::json::Object;
  using dovek_formats::json::Value;
  // Wraps a delta as one streamed chat chunk, so a content of "." becomes
  // {"choices":[{"delta":{"content":"."}}]}.
  auto chunk = [](Object delta) {
    return Value(Object{{"choices", Array{Object{{"delta", std::move(delta)}}}}}).dump();
  };
  dovek_testing::FakeGateway gateway;
  // The answer starts, then stalls far longer than the test waits.
  gateway.push_chat(dovek_testing::GatewayReply{
      .response = dovek_testing::HttpResponse::streamed(
          {{.data = "data: " + chunk({{"content", "Working"}}) + "\n\n", .delay = {}},
           {.data = "data: " + chunk({{"content", "."}}) + "\n\n", .delay = std::chrono::seconds(60)}})});
  // The provider is pointed at the fake gateway before the conversation is created, and the host
  // below gets the same configuration.
  auto config = dovek_app_server::server_testing::local_config();
  config.model_providers["local"].base_url = gateway.base_url();
  config.model_context_windows["local/llama3"] = 32000;
  auto chat = dovek_core::session::ChatSession::create(config, "").value();
  auto session = std::make_shared<LiveSession>(
      std::move(chat), Identity{.thread_id = "t1", .session_id = "t1", .account_id = "local:me", .cwd = dir.path()},
      /*side=*/false, /*unattended=*/false);
  // Holds the runtime by plain pointer, so the fixture's runtime must outlive the host and the
  // turn.
  const TurnHost host{.runtime = &rt,
                      .credentials = std::make_shared<api::identity::test_support::FakeCredentials>(),
                      .config = std::make_shared<const dovek_config::Config>(config),
                      .paths = dovek_config::paths::Paths::from_root(dir.path() / "state").value(),
                      .output_limit = kOutputLimit};
  v1::TurnStartRequest turn;
  turn.thread_id = "t1";
  turn.input = v1::TurnInput{.id = "2b3c4d5e-6f7a-4b8c-9d0e-1f2a3b4c5d6e", .text = "go"};
  // Waits for the turn to start, not to finish; the stalled reply keeps it running through the
  // checks that follow.
  auto started =
      dovek_async::spawn(rt.executor(), dovek_app_server::live::start_turn_request(session, host, turn)).wait();
  ASSERT_TRUE(started) << started.error().message;
  ASSERT_TRUE(session->turn_running());

  // The speed alone would be accepted, but together with a mode the whole request is refused with
  // a conflict.
  v1::ThreadSettingsUpdateRequest plan;
  plan.mode = v1::SessionMode{2};
  plan.speed = v1::Speed{2};
  auto refused = change(session, plan);
  ASSERT_FALSE(refused);
  EXPECT_EQ(refused.error().code, v1::ErrorCode::Conflict);
  EXPECT_EQ(refused.error().message, "Settings can change once the running turn ends");

  v1::ThreadSettingsUpdateRequest fast;
  fast.speed = v1::Speed{2};
  auto changed = change(session, fast);
  ASSERT_TRUE(changed) << changed.error().message;
  EXPECT_EQ(changed->speed, v1::Speed::Fast);
  // The session's own record already shows Fast, although the turn still holds the conversation.
  EXPECT_EQ(session->settings().speed, v1::Speed::Fast);
  ASSERT_TRUE(session->turn_running());  // changed while the turn ran

  // Ends the turn early; the second chunk would otherwise hold it for 60 seconds.
  EXPECT_TRUE(session->turns().interrupt(std::nullopt));
  // The 30 second limit lies below the 60 second stall, so passing shows that the interrupt ended
  // the turn and not the reply.
  ASSERT_TRUE(dovek_testing::wait_until([&] { return !session->turn_running(); }, std::chrono::seconds(30)));
  // The turn lets go of the conversation before it empties its slot.
  auto held = dovek_app_server::live::hold_testing::try_now(rt.executor(), session->conversation_hold());
  ASSERT_TRUE(held);
  // The postponed half of the change: the conversation now has the mode that was published during
  // the turn, and the published record still agrees with it.
  EXPECT_EQ(session->chat(*held).serving_mode, Speed(Speed::Fast));
  EXPECT_EQ(session->settings().speed, v1::Speed::Fast);
}

}  // namespace
}  // namespace dovek_app_server::live::settings
