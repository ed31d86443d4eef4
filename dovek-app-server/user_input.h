#pragma once

// The questions of request_user_input asked of the clients attached to a session: sent as a
// UserInputRequested notification, answered or declined by a client, or ended after 1,800
// seconds (with the automatic answers when the question allows them) or by cancellation.

#include <chrono>
#include <memory>
#include <optional>

#include "dovek-app-server/prompts.h"
#include "dovek-app-server/subscribers.h"
#include "dovek-tools/user_input_prompters.h"

namespace dovek_protocol::v1 {
struct UserInputRespondRequest;
}

namespace dovek_app_server::user_input {

using dovek_tools::request_user_input::CancelToken;
using dovek_tools::request_user_input::PromptResult;
using dovek_tools::request_user_input::RequestUserInputArgs;
using dovek_tools::request_user_input::RequestUserInputResponse;

inline constexpr std::chrono::seconds kUserInputTimeout{1'800};

// A client's answers, or none when it declined.
using Answer = std::optional<RequestUserInputResponse>;

class RemoteUserInputPrompter final : public dovek_tools::request_user_input::UserInputPrompter {
 public:
  // The prompter of a session of the program's own engine: the attached client is shown every
  // question and may answer it, if it answers user input at all.
  [[nodiscard]] static std::shared_ptr<RemoteUserInputPrompter> create(
      subscribers::Subscribers subscribers, std::optional<dovek_async::Loop> loop = std::nullopt);
  // An external agent's session uses Native: only an attached native client is asked. The
  // waiting questions live on `loop`, the session's.
  RemoteUserInputPrompter(subscribers::Subscribers subscribers, prompts::Audience audience,
                          std::chrono::nanoseconds timeout = kUserInputTimeout,
                          std::optional<dovek_async::Loop> loop = std::nullopt);

  [[nodiscard]] dovek_async::Async<PromptResult> request_user_input(RequestUserInputArgs args,
                                                                    CancelToken cancel) const override;
  // On the session's loop, as is replay.
  bool is_pending() const { return prompts_.is_pending(); }
  void replay(subscribers::ClientId client) const { prompts_.replay(client); }
  // A client's answer, from any loop; true when taken. A declined request drops its answers.
  [[nodiscard]] dovek_async::Async<bool> respond(const dovek_protocol::v1::UserInputRespondRequest& request,
                                                 subscribers::ClientId client) const;
  // Declines every waiting question (the session shuts down).
  [[nodiscard]] dovek_async::Async<void> decline_all() const { return prompts_.answer_all(std::nullopt); }
  const std::optional<dovek_async::Loop>& loop() const { return prompts_.loop(); }

 private:
  std::chrono::nanoseconds timeout_;
  prompts::Prompts<Answer> prompts_;
};

}  // namespace dovek_app_server::user_input
