#pragma once

// Questions to a person, shared by the approval and user-input prompters: each question gets an
// id, goes to the clients of its audience, waits as pending (a client attaching later is shown it
// again), and ends on an admitted client's answer, the time-out, the tool call's cancellation or
// the loss of its audience. Every end of a registered question is announced once with the
// prompter's "resolved" notification. The waiting questions live on the session's loop, which
// runs their ends and the sends that announce them one at a time, in the order they come.

#include <chrono>
#include <cstdint>
#include <functional>
#include <memory>
#include <optional>
#include <string>
#include <string_view>

#include "async/fwd.h"
#include "async/loop.h"
#include "dovek-app-server/subscribers.h"
#include "execution-contracts/cancel.h"

namespace dovek_protocol::v1 {
struct Notification;
}

namespace dovek_app_server::prompts {

using dovek_execution_contracts::cancel::CancelToken;

// Who is shown a question and who may answer it.
enum class Audience : uint8_t {
  All,               // the attached client, whatever it is
  LocalInteractive,  // the attached client when it is the machine's own interactive client
  Native,            // the attached client when it shows native approvals itself
};

template <class A>
struct Asked {
  enum class End : uint8_t { Answered, TimedOut, Cancelled, Closed, NotDelivered };
  End end = End::NotDelivered;
  std::optional<A> answer;  // with Answered
};

// A random version-4 UUID in its 36-character form; a failing random source ends the caller
// with an exception whose text begins "could not retrieve random bytes for uuid: ".
std::string new_request_id();

template <class A>
class Prompts {
 public:
  // The "resolved" notification of a question id.
  using Resolved = std::function<dovek_protocol::v1::Notification(const std::string& id)>;
  // The question's notification, given its id.
  using Build = std::function<dovek_protocol::v1::Notification(const std::string& id)>;

  // `loop` is the session's; without one (a test's own event loop) everything runs in place.
  Prompts(subscribers::Subscribers subscribers, Resolved resolved, Audience audience,
          std::optional<dovek_async::Loop> loop = std::nullopt);

  // Asks and waits, from any loop. Dropping the wait ends the question as any other end does.
  [[nodiscard]] dovek_async::Async<Asked<A>> ask(Build build, Audience audience, std::chrono::nanoseconds timeout,
                                                 CancelToken cancel) const;
  // True when `id` waits and `client` may answer it; the answer then ends the question.
  [[nodiscard]] dovek_async::Async<bool> respond(std::string id, A answer, subscribers::ClientId client) const;
  // Shows `client` alone every waiting question it may see. On the session's loop, right after
  // the client was added, so that a question asked meanwhile reaches it once.
  void replay(subscribers::ClientId client) const;
  // Ends every waiting question with `refusal`.
  [[nodiscard]] dovek_async::Async<void> answer_all(A refusal) const;
  // On the session's loop.
  bool is_pending() const;

  const std::optional<dovek_async::Loop>& loop() const;

  Audience audience() const;
  const subscribers::Subscribers& subscribers() const;

  struct Core;

 private:
  std::optional<dovek_async::Loop> loop_;
  std::shared_ptr<Core> core_;
};

}  // namespace dovek_app_server::prompts
