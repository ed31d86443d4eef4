#pragma once

// The local end of a relay stream: one remote client connection of the running app-server, fed
// the stream's incoming frames and reporting its output to the serve loop. Every session that a
// remote client starts or resumes leaves a line in the audit file.

#include <filesystem>
#include <memory>
#include <optional>
#include <string>
#include <string_view>
#include <vector>

#include "async/task.h"
#include "dovek-remote/credentials.h"
#include "dovek-remote/maintenance.h"
#include "dovek-remote/streams.h"

namespace dovek_app_server::server {
class Server;
}

namespace dovek_remote::launcher {

inline constexpr std::string_view kSignInChanged =
    "This host's sign-in changed or is unavailable; reconnect remote control after signing in";
inline constexpr std::string_view kNoUpdates = "This host does not support daemon updates";

class AppServerLauncher final : public streams::Launcher {
 public:
  // Each stream's tasks run on `executor`.
  AppServerLauncher(dovek_async::Executor executor, std::filesystem::path audit_log,
                    std::shared_ptr<dovek_app_server::server::Server> server,
                    std::shared_ptr<const credentials::HostCredentials> credentials,
                    std::shared_ptr<maintenance::DaemonMaintenance> maintenance)
      : executor_(std::move(executor)),
        audit_log_(std::move(audit_log)),
        server_(std::move(server)),
        credentials_(std::move(credentials)),
        maintenance_(std::move(maintenance)) {}

  // Starts the connection in a task of its own; a connection that cannot be made is logged and
  // ends the stream.
  [[nodiscard]] std::expected<void, Error> launch(const std::string& stream_id, streams::Input input,
                                                  streams::Events events) override;
  // Cancels each stream's input task (a daemon update it waits on, a frame it hands over), which
  // ends its connection, then waits for both tasks of every stream. New streams may follow.
  [[nodiscard]] dovek_async::Async<void> join_streams() override;

 private:
  dovek_async::Executor executor_;
  std::filesystem::path audit_log_;
  std::shared_ptr<dovek_app_server::server::Server> server_;
  std::shared_ptr<const credentials::HostCredentials> credentials_;
  std::shared_ptr<maintenance::DaemonMaintenance> maintenance_;
  // The tasks of the streams started and not yet seen ended. Like the stream table, touched only
  // by the serve loop that launches and joins: no lock.
  std::vector<dovek_async::TaskHandle<void>> inputs_;
  std::vector<dovek_async::TaskHandle<void>> outputs_;
};

// The audit line of a frame that starts or resumes a session, without its line feed; none for
// any other frame.
std::optional<std::string> audit_line(const std::string& stream_id, std::string_view frame, int64_t at);

}  // namespace dovek_remote::launcher
