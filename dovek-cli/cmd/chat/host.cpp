/*
 * Words the reasons why a chat stays in its terminal, and hands over and shuts down the server
 * such a chat owns. A daemon failure supplies its text to the wider reason, which notice() wraps
 * in a full sentence.
 */
#include "dovek-cli/cmd/chat/host.h"

#include "async/awaitable.h"
#include "dovek-app-server/hub.h"

namespace velmora::cmd::chat::host {

std::string DaemonFailure::text() const {
  switch (kind) {
    case Kind::CouldNotStart:
      return "the Dovek daemon could not start";
    case Kind::NotUpdated:
      return "the Dovek daemon runs Velmora " + version +
             " and did not restart for this update (velmora app-server restart restarts it)";
    case Kind::Newer:
      return "the Dovek daemon runs a newer Velmora (" + version + "); restart velmora";
    case Kind::Stopped:
      return "the Dovek daemon was stopped (velmora app-server start runs it again)";
    case Kind::KeepsGoingAway:
      return "the Dovek daemon keeps going away; it is tried again in a minute";
  }
  return {};
}

std::string TerminalOnlyReason::text() const {
  switch (kind) {
    case Kind::Daemon:
      // Equality of two Daemon reasons compares this text, so it also decides whether they count
      // as the same.
      return failure.text();
    case Kind::NoDaemon:
      return "--no-daemon";
    case Kind::NoMemory:
      return "--no-memory";
    case Kind::ComputerUse:
      return "computer use is set up for this terminal";
    case Kind::FolderOutside:
      return "this folder is outside the Dovek daemon's folders; " + std::string(kTrustHint);
    case Kind::SessionOutside:
      return "the session was saved outside the Dovek daemon's folders; " + std::string(kTrustHint);
    case Kind::OpenFailed:
      return "the Dovek daemon could not open this session";
  }
  return {};
}

// Adds the closing period, so the texts carry none.
std::string TerminalOnlyReason::notice() const { return "This session runs in this terminal only: " + text() + "."; }

dovek_async::Async<void> HubTerminalServer::shutdown_hub() {
  // Reads hub_ through this, so the server must outlive the returned operation.
  auto op = hub_->shutdown();
  co_await std::move(op);
}

std::unique_ptr<TerminalServer> ChatHost::take_server() {
  // The slot is left null, so a second caller gets null.
  std::lock_guard lock(server_mu);
  return std::move(server);
}

}  // namespace velmora::cmd::chat::host
