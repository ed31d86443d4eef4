/*
 * Runs one event of many kinds through handle_idle_event and checks its fate, the replies sent for
 * prompts, and the order in which the kept events come back from a channel.
 */
#include "dovek-chat/app/dialogs/picker_host.h"

#include <gtest/gtest.h>

#include "dovek-tui/approval/overlay.h"
#include "dovek-tui/display/user_input.h"

namespace dovek_chat::app::dialogs::picker_host {
namespace {

TEST(PickerHost, KeepsAnswersOrDropsEachEvent) {
  // The receiving ends stay in the test, so the replies can be read after the events have been
  // consumed.
  auto [approval_tx, approval_rx] = dovek_async::reply_channel<dovek_tui::approval::overlay::PromptChoice>();
  auto [input_tx, input_rx] = dovek_async::reply_channel<std::optional<dovek_tui::display::user_input::Answers>>();
  struct Case {
    const char* name;
    event::AppEvent ev;
    Fate fate;
  };
  std::vector<Case> cases;
  cases.push_back({"notice", event::NoticeText{"first"}, Fate::Kept});
  cases.push_back({"settings", event::SessionSettingsHeard{}, Fate::Kept});
  cases.push_back({"status lookup", event::StatusLookupDone{}, Fate::Kept});
  cases.push_back({"whole result", event::WholeToolResult{"c1", "all"}, Fate::Kept});
  cases.push_back({"error notice", event::ErrorNotice{"second"}, Fate::Kept});
  cases.push_back(
      {"approval",
       event::Approval{"a1", nullptr,
                       std::make_shared<dovek_async::ReplySender<dovek_tui::approval::overlay::PromptChoice>>(
                           std::move(approval_tx))},
       Fate::Answered});
  cases.push_back(
      {"question",
       event::UserInput{
           "q1", nullptr,
           std::make_shared<dovek_async::ReplySender<std::optional<dovek_tui::display::user_input::Answers>>>(
               std::move(input_tx))},
       Fate::Answered});
  cases.push_back({"turn event", event::TurnEvent{}, Fate::Dropped});
  cases.push_back({"wake", event::Wake{}, Fate::Dropped});
  cases.push_back({"hint", event::HintExpired{3}, Fate::Dropped});
  cases.push_back({"background done", event::BackgroundDone{.key = "k", .label = {}, .message = "done"}, Fate::Kept});
  cases.push_back({"voice", event::VoiceEvent{.call = 1, .update = {}}, Fate::Dropped});
  // One list collects from all cases, which makes the order of the table the arrival order checked
  // at the end.
  Deferred held;
  // The event is moved out of its case, so only the name and the expected fate are usable
  // afterwards.
  for (auto& c : cases) EXPECT_EQ(handle_idle_event(std::move(c.ev), held), c.fate) << c.name;
  // The approval is refused as Esc refuses it; the question gets no answer.
  EXPECT_EQ(approval_rx.try_receive(), dovek_tui::approval::overlay::PromptChoice::Decline);
  // There are two layers of optional: the outer one says that a reply arrived, the inner one is
  // empty because the question was declined.
  auto answered = input_rx.try_receive();
  ASSERT_TRUE(answered.has_value());
  EXPECT_FALSE(answered->has_value());

  // Replayed in arrival order.
  auto [tx, rx] = event::channel();
  replay_background_events(tx, held);
  EXPECT_TRUE(held.empty());
  std::vector<size_t> order;
  while (auto ev = rx.try_recv()) order.push_back(ev->index());
  // These are the kinds marked Kept above, in table order. Comparing variant indexes checks the
  // kind and position of each event, not its contents.
  const event::AppEvent kinds[] = {event::NoticeText{},      event::SessionSettingsHeard{}, event::StatusLookupDone{},
                                   event::WholeToolResult{}, event::ErrorNotice{},          event::BackgroundDone{}};
  ASSERT_EQ(order.size(), std::size(kinds));
  for (size_t i = 0; i < order.size(); ++i) EXPECT_EQ(order[i], kinds[i].index());
}

}  // namespace
}  // namespace dovek_chat::app::dialogs::picker_host
