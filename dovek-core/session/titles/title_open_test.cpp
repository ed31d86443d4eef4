#include <gtest/gtest.h>

#include "dovek-core/gateway/chat/open_stream.h"
#include "dovek-core/session/chat_session.h"
#include "dovek-core/session/session_testing.h"
#include "testing/fake_gateway.h"
#include "testing/temp_home.h"

namespace dovek_core::session {
namespace {

using dovek_testing::FakeGateway;
using dovek_testing::GatewayReply;
namespace open_stream = dovek_core::gateway::chat::open_stream;

class TitleOpenTest : public test_support::SessionTest {};

// The serving mode of the request decides the attempts: a title request is standard even when
// the session runs fast.
TEST_F(TitleOpenTest, TitleRequestOfAFastSessionGetsTheStandardRetries) {
  FakeGateway gw;
  for (int i = 0; i < 5; ++i) gw.push_chat(GatewayReply::error(503, "{}"));
  ChatSession s = plain_session();
  s.serving_mode = ServingMode::Fast;
  PreparedRequest prepared = s.title_request("rename the widget");
  uint32_t retries = 0;
  int waits = 0;
  auto opened = open_stream::open_with_retries(open_stream::Gateway{prepared.http_client, gw.base_url(), "tok", false},
                                               prepared.request, dovek_execution_contracts::cancel::CancelToken(),
                                               retries, [&](std::chrono::milliseconds) { ++waits; });
  ASSERT_FALSE(opened.has_value());
  EXPECT_EQ(gw.requests_to("/v1/chat/completions").size(), 5u);
  EXPECT_EQ(waits, 4);
}

}  // namespace
}  // namespace dovek_core::session
