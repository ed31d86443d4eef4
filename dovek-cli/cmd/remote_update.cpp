/*
 * Carries out an update request to another machine, from loading the config to the exit status.
 * The outer function builds the runtime, the token refresher and the control client, then blocks
 * on one coroutine. That coroutine asks the machine and afterwards drains the refresher, leaving
 * both results in optionals owned by the blocked caller. Failures come back as CliError values,
 * while an update that the device reports as failed gives exit status 1 without an error.
 */
#include "dovek-cli/cmd/remote_update.h"

#include "async/race.h"
#include "async/runtime.h"
#include "config/config.h"
#include "config/paths.h"
#include "dovek-auth/refresh.h"
#include "dovek-auth/storage.h"
#include "dovek-cli/cmd/remote.h"
#include "dovek-remote/control.h"
#include "dovek-runtime/credentials.h"
#include "text/terminal.h"
#include "velmora-program/standard_output.h"

namespace velmora::cmd {

namespace {

using dovek_async::Async;
namespace pv1 = dovek_protocol::v1;

void say(const std::string& line) { velmora_program::standard_output::put(stdout, line + "\n"); }

// What the relay or the device sent, on the line it is printed on: its controls as escapes, so it
// drives no terminal.
std::string device_text(std::string_view text) {
  std::string out;
  dovek_text::append_controls_escaped(out, text);
  return out;
}

// Lists the machines, picks the one meant and asks it; prints what it says.
[[nodiscard]] Async<std::expected<int, velmora_program::CliError>> ask(const dovek_remote::control::Control& control,
                                                                       velmora_program::UpdateArgs args) {
  auto listing = control.list_hosts();
  auto machines = co_await std::move(listing);
  if (!machines)
    co_return std::unexpected(velmora_program::CliError("Could not list your devices", {machines.error().message}));
  // Dereferences args.host unchecked, so the caller must have set it. The listing comes first
  // because the user may give a name, while the request below needs an id.
  auto machine = remote::resolve_machine(*machines, *args.host);
  if (!machine) co_return std::unexpected(machine.error());
  // One call serves both modes: with --status the start flag is false and the device is only asked
  // to report.
  auto request = control.update_host(machine->host_id, /*start=*/!args.status);
  auto answer = co_await std::move(request);
  if (!answer) co_return std::unexpected(velmora_program::CliError(answer.error().message));
  // Printed before the operation is looked at, so the running version appears even when an error
  // is returned below.
  say(device_text(machine->name) + " runs Velmora " + device_text(answer->running_version) + ".");
  // A missing operation is a normal answer to --status and exits 0. After a start request it
  // leaves the outcome unknown, so it becomes an error.
  if (!answer->operation) {
    if (args.status) {
      say("No remote update has been started on this device.");
      co_return 0;
    }
    co_return std::unexpected(velmora_program::CliError(
        "The device did not return an update operation. Check its update status before retrying."));
  }
  say(device_text(answer->operation->message));
  switch (answer->operation->state) {
    case pv1::DaemonUpdateState::Running:
      say("The update continues if you disconnect. Check it with velmora update --host " +
          device_text(machine->host_id) + " --status.");
      co_return 0;
    case pv1::DaemonUpdateState::Succeeded:
      co_return 0;
    case pv1::DaemonUpdateState::Failed:
      co_return 1;
    // The state is a number from the wire and may match none of the named values; a 9, for
    // instance, ends here.
    default:
      co_return std::unexpected(velmora_program::CliError("The device sent an unknown update state"));
  }
}

}  // namespace

std::expected<int, velmora_program::CliError> remote_update(const velmora_program::UpdateArgs& args,
                                                            const dovek_config::paths::Paths& paths) {
  (void)dovek_auth::storage::init_file(paths.auth_file());
  auto config = dovek_config::Config::load(paths);
  if (!config) return std::unexpected(velmora_program::CliError(config.error().to_string()));
  dovek_async::Runtime rt(1, 2);
  auto created = dovek_auth::refresh::AuthRefresher::create(dovek_runtime::auth::oauth_config(*config),
                                                            dovek_auth::storage::active(), rt.blocking_executor());
  if (!created) return std::unexpected(velmora_program::CliError(created.error().to_string()));
  // Shared between the credentials provider and the coroutine below, so the drain waits on the
  // same refresher that the request used.
  auto refresher = std::make_shared<const dovek_auth::refresh::AuthRefresher>(std::move(*created));
  auto control = dovek_remote::control::Control::create(
      config->resolved_managed_agents_url(),
      std::make_shared<const dovek_runtime::credentials::RefresherProvider>(refresher));
  if (!control) return std::unexpected(velmora_program::CliError(control.error().to_string()));

  // Filled by the coroutine through references. They live in this frame, which outlasts the
  // coroutine because block_on waits for it.
  std::optional<std::expected<int, velmora_program::CliError>> asked;
  std::optional<std::expected<void, dovek_auth::AuthError>> drained;
  // Captures nothing: parameters are kept in the coroutine's own frame, whereas captures would
  // stay in the lambda object.
  auto whole = [](const dovek_remote::control::Control& control, velmora_program::UpdateArgs args,
                  std::shared_ptr<const dovek_auth::refresh::AuthRefresher> refresher,
                  std::optional<std::expected<int, velmora_program::CliError>>& asked,
                  std::optional<std::expected<void, dovek_auth::AuthError>>& drained) -> Async<void> {
    auto op = ask(control, std::move(args));
    asked.emplace(co_await std::move(op));
    // The refreshes the request started finish before the process ends.
    auto drain = refresher->drain();
    drained.emplace(co_await std::move(drain));
  };
  dovek_async::block_on(rt.executor(), whole(*control, args, refresher, asked, drained));
  // The request's error takes precedence over the drain's. If the request gave 0 but the drain
  // failed, the drain's error is returned instead of the status.
  if (!*asked) return std::unexpected(asked->error());
  if (drained && !*drained) return std::unexpected(velmora_program::CliError(drained->error().to_string()));
  // The first star opens the optional, the second the expected, whose error case was returned
  // above.
  return **asked;
}

}  // namespace velmora::cmd
