/*
 * Checks how engine turn events take their wire form and reach viewers. The conversion tests call
 * `turn_event_within` directly and inspect the one member it fills, with tables of rows where
 * several inputs share a check. The sink tests emit into a `LiveTurnSink` and, where a test client
 * is subscribed, read back the frames it received in order. Both groups use `tool_end` for a
 * finished tool call, and its fixed call id is what the login rows are matched against.
 */
#include "dovek-app-server/live/turn_sink.h"

#include <gtest/gtest.h>

#include "async/runtime.h"
#include "dovek-app-server/client_testing.h"
#include "dovek-protocol/v1/codec.h"
#include "execution-contracts/outcome.h"

namespace dovek_app_server::live {
namespace {

namespace ev = dovek_core::session::turn_events;

// The id is fixed at "call-1", so a login captured for that id belongs to this call and one for
// "call-9" does not. Only the content varies between uses; a test needing hidden lines or a shell
// command sets them on the returned event.
ev::TurnEvent tool_end(std::string content) {
  ev::ToolCallEnd end;
  end.call_id = "call-1";
  end.name = "shell";
  end.success = true;
  end.content = dovek_execution_contracts::outcome::share(std::move(content));
  return ev::TurnEvent(std::move(end));
}

// Output at the limit goes whole; past it, it is cut back to a whole character and marked.
TEST(TurnEventWithinTest, ToolOutputIsCutAtTheLimitOnACharacterBoundary) {
  struct Row {
    const char* name;
    std::string content;
    uint64_t limit;
    std::string sent;
    bool truncated;
  };
  // The third row holds four bytes, the last two forming one character. A limit of 3 would split
  // that character, so the cut falls back to "ab", one byte under the limit. Truncation starts
  // above the limit, not at it: four bytes at limit 4 and zero bytes at limit 0 both go unmarked.
  const Row rows[] = {
      {"exactly the limit", "abcd", 4, "abcd", false},
      {"one byte more", "abcde", 4, "abcd", true},
      {"inside a character", "ab\xc3\xa9", 3, "ab", true},
      {"empty", "", 0, "", false},
  };
  for (const Row& row : rows) {
    auto wire = turn_event_within(tool_end(row.content), row.limit);
    ASSERT_TRUE(wire.tool_call_end()) << row.name;
    EXPECT_EQ(wire.tool_call_end()->content, row.sent) << row.name;
    EXPECT_EQ(wire.tool_call_end()->truncated, row.truncated) << row.name;
    // The total is the size before the cut, so a viewer can tell how much is absent: "abcde" at
    // limit 4 sends four bytes and still reports 5.
    EXPECT_EQ(wire.tool_call_end()->total_bytes, row.content.size()) << row.name;
  }
}

TEST(TurnEventWithinTest, EffectiveSpeedTravelsAsServingModes) {
  using Speed = dovek_config::model_options::Speed;
  // The requested and effective speeds differ on purpose, so a conversion that swapped the two
  // fields would fail here.
  auto wire = turn_event_within(ev::TurnEvent(ev::EffectiveSpeed{
                                    .requested = Speed::UltraFast, .effective = Speed::Standard, .show_notice = true}),
                                kOutputLimit);
  ASSERT_TRUE(wire.effective_speed());
  EXPECT_EQ(wire.effective_speed()->requested, dovek_protocol::v1::Speed::UltraFast);
  EXPECT_EQ(wire.effective_speed()->effective, dovek_protocol::v1::Speed::Standard);
  EXPECT_TRUE(wire.effective_speed()->show_notice);
}

// Hidden trailing lines stay hidden only from output sent whole; the shell command goes along.
TEST(TurnEventWithinTest, ToolEndCarriesHiddenLinesOnlyWhenWhole) {
  // The content is 12 bytes in two lines, and the hidden count of 1 refers to the second. The same
  // event is converted twice, first under a limit that fits it and then under one of 3 bytes.
  auto end = tool_end("line\nhidden\n");
  auto& e = std::get<ev::ToolCallEnd>(end);
  e.ui_hidden_suffix_lines = 1;
  e.shell_command = dovek_session_store::shell_command::ShellCommand{
      .command = "make", .state = {dovek_session_store::shell_command::ShellExited{.code = 2}}};
  auto whole = turn_event_within(end, kOutputLimit);
  ASSERT_TRUE(whole.tool_call_end());
  EXPECT_EQ(whole.tool_call_end()->ui_hidden_suffix_lines, 1u);
  ASSERT_TRUE(whole.tool_call_end()->shell_command && whole.tool_call_end()->shell_command->exited());
  EXPECT_EQ(whole.tool_call_end()->shell_command->command, "make");
  EXPECT_EQ(whole.tool_call_end()->shell_command->exited()->code, 2);
  auto cut = turn_event_within(end, 3);
  ASSERT_TRUE(cut.tool_call_end());
  // At 3 bytes only "lin" is left and the line meant to be hidden is already gone. A count still
  // at 1 would make a viewer hide the visible remainder, so it has to drop to 0.
  EXPECT_EQ(cut.tool_call_end()->ui_hidden_suffix_lines, 0u);
  EXPECT_TRUE(cut.tool_call_end()->truncated);
}

// Each engine event becomes its one wire member, enumerations one up.
TEST(TurnEventWithinTest, EveryEventHasItsWireMember) {
  namespace fmt = dovek_session_store::format;
  using dovek_execution_contracts::plans::PlanStepStatus;
  // Neither stored image has a name, which forces the conversion to choose one from the media
  // type: "image" for this PNG and "document" for the PDF below.
  const fmt::PersistedImage shot{.mime = "image/png",
                                 .path = "ab.png",
                                 .byte_size = 42,
                                 .sha256 = "ab",
                                 .detail = std::nullopt,
                                 .name = std::nullopt};
  const fmt::PersistedImage page{.mime = "application/pdf",
                                 .path = "cd.pdf",
                                 .byte_size = 7,
                                 .sha256 = "cd",
                                 .detail = std::nullopt,
                                 .name = std::nullopt};
  ev::PlanUpdate plan;
  plan.update.explanation = "why";
  plan.update.plan = {{.step = "one", .status = PlanStepStatus::Completed}};
  // This plan leaves the explanation unset, to show that an absent text stays absent on the wire
  // instead of arriving as an empty string.
  ev::PlanUpdate bare;
  bare.update.plan = {{.step = "first", .status = PlanStepStatus::Pending}};
  ev::ProposedPlan proposed;
  proposed.plan.plan = "# Plan";
  ev::ToolCallStart start;
  start.call_id = "c1";
  start.name = "browser";
  start.arguments = dovek_formats::json::Value(dovek_formats::json::Object{{"url", "x"}});
  start.surface = dovek_execution_contracts::dispatch::kComputerSurface;
  using Trigger = dovek_session_store::compaction::CompactionTrigger;
  struct Row {
    const char* name;
    ev::TurnEvent event;
    // The expected member number of the wire event's `kind`. It is compared before `check` runs,
    // because the checks dereference that member without testing it first.
    uint32_t member;
    std::function<void(const dovek_protocol::v1::TurnEvent&)> check;
  };
  const Row rows[] = {
      {"plan", ev::TurnEvent(plan), dovek_protocol::v1::TurnEvent::kPlanUpdate,
       [](const auto& w) {
         EXPECT_EQ(w.plan_update()->explanation, "why");
         ASSERT_EQ(w.plan_update()->plan.size(), 1u);
         EXPECT_EQ(w.plan_update()->plan[0].step, "one");
         EXPECT_EQ(w.plan_update()->plan[0].status, dovek_protocol::v1::PlanStepStatus::Completed);
       }},
      {"plan without explanation", ev::TurnEvent(bare), dovek_protocol::v1::TurnEvent::kPlanUpdate,
       [](const auto& w) {
         EXPECT_FALSE(w.plan_update()->explanation);
         ASSERT_EQ(w.plan_update()->plan.size(), 1u);
         EXPECT_EQ(w.plan_update()->plan[0].status, dovek_protocol::v1::PlanStepStatus::Pending);
       }},
      {"proposed plan", ev::TurnEvent(proposed), dovek_protocol::v1::TurnEvent::kProposedPlan,
       [](const auto& w) { EXPECT_EQ(w.proposed_plan()->plan, "# Plan"); }},
      {"tool start", ev::TurnEvent(start), dovek_protocol::v1::TurnEvent::kToolCallStart,
       [](const auto& w) {
         // Arguments travel as compact JSON text, not as a structured value, so the comparison is
         // on the exact string, without spaces.
         EXPECT_EQ(w.tool_call_start()->arguments_json, R"({"url":"x"})");
         EXPECT_EQ(w.tool_call_start()->surface, dovek_protocol::v1::ToolSurface::Computer);
       }},
      {"input progress",
       ev::TurnEvent(ev::ToolInputProgress{.call_id = "c2", .name = "write", .input_bytes = 900, .preview = "abc"}),
       dovek_protocol::v1::TurnEvent::kToolInputProgress,
       [](const auto& w) {
         // The byte count is passed through as reported and not taken from the preview: 900 bytes
         // are announced beside a preview of three characters.
         EXPECT_EQ(w.tool_input_progress()->input_bytes, 900u);
         EXPECT_EQ(w.tool_input_progress()->preview, "abc");
       }},
      {"canvas",
       ev::TurnEvent(ev::Canvas{.canvas = {.id = "v1", .title = "Chart", .path = "/tmp/v1"}}),
       dovek_protocol::v1::TurnEvent::kCanvasReference,
       [](const auto& w) {
         EXPECT_EQ(w.canvas_reference()->id, "v1");
         EXPECT_EQ(w.canvas_reference()->path, "/tmp/v1");
       }},
      {"tool images", ev::TurnEvent(ev::ToolImages{.call_id = "c3", .images = {shot, shot}}),
       dovek_protocol::v1::TurnEvent::kToolImages,
       [](const auto& w) {
         ASSERT_EQ(w.tool_images()->attachments.size(), 2u);
         EXPECT_FALSE(w.tool_images()->unavailable);
         // Both attachments come from the same stored image, so only the position can tell them
         // apart: the second has source index 1.
         EXPECT_EQ(w.tool_images()->attachments[1].name, "image");
         EXPECT_EQ(w.tool_images()->attachments[1].size, 42u);
         EXPECT_EQ(w.tool_images()->attachments[1].source->index, 1u);
       }},
      {"no tool images", ev::TurnEvent(ev::ToolImages{.call_id = "c4", .images = {}}),
       dovek_protocol::v1::TurnEvent::kToolImages,
       [](const auto& w) {
         EXPECT_TRUE(w.tool_images()->attachments.empty());
         // An empty list means the call produced no images. It must not be reported as images that
         // are unavailable.
         EXPECT_FALSE(w.tool_images()->unavailable);
       }},
      {"tool document", ev::TurnEvent(ev::ToolImages{.call_id = "c5", .images = {page}}),
       dovek_protocol::v1::TurnEvent::kToolImages,
       [](const auto& w) {
         ASSERT_EQ(w.tool_images()->attachments.size(), 1u);
         EXPECT_EQ(w.tool_images()->attachments[0].name, "document");
       }},
      // Numbered as a history read numbers the record's attachments: a collection's items after
      // the images.
      {"reply images",
       ev::TurnEvent(ev::ReplyImages{
           .images = {{.href = "a.png", .image = shot, .collection = {}},
                      {.href = "g",
                       .image = std::nullopt,
                       .collection = fmt::ImageCollection{.items = {{.caption = "one", .image = shot},
                                                                    {.caption = "two", .image = shot}}}}}}),
       dovek_protocol::v1::TurnEvent::kReplyImages,
       [](const auto& w) {
         const auto& images = w.reply_images()->images;
         ASSERT_EQ(images.size(), 2u);
         EXPECT_EQ(images[0].href, "a.png");
         EXPECT_EQ(images[0].attachment->media_type, "image/png");
         // The two top-level entries take indexes 0 and 1, the second even though it has a
         // collection and no image of its own. The collection's items therefore continue at 2 and
         // 3. Numbering them straight after the one real image would give 1 and 2, and a viewer
         // would then fetch the wrong attachment.
         EXPECT_EQ(images[0].attachment->source->index, 0u);
         EXPECT_FALSE(images[1].attachment);
         ASSERT_TRUE(images[1].collection);
         ASSERT_EQ(images[1].collection->items.size(), 2u);
         EXPECT_EQ(images[1].collection->items[0].caption, "one");
         EXPECT_EQ(images[1].collection->items[0].attachment->source->index, 2u);
         EXPECT_EQ(images[1].collection->items[1].attachment->source->index, 3u);
       }},
      {"compaction started", ev::TurnEvent(ev::CompactionStarted{.trigger = Trigger::Auto}),
       dovek_protocol::v1::TurnEvent::kCompactionStarted,
       [](const auto& w) { EXPECT_EQ(w.compaction_started()->trigger, dovek_protocol::v1::CompactionTrigger::Auto); }},
      {"compaction finished", ev::TurnEvent(ev::CompactionFinished{.snapshot = {}, .trigger = Trigger::Manual}),
       dovek_protocol::v1::TurnEvent::kCompactionFinished,
       [](const auto& w) {
         EXPECT_EQ(w.compaction_finished()->trigger, dovek_protocol::v1::CompactionTrigger::Manual);
         // The snapshot is left at its defaults, yet the usage must still be present on the wire.
         EXPECT_TRUE(w.compaction_finished()->session_usage);
       }},
  };
  for (const Row& row : rows) {
    // The checks run inside lambdas that don't know their row, so this trace is what puts the
    // row's name into their failure messages.
    SCOPED_TRACE(row.name);
    auto wire = turn_event_within(row.event, kOutputLimit);
    // A wrong member ends the whole test here, before the row's check could dereference a member
    // that is not set.
    ASSERT_EQ(wire.kind.number(), row.member);
    row.check(wire);
  }
}

// Answers with its own call id whatever call it is asked about. The sink therefore has to compare
// `source_call_id` with the ending call itself, and the "call-9" row passes only if it does.
class Logins final : public LoginCaptures {
 public:
  explicit Logins(std::string call) : call_(std::move(call)) {}
  std::optional<dovek_protocol::v1::BrowserLoginRequest> login_request(std::string_view) const override {
    return dovek_protocol::v1::BrowserLoginRequest{.source_call_id = call_, .origin = "https://example.com"};
  }

