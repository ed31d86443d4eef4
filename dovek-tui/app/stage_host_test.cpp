/*
 * Passes one sample of six event types straight to route_event and compares the returned
 * EventRoute; no stage is opened.
 */
#include "dovek-tui/app/stage_host.h"

#include <gtest/gtest.h>

namespace dovek_tui::app::stage_host {
namespace {

TEST(StageEvents, SomeEventsCloseTheStage) {
  // The request gets a null pointer and a null reply, since the test compares nothing but the
  // route chosen for it.
  EXPECT_EQ(route_event(account_auth::AccountDialogRequest{nullptr, account_auth::AuthPurpose::SignInAgain,
                                                           account_auth::DialogReply(nullptr)}),
            EventRoute::KeepAndClose);
  EXPECT_EQ(route_event(event::ForeignTurnStarted{"t", event::cause::Goal{}}), EventRoute::HandleThenClose);
  EXPECT_EQ(route_event(account_auth::AccountChanged{}), EventRoute::HandleThenClose);
  EXPECT_EQ(route_event(event::Wake{}), EventRoute::Drop);
  EXPECT_EQ(route_event(event::TranscriptRepaint{}), EventRoute::Drop);
  EXPECT_EQ(route_event(event::NoticeText{"n"}), EventRoute::Handle);
}

}  // namespace
}  // namespace dovek_tui::app::stage_host
