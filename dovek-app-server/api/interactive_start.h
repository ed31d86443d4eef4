#pragma once

// Starting a loaded session's messaging with the root agents of other processes. Only one process
// of the machine may have a session interactive at a time; a refusal is told to the user as
// where the session is open. A server without a root-messaging runtime has messaging not
// enabled: the start gives nothing and the session loads without it.

#include <expected>
#include <filesystem>
#include <memory>
#include <optional>
#include <string>

#include "async/channel.h"
#include "async/fwd.h"
#include "dovek-protocol/v1/dovek.pb.h"
#include "session-store/root_agents/mailbox.h"

namespace dovek_app_server::api::interactive_start {

// One message another root agent sent this session, as the runtime hands it over.
struct RootDelivery {
  dovek_session_store::root_agents::mailbox::RootMessageTurn turn;
};
using Deliveries = dovek_async::Queue<RootDelivery>;
inline constexpr size_t kDeliveryCapacity = 16;

// What the runtime is told of the session.
struct SessionSettings {
  std::string session_id;
  std::filesystem::path cwd;
  std::string model;
};

// A session's running interactive messaging; it ends when the last handle goes.
class InteractiveMessaging {
 public:
  virtual ~InteractiveMessaging() = default;
};

struct StartError {
  enum class Kind : uint8_t { AlreadyActive, Unavailable };
  Kind kind = Kind::Unavailable;
  std::string text;
};

class RootMessagingRuntime {
 public:
  virtual ~RootMessagingRuntime() = default;
  // Blocking. `prior` is a handle the session had before, to carry over.
  [[nodiscard]] virtual std::expected<std::shared_ptr<InteractiveMessaging>, StartError> start_interactive(
      const SessionSettings& settings, std::shared_ptr<InteractiveMessaging> prior, const std::string& peer,
      std::shared_ptr<Deliveries> sender) const = 0;
};

struct Started {
  std::shared_ptr<InteractiveMessaging> messaging;
  std::shared_ptr<Deliveries> receiver;
};

// Blocking. Nothing without a runtime. A session interactive in another process is refused with
// "That session is open in another Velmora process ..." (code 4); another failure with its own
// text (code 6). Nothing is left behind after a refusal.
[[nodiscard]] std::expected<std::optional<Started>, dovek_protocol::v1::Error> start(
    const RootMessagingRuntime* runtime, const dovek_async::Executor& ex, SessionSettings settings,
    const std::string& peer);

}  // namespace dovek_app_server::api::interactive_start
