#include "dovek-app-server/api/interactive_start.h"

#include <gtest/gtest.h>

#include "async/runtime.h"

namespace dovek_app_server::api::interactive_start {
namespace {

namespace v1 = dovek_protocol::v1;

class FakeRuntime final : public RootMessagingRuntime {
 public:
  std::expected<std::shared_ptr<InteractiveMessaging>, StartError> start_interactive(
      const SessionSettings& settings, std::shared_ptr<InteractiveMessaging> prior, const std::string& peer,
      std::shared_ptr<Deliveries> sender) const override {
    seen_id = settings.session_id;
    seen_peer = peer;
    had_prior = prior != nullptr;
    this->sender = std::move(sender);
    if (refusal) return std::unexpected(*refusal);
    return std::make_shared<InteractiveMessaging>();
  }
  std::optional<StartError> refusal;
  mutable std::string seen_id, seen_peer;
  mutable bool had_prior = true;
  mutable std::shared_ptr<Deliveries> sender;
};

TEST(InteractiveStartTest, NotEnabledWithoutARuntime) {
  dovek_async::Runtime rt(1, 1);
  auto started = start(nullptr, rt.executor(), {.session_id = "s", .cwd = "/w", .model = "m"}, "CLI");
  ASSERT_TRUE(started);
  EXPECT_FALSE(*started);
}

TEST(InteractiveStartTest, RefusalsAndTheStartedMessaging) {
  dovek_async::Runtime rt(1, 1);
  struct Row {
    const char* name;
    std::optional<StartError> refusal;
    std::optional<v1::Error> error;
  };
  const Row rows[] = {
      {"started", std::nullopt, std::nullopt},
      {"open in another process", StartError{StartError::Kind::AlreadyActive, "session s is already active"},
       v1::Error{v1::ErrorCode::Conflict,
                 "That session is open in another Velmora process (the Dovek daemon or another terminal); continue "
                 "it there, or quit that one first"}},
      {"unavailable", StartError{StartError::Kind::Unavailable, "interactive session has no writer"},
       v1::Error{v1::ErrorCode::Internal, "interactive session has no writer"}},
  };
  for (const Row& row : rows) {
    FakeRuntime runtime;
    runtime.refusal = row.refusal;
    auto started = start(&runtime, rt.executor(), {.session_id = "s", .cwd = "/w", .model = "m"}, "CLI");
    EXPECT_EQ(runtime.seen_id, "s") << row.name;
    EXPECT_EQ(runtime.seen_peer, "CLI") << row.name;
    EXPECT_FALSE(runtime.had_prior) << row.name;
    ASSERT_TRUE(runtime.sender) << row.name;
    if (row.error) {
      ASSERT_FALSE(started) << row.name;
      EXPECT_EQ(started.error().code, row.error->code) << row.name;
      EXPECT_EQ(started.error().message, row.error->message) << row.name;
      // The queue went with the refusal: the runtime can deliver nothing on it.
      RootDelivery late;
      EXPECT_EQ(runtime.sender->try_send(late), dovek_async::TrySend::Closed) << row.name;
      continue;
    }
    ASSERT_TRUE(started && *started) << row.name;
    EXPECT_TRUE((*started)->messaging);
    EXPECT_EQ((*started)->receiver, runtime.sender);
  }
}

}  // namespace
}  // namespace dovek_app_server::api::interactive_start
