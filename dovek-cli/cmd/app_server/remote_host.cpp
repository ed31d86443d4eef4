/*
 * Builds what the daemon needs for remote control: a supervisor, the factory it calls to make a
 * host from a set of settings, and an adapter that passes update requests on to the daemon's
 * update control. The factory outlives the call that makes it, so it owns copies of what it needs.
 * A host that cannot be made is reported as an error value rather than thrown.
 */
#include "dovek-cli/cmd/app_server/remote_host.h"

#include "async/awaitable.h"
#include "async/loop.h"
#include "dovek-app-server/hub.h"
#include "dovek-cli/cmd/daemon_update.h"
#include "dovek-remote/credentials.h"
#include "dovek-remote/host.h"
#include "dovek-remote/launcher.h"
#include "dovek-remote/maintenance.h"
#include "dovek-remote/relay.h"
#include "env/environment.h"
#include "velmora-program/cli.h"
#include "velmora-program/exec_lines.h"

namespace velmora::cmd::app_server::daemon {

namespace {

class UpdateMaintenance final : public dovek_remote::maintenance::DaemonMaintenance {
 public:
  explicit UpdateMaintenance(std::shared_ptr<daemon_update::DaemonUpdateControl> control)
      : control_(std::move(control)) {}
  dovek_async::Async<std::expected<dovek_protocol::v1::DaemonUpdateResponse, dovek_protocol::v1::Error>> update(
      bool start) override {
    // The local copy lives in the coroutine frame, so the control outlasts a suspension even if
    // this object is released before the update finishes.
    auto control = control_;
    auto op = control->update(start);
    co_return co_await std::move(op);
  }

 private:
  std::shared_ptr<daemon_update::DaemonUpdateControl> control_;
};

}  // namespace

std::shared_ptr<dovek_remote::maintenance::DaemonMaintenance> daemon_maintenance(
    const dovek_config::paths::Paths& paths) {
  auto exe = velmora_program::exec_lines::current_executable();
  // Without the path of the running executable there is nothing to hand the update control; the
  // null result means that updates are refused.
  if (!exe) return nullptr;
  return std::make_shared<UpdateMaintenance>(
      std::make_shared<daemon_update::DaemonUpdateControl>(paths.root(), *exe, dovek_env::Environment::capture()));
}

dovek_remote::supervisor::HostFactory make_host(const dovek_config::paths::Paths& paths,
                                                const dovek_config::Config& config, HostContext context) {
  // The address and audit path are worked out now and held by value, because `paths` and `config`
  // are references that may be gone when the factory runs.
  return [address = std::string(config.resolved_managed_agents_url()),
          audit = paths.app_server_dir() / "remote-audit.jsonl",
          context = std::move(context)](const dovek_remote::config::RemoteControl& settings)
             -> std::expected<std::shared_ptr<dovek_remote::host::Host>, dovek_remote::Error> {
    // The name is set before the relay address is checked, so the server takes the new name even
    // when no host results.
    if (context.server) context.server->origin().name.set(settings.name);
    // One credentials object is shared by the launcher and the host, so both work from the same
    // one within a host; the next call of the factory makes another.
    auto credentials = std::make_shared<const dovek_remote::credentials::HostCredentials>(context.credentials);
    auto relay = dovek_remote::relay::Relay::create(address);
    if (!relay) return std::unexpected(relay.error());
    if (!context.server) return std::unexpected(dovek_remote::Error::failed("The app-server did not start."));
    auto launcher = std::make_shared<dovek_remote::launcher::AppServerLauncher>(context.executor, audit, context.server,
                                                                                credentials, context.maintenance);
    const auto& hub = context.server->origin().hub;
    return std::make_shared<dovek_remote::host::RelayHost>(dovek_remote::host::RelayHostParts{
        .relay = std::move(*relay),
        .installation_id = settings.installation_id,
        .name = settings.name,
        .machine = dovek_remote::host::this_machine(velmora_program::kVersion),
        .credentials = credentials,
        .launcher = std::move(launcher),
        .outbox = hub ? hub->outbox(context.server->paths().root()) : nullptr,
        .blocking = context.server->blocking(),
    });
  };
}

std::shared_ptr<dovek_remote::supervisor::Supervisor> remote_supervisor(const dovek_config::paths::Paths& paths,
                                                                        const dovek_config::Config& config,
                                                                        HostContext context,
                                                                        dovek_remote::supervisor::HostFactory hosts,
                                                                        dovek_async::Executor blocking) {
  // `context` is used only on this path; a caller that supplies its own factory has it ignored.
  if (!hosts) hosts = make_host(paths, config, std::move(context));
  // The daemon's loop, which makes it, keeps it.
  return dovek_remote::supervisor::Supervisor::create(paths, std::move(hosts), dovek_async::current_loop().value(),
                                                      std::move(blocking));
}

}  // namespace velmora::cmd::app_server::daemon
