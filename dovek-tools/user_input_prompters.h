#pragma once

// Asking the person the questions of request_user_input, and that tool's errors.

#include <expected>
#include <memory>
#include <string>
#include <variant>

#include "async/fwd.h"
#include "dovek-tools/approval.h"
#include "execution-contracts/cancel.h"
#include "execution-contracts/request_user_input.h"

namespace dovek_tools::request_user_input {

using dovek_execution_contracts::cancel::CancelToken;
using dovek_execution_contracts::request_user_input::RequestUserInputArgs;
using dovek_execution_contracts::request_user_input::RequestUserInputResponse;
using dovek_execution_contracts::request_user_input::RequestUserInputValidationError;

enum class RequestUserInputPromptError : uint8_t { Unsupported, Cancelled };
std::string message(RequestUserInputPromptError e);

using PromptResult = std::expected<RequestUserInputResponse, RequestUserInputPromptError>;

class UserInputPrompter {
 public:
  virtual ~UserInputPrompter() = default;
  // `args` are normalised (RequestUserInputArgs::normalized_for_prompt).
  [[nodiscard]] virtual dovek_async::Async<PromptResult> request_user_input(RequestUserInputArgs args,
                                                                            CancelToken cancel) const = 0;
};

// Shares the approval prompter's gate: approvals and questions never interleave.
class SerializedUserInputPrompter final : public UserInputPrompter {
 public:
  SerializedUserInputPrompter(std::shared_ptr<const UserInputPrompter> inner, approval::ApprovalGate gate)
      : inner_(std::move(inner)), gate_(std::move(gate)) {}
  [[nodiscard]] dovek_async::Async<PromptResult> request_user_input(RequestUserInputArgs args,
                                                                    CancelToken cancel) const override;

 private:
  std::shared_ptr<const UserInputPrompter> inner_;
  approval::ApprovalGate gate_;
};

// Runs that cannot ask anybody.
class UnsupportedUserInputPrompter final : public UserInputPrompter {
 public:
  [[nodiscard]] dovek_async::Async<PromptResult> request_user_input(RequestUserInputArgs args,
                                                                    CancelToken cancel) const override;
};

struct RequestUserInputToolError {
  struct Invalid {
    RequestUserInputValidationError error;
  };
  struct Prompt {
    RequestUserInputPromptError error;
  };
  struct Serialize {
    std::string json_error;
  };
  std::variant<Invalid, Prompt, Serialize> value;

  std::string message() const;
  std::optional<std::string> cause() const;
};

}  // namespace dovek_tools::request_user_input
