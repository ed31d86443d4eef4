#pragma once

// The chat's server session as the hosts are handed it, with its services. Below every room that
// takes it, so that a room's commands name their services without including the turn.

#include <cstdint>
#include <functional>
#include <memory>
#include <optional>
#include <string>
#include <string_view>

#include "async/fwd.h"
#include "config/paths.h"
#include "dovek-chat/app/sign_in.h"
#include "dovek-chat/session/catalog.h"
#include "dovek-chat/session/session.h"
#include "dovek-client/cancel.h"

namespace dovek_chat::app::skills::skill_catalogue {
class SkillCatalogue;
}
namespace dovek_chat::app::browser {
class BrowserMenu;
}
namespace dovek_chat::app::models::model_catalogue {
class ModelCatalogue;
}
namespace dovek_chat::app::plugins::integrations_service {
class IntegrationsService;
}
namespace dovek_chat::app::hosting::chat_account {
class ChatAccount;
}
namespace dovek_chat::app::mcp::mcp_service {
class McpService;
}
namespace dovek_chat::app::voice::voice_service {
class VoiceService;
}
namespace dovek_chat::app::remote::remote_service {
class RemoteControl;
}
namespace dovek_chat::app::memory::memory_service {
class ChatMemory;
}
namespace dovek_chat::app::status::status_service {
class StatusService;
}

namespace dovek_chat::app::hosting::session_context {

// How the account dialog that a turn asked for ended.
enum class SignInAgain : uint8_t { Cancelled, SameAccount, OtherAccount };

inline constexpr std::string_view kSignedInAsOther = "You signed in as someone else; this chat moves to a new session.";
inline constexpr std::string_view kSignedInAgain =
    "You are signed in again. The turn stopped partway; send a message to go on.";

// The chat's server session as the hosts use it. The chat wires every service below; one left
// out (by a test that needs none of its commands) makes a host that needs it end its step with
// `missing_service`.
struct SessionContext {
  std::shared_ptr<dovek_chat::session::ServerSession> session;
  // The running turn's interrupt: Esc and Ctrl+C set it.
  dovek_client::cancel::Cancellation cancel;
  dovek_async::Executor blocking;
  // Shows the account dialog after the server asked for a new sign-in; none: no dialog here, as
  // if it was cancelled.
  std::function<dovek_async::Async<SignInAgain>()> sign_in_again;
  // The base of `/status`, the rows the chat knows without its session; none: `/status` prints
  // nothing.
  std::shared_ptr<const status::status_service::StatusService> status;
  // The skills and custom commands a draft can name and /skills lists.
  std::shared_ptr<const skills::skill_catalogue::SkillCatalogue> skills{};
  // The `/browser` menu.
  std::shared_ptr<const browser::BrowserMenu> browser{};
  // The models the pickers offer and who is signed in for them; none: no models to pick.
  std::shared_ptr<const models::model_catalogue::ModelCatalogue> models{};
  // The plugin integrations of the chat's account.
  std::shared_ptr<const plugins::integrations_service::IntegrationsService> integrations{};
  // The account the chat's calls to the maker's services go out as, read again after a sign-in;
  // none: nothing to read again.
  std::shared_ptr<hosting::chat_account::ChatAccount> account{};
  // The MCP dialog's actions; its reload needs none.
  std::shared_ptr<const mcp::mcp_service::McpService> mcp{};
  // Voice calls for the chat's account.
  std::shared_ptr<const voice::voice_service::VoiceService> voice{};
  // Remote control of the chat's state root.
  std::shared_ptr<const remote::remote_service::RemoteControl> remote{};
  // The chat's long-term memory, for /memory, /remember and /forget.
  std::shared_ptr<const memory::memory_service::ChatMemory> memory{};
  // The state root's files (config.toml, config.lock).
  std::optional<dovek_config::paths::Paths> paths{};
  // How /login signs in.
  std::shared_ptr<sign_in::AccountAuthDriver> sign_in{};
  // The other servers the agents stage lists sessions of; none: only the session's own.
  dovek_chat::session::catalog::Discover stage_sources{};
};

// The error of a host whose service the context lacks. The chat wires every service of its
// context, so this is a fault of the code that built the context, never an answer to the user.
std::string missing_service(std::string_view service);

}  // namespace dovek_chat::app::hosting::session_context
