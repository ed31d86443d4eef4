#include <gtest/gtest.h>

#include <optional>
#include <string>

#include "dovek-tools/service/agents.h"
#include "dovek-tools/service/image_gen.h"
#include "dovek-tools/service/memory_tools.h"
#include "dovek-tools/service/search_api/args.h"
#include "dovek-tools/user_input_prompters.h"
#include "dovek-tools/workspace/canvas.h"
#include "http/grpc_status.h"

namespace dovek_tools {
namespace {

TEST(ServiceToolErrors, MessagesAndCauses) {
  struct Case {
    std::string message;
    std::optional<std::string> cause;
    std::string want;
    std::optional<std::string> want_cause;
  } cases[] = {
      {image_gen::Error::operation("op1", image_gen::Error{image_gen::Error::Transport{}}).message(), std::nullopt,
       "Image operation op1: Image service connection failed; recover the same operation. Use image_gen with "
       "recover_operation_id=op1; do not generate again",
       std::nullopt},
      {image_gen::Error{image_gen::Error::Rpc{14}}.message(), std::nullopt,
       "Image service returned The service is currently unavailable; recover the same operation", std::nullopt},
      {search_api::WebToolError::grpc(std::string(dovek_http::grpc_status::code_name(14))).message(), std::nullopt,
       "Search API RPC failed (Unavailable)", std::nullopt},
      {search_api::WebToolError::credentials(std::nullopt).message(), std::nullopt, "(cancelled by user)",
       std::nullopt},
      {search_api::WebToolError::credentials("sign in first").message(), std::nullopt, "sign in first", std::nullopt},
      {search_api::WebToolError::json("bad").message(), search_api::WebToolError::json("bad").cause(),
       "Invalid web_run arguments: bad", "bad"},
      {memory_tools::MemoryToolError{memory_tools::MemoryToolError::Memory{{"memory entry was not found", {}}}}
           .message(),
       std::nullopt, "memory entry was not found", std::nullopt},
      {canvas::CanvasError{canvas::CanvasError::Cancelled{}}.message(), std::nullopt, "Opening Canvas was interrupted.",
       std::nullopt},
      {agents::message(agents::AgentMessageValidationError::TooLong), std::nullopt,
       "message exceeds the 32768 byte limit", std::nullopt},
      {std::string(agents::to_string(agents::AgentState::Interrupted)), std::nullopt, "interrupted", std::nullopt},
      {request_user_input::message(request_user_input::RequestUserInputPromptError::Cancelled), std::nullopt,
       "request_user_input was cancelled before receiving a response", std::nullopt},
  };
  for (const auto& c : cases) {
    EXPECT_EQ(c.message, c.want);
    EXPECT_EQ(c.cause, c.want_cause) << c.want;
  }
  auto nested =
      image_gen::Error::operation("b", image_gen::Error::operation("a", image_gen::Error{image_gen::Error::Busy{}}));
  EXPECT_EQ(nested.cause(), image_gen::Error::operation("a", image_gen::Error{image_gen::Error::Busy{}}).message());
}

}  // namespace
}  // namespace dovek_tools
