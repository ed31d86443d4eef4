#pragma once

// What a turn starts from: the user's words with their attachments, or a generated input of
// another origin (a goal continuation, a finished browser action, an automation, ...).

#include <optional>
#include <string>
#include <variant>
#include <vector>

#include "session-store/agent_message.h"
#include "session-store/format/activity.h"
#include "session-store/records/format/images.h"
#include "session-store/root_agents/mailbox.h"
#include "session-store/skills.h"

namespace dovek_core::session::input {

struct ImageAttachment {
  std::string bytes;
  std::string mime;
  std::optional<dovek_session_store::format::ImageDetail> detail;
  // The file it came from, shown to clients; the engine and the transcript do not keep it.
  std::optional<std::string> name;
};

struct DocumentAttachment {
  std::string mime;
  std::string bytes;
  std::string name;
};

struct InputOrigin {
  struct User {};
  struct GoalContinuation {};
  struct BrowserActionComplete {
    dovek_session_store::format::CredentialFill record;
  };
  struct Automation {
    std::string automation_id;
  };
  struct TaskNotification {
    std::string task_id;
    dovek_session_store::format::TaskKind kind = dovek_session_store::format::TaskKind::Megaplan;
  };
  struct AgentMessage {
    dovek_session_store::agent_message::AgentMessage message;
  };
  struct RootMessage {
    dovek_session_store::root_agents::mailbox::RootMessageTurn turn;
  };
  std::variant<User, GoalContinuation, BrowserActionComplete, Automation, TaskNotification, AgentMessage, RootMessage>
      value;
};

// Its copies, moves and destruction (the origin's visit among them) are compiled once, in
// input.cpp, not in every source that passes an input along.
struct UserInput {
  UserInput();
  UserInput(const UserInput&);
  UserInput(UserInput&&) noexcept;
  UserInput& operator=(const UserInput&);
  UserInput& operator=(UserInput&&) noexcept;
  ~UserInput();

  std::string text;
  std::vector<ImageAttachment> images;
  std::vector<DocumentAttachment> documents;
  std::vector<dovek_session_store::skills::SkillContext> skill_contexts;
  std::vector<dovek_session_store::skills::SkillMention> skill_mentions;
  std::vector<dovek_session_store::agent_message::AgentMessage> agent_messages;
  InputOrigin origin;

  static UserInput text_only(std::string text) {
    UserInput in;
    in.text = std::move(text);
    return in;
  }
  // The input the model gets when a browser action completes.
  static UserInput browser_action_complete(dovek_session_store::format::CredentialFill record);

  bool is_goal_continuation() const { return std::holds_alternative<InputOrigin::GoalContinuation>(origin.value); }
};

// "[Browser action completed] {status} · {origin}. Continue the user's existing task ..."
std::string browser_action_text(const dovek_session_store::format::CredentialFill& record);

}  // namespace dovek_core::session::input

namespace dovek_core::session {
using input::UserInput;
}  // namespace dovek_core::session