 private:
  std::string call_;
};

// A tool call that ends with a login captured for it asks the viewer to fill one; a login of
// another call, or a turn without computer-use services, asks nothing.
TEST(LiveTurnSinkTest, ALoginCapturedForTheEndingCallIsAskedFor) {
  struct Row {
    const char* name;
    std::shared_ptr<const LoginCaptures> logins;
    // Frames expected from one emit: 1 is the tool end alone, 2 is the tool end followed by the
    // login request.
    size_t events;
  };
  const Row rows[] = {
      {"captured for this call", std::make_shared<Logins>("call-1"), 2},
      {"captured for another call", std::make_shared<Logins>("call-9"), 1},
      {"no computer-use services", nullptr, 1},
  };
  for (const Row& row : rows) {
    dovek_async::Runtime rt{1, 1};
    server_testing::TestClient viewer(rt.executor());
    subscribers::Subscribers subs;
    dovek_protocol::v1::ThreadStarted started;
    started.thread.emplace().thread_id = "thread";
    // Whatever the viewer receives on subscribing is taken and dropped right after this, so that
    // the frame count below covers only what the sink sent.
    subs.add(1, viewer.outbound(), {.name = "tui"}, started);
    (void)viewer.take();
    LiveTurnSink sink("thread", "turn", subs, kOutputLimit, row.logins);
    sink.emit(tool_end("done"));
    auto frames = viewer.take();
    ASSERT_EQ(frames.size(), row.events) << row.name;
    if (row.events == 2) {
      // The request is looked for at index 1, which also fixes the order: viewers learn that the
      // call ended before they are asked to fill a login.
      const auto& ask = frames[1].notification()->turn_event_notification()->event;
      ASSERT_TRUE(ask->browser_login_request()) << row.name;
      EXPECT_EQ(ask->browser_login_request()->origin, "https://example.com");
    }
  }
}

// The sink reuses one frame for the deltas of a stream: every frame still carries the bytes of a
// frame built afresh from the event, whatever came before it.
TEST(LiveTurnSinkTest, EachFrameIsTheEventsOwnWhateverCameBefore) {
  namespace v1 = dovek_protocol::v1;
  auto text = [](std::string t) { return ev::TurnEvent(ev::AssistantText{.text = std::move(t)}); };
  auto reasoning = [](std::string t) { return ev::TurnEvent(ev::ReasoningText{.text = std::move(t)}); };
  // The order is chosen to expose leftovers in the reused frame. Text grows from 1 to 40 bytes,
  // the kind switches back and forth, and an empty reasoning delta directly follows "s", which
  // would show up again if the old text were not replaced. The tool end and the reasoning meta
  // event interrupt the deltas, so the text after each must again match a fresh frame.
  const std::vector<ev::TurnEvent> events = {text("a"),
                                             text(std::string(40, 'b')),
                                             reasoning("r"),
                                             text(""),
                                             tool_end("out"),
                                             text("after"),
                                             reasoning("s"),
                                             reasoning(""),
                                             ev::TurnEvent(ev::ReasoningMeta{}),
                                             text("last")};
  dovek_async::Runtime rt{1, 1};
  server_testing::TestClient viewer(rt.executor());
  subscribers::Subscribers subs;
  v1::ThreadStarted started;
  started.thread.emplace().thread_id = "thread";
  subs.add(1, viewer.outbound(), {.name = "tui"}, started);
  (void)viewer.take();
  LiveTurnSink sink("thread", "turn", subs, kOutputLimit);
  // Each event is copied into `emit`, because the originals are needed again below to build the
  // expected frames.
  for (const auto& event : events) sink.emit(event);
  auto frames = viewer.take();
  ASSERT_EQ(frames.size(), events.size());
  for (size_t i = 0; i < events.size(); ++i) {
    v1::ServerFrame fresh;
    // The expected frame starts from an empty one with the same ids, so nothing of an earlier
    // event can be in it.
    fresh.set_notification().set_turn_event_notification() = v1::TurnEventNotification{
        .thread_id = "thread", .turn_id = "turn", .event = turn_event_within(events[i], kOutputLimit)};
    // Comparing the encoded bytes covers the entire frame, including ids and any field a previous
    // event left set, which checks on single fields could miss.
    EXPECT_EQ(v1::encode_frame(frames[i]), v1::encode_frame(fresh)) << "event " << i;
  }
}

// A session without viewers takes events without failing.
TEST(LiveTurnSinkTest, EventsWithoutViewersAreDropped) {
  // Nothing is asserted afterwards: the test passes if both emits, a streamed delta and a complete
  // event, return normally with an empty subscriber list.
  subscribers::Subscribers nobody;
  LiveTurnSink sink("thread", "turn", nobody, kOutputLimit);
  sink.emit(ev::TurnEvent(ev::AssistantText{.text = "hi"}));
  sink.emit(tool_end("out"));
}

}  // namespace
}  // namespace dovek_app_server::live
