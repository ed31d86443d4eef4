#pragma once

// Background titles of saved sessions: the first plain message of a session starts one task that
// asks the model for a short title and writes it into the session's overlay, unless somebody
// titled, archived or already tried the session. At most four such tasks run in the process; a
// task never delays a turn and reports failures only to the log.

#include <atomic>
#include <chrono>
#include <cstdint>
#include <filesystem>
#include <memory>
#include <optional>
#include <string>

#include "async/fwd.h"

namespace dovek_core::session {
class ChatSession;
struct PreparedRequest;
}  // namespace dovek_core::session
namespace dovek_core::session::input {
struct UserInput;
}  // namespace dovek_core::session::input
namespace dovek_runtime::credentials {
class CredentialProvider;
}  // namespace dovek_runtime::credentials

namespace dovek_runtime::session_title {

inline constexpr size_t kTitlePermits = 4;
inline constexpr std::chrono::seconds kTitleTimeout{15};

class SessionTitle;

// A title request ready to run; `start` consumes it.
struct PendingTitle {
  std::shared_ptr<const dovek_core::session::PreparedRequest> request;
  std::filesystem::path transcript_path;
  std::string account_id;
  std::shared_ptr<const credentials::CredentialProvider> credentials;
  std::weak_ptr<SessionTitle> owner;

  // Starts the title task on `ex` (its overlay and model work go to `blocking`) unless the
  // session already started one; returns at once. The task claims the session in its overlay,
  // which needs the transcript on disk: the caller starts it once the turn has recorded its input
  // (`TurnContext::input_recorded`).
  void start(dovek_async::Executor ex, dovek_async::Executor blocking) &&;
};

// One per session, shared by the front end; the title task holds it only weakly. Dropping the
// last handle aborts a task still running.
class SessionTitle {
 public:
  explicit SessionTitle(std::chrono::milliseconds timeout = kTitleTimeout) : timeout_(timeout) {}
  ~SessionTitle();
  SessionTitle(const SessionTitle&) = delete;
  SessionTitle& operator=(const SessionTitle&) = delete;

  // A pending title when this turn's input is the first, plain, non-blank message of a saved
  // session. Changes nothing.
  static std::optional<PendingTitle> prepare(const std::shared_ptr<SessionTitle>& self,
                                             const dovek_core::session::ChatSession& session,
                                             const dovek_core::session::input::UserInput& input,
                                             std::shared_ptr<const credentials::CredentialProvider> credentials,
                                             std::string account_id);

  // Waits until a started title task has ended, whatever its outcome. Never fails.
  dovek_async::Async<void> wait();
  // Stops a started title task without waiting for it: it ends at its next step and logs nothing
  // (a cancelled turn's run does not wait for its title).
  void cancel();

  struct Slot;

 private:
  friend struct PendingTitle;
  std::chrono::milliseconds timeout_;
  // Set by the first start and never cleared, so a session starts at most one title task, also
  // when that one found no free permit.
  std::atomic<bool> started_{false};
  // Front ends, the task's caller and an interrupt reach the task from different threads: each
  // takes it whole.
  std::atomic<std::shared_ptr<Slot>> slot_;
};

// The process-wide permits of title tasks, for tests that fill them.
bool try_take_title_permit();
void give_title_permit();

}  // namespace dovek_runtime::session_title
