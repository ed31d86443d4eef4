#include "dovek-tools/user_input_prompters.h"

#include "async/awaitable.h"

namespace dovek_tools::request_user_input {

std::string message(RequestUserInputPromptError e) {
  return e == RequestUserInputPromptError::Unsupported ? "request_user_input is not supported in non-interactive mode"
                                                       : "request_user_input was cancelled before receiving a response";
}

dovek_async::Async<PromptResult> SerializedUserInputPrompter::request_user_input(RequestUserInputArgs args,
                                                                                 CancelToken cancel) const {
  auto permit = co_await gate_.acquire(cancel);
  if (!permit) co_return std::unexpected(RequestUserInputPromptError::Cancelled);
  co_return co_await inner_->request_user_input(std::move(args), cancel);
}

dovek_async::Async<PromptResult> UnsupportedUserInputPrompter::request_user_input(RequestUserInputArgs,
                                                                                  CancelToken) const {
  co_return std::unexpected(RequestUserInputPromptError::Unsupported);
}

std::string RequestUserInputToolError::message() const {
  return std::visit(
      [](const auto& v) -> std::string {
        using T = std::decay_t<decltype(v)>;
        if constexpr (std::is_same_v<T, Invalid>) return v.error.message();
        else if constexpr (std::is_same_v<T, Prompt>) return request_user_input::message(v.error);
        else return "failed to serialize request_user_input response: " + v.json_error;
      },
      value);
}

std::optional<std::string> RequestUserInputToolError::cause() const {
  return std::visit(
      [](const auto& v) -> std::optional<std::string> {
        using T = std::decay_t<decltype(v)>;
        if constexpr (std::is_same_v<T, Invalid>) return v.error.message();
        else if constexpr (std::is_same_v<T, Prompt>) return request_user_input::message(v.error);
        else return v.json_error;
      },
      value);
}

}  // namespace dovek_tools::request_user_input
