#pragma once

// Preparing a client's turn input for the engine: this machine's skills and commands resolved
// in its text, the visual workflow made ready when the message needs it, the selected visual
// described, and the attachments the client imported beforehand claimed. No session lock is held
// meanwhile; file work runs on the blocking pool.

#include <cstdint>
#include <expected>
#include <filesystem>
#include <functional>
#include <memory>
#include <optional>
#include <string>
#include <string_view>
#include <vector>

#include "async/fwd.h"
#include "dovek-app-server/attachments/classify.h"
#include "dovek-core/session/turns/input.h"
#include "dovek-protocol/v1/dovek.pb.h"

namespace dovek_async {
class Runtime;
}
namespace dovek_config {
struct Config;
}

namespace dovek_app_server::live {

// The connection's attachment imports, as a turn claims them.
class ImportClaims {
 public:
  virtual ~ImportClaims() = default;
  // The finished imports `import_ids` of message `input_id`, in request order, for conversation
  // `conversation_id`, checked for `model`; the connection settles whose imports they are. The
  // imports stay until `release`, so that a message whose turn did not begin can be sent again.
  [[nodiscard]] virtual dovek_async::Async<
      std::expected<std::vector<attachments::Attachment>, dovek_protocol::v1::Error>>
  claim(std::string conversation_id, std::string input_id, std::vector<std::string> import_ids,
        std::string model) const = 0;
  // Drops the imports of message `input_id` once its turn has begun.
  [[nodiscard]] virtual dovek_async::Async<void> release(std::string input_id) const = 0;
};

// A visual of the host's visual library.
struct Visual {
  std::string id;
  std::filesystem::path source;  // the visual's folder
  std::string format;            // "explainer", "canvas" or "note"
};

// The refusal of a visual on a host that has no library for the signed-in account.
inline constexpr std::string_view kVisualsUnavailable = "Visuals are unavailable on this host.";

class VisualLibrary {
 public:
  virtual ~VisualLibrary() = default;
  // The visual `id`, none when there is no such visual, or the library's error sentence.
  // Blocking.
  [[nodiscard]] virtual std::expected<std::optional<Visual>, std::string> find(std::string_view id) const = 0;
};

// What preparation needs of the server and the connection.
struct PrepareServices {
  dovek_async::Runtime* runtime = nullptr;  // its blocking pool runs the file work
  std::shared_ptr<const dovek_config::Config> config;
  std::filesystem::path skills_root;  // `skills` and `commands` live below it
  // The project skill folders of the session's working folder; none: no project skills. Blocking.
  std::function<std::vector<std::filesystem::path>()> project_skill_dirs;
  std::shared_ptr<const VisualLibrary> visuals;  // none: the host has no visual library
  // Readies the session's local canvas server; none: the host has none to start. The canvas
  // error's sentence on failure.
  std::function<dovek_async::Async<std::expected<void, std::string>>()> start_canvas;
  std::shared_ptr<const ImportClaims> imports;  // none: nothing was imported on this connection
  std::string conversation_id;
};

inline constexpr std::string_view kSelectedVisualName = "Selected visual.json";

// The prepared input of a checked turn input; `during_turn` when it steers a running turn.
[[nodiscard]] dovek_async::Async<std::expected<dovek_core::session::UserInput, dovek_protocol::v1::Error>>
prepare_input(const PrepareServices& services, const dovek_protocol::v1::TurnInput& input, std::string model,
              bool during_turn);

// The skills step alone: the slash-command admission refuses what cannot be sent as a message,
// else the message with the skills and commands it calls for. Blocking.
[[nodiscard]] std::expected<dovek_core::session::UserInput, dovek_protocol::v1::Error> resolve_skills(
    const PrepareServices& services, std::string_view text, bool during_turn);

// The selected visual's description, as the model is given it beside the message.
std::string selected_visual_json(const Visual& visual);

}  // namespace dovek_app_server::live
