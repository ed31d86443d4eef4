#include "dovek-cli/cmd/remote_control/command.h"

#include "async/awaitable.h"
#include "async/runtime.h"
#include "async/task.h"
#include "dovek-chat/app/remote_control/daemon.h"
#include "dovek-cli/base/standard_output.h"

namespace velmora::cmd::remote_control {

namespace {

dovek_async::Async<int> run_async(RemoteControlCommand command, dovek_config::paths::Paths paths,
                                  app_server::daemon::Launch launch, dovek_async::Executor pool, std::FILE* out,
                                  std::FILE* err) {
  auto line = [](std::FILE* f, const std::string& text) { standard_output::put(f, text + "\n"); };
  if (auto* on = std::get_if<RemoteControlCommand::On>(&command.value)) {
    auto op = daemon::set_on(std::move(paths), on->name, std::move(launch), pool);
    auto outcome = co_await std::move(op);
    if (!outcome) {
      line(err, outcome.error());
      co_return 1;
    }
    if (outcome->kind == daemon::OnOutcome::Kind::Connected) {
      line(out, outcome->sentence);
      co_return 0;
    }
    // A sign-in this command could start is not offered yet: the sentence says what stopped it.
    line(err, outcome->sentence);
    co_return 1;
  }
  if (std::holds_alternative<RemoteControlCommand::Off>(command.value)) {
    auto op = daemon::set_off(std::move(paths), std::move(launch), pool);
    auto result = co_await std::move(op);
    if (!result) {
      line(err, result.error());
      co_return 1;
    }
    line(out, *result);
    co_return 0;
  }
  auto op = daemon::status(std::move(paths), pool);
  RemoteState state = co_await std::move(op);
  // Whatever the state, even one that could not be learned, telling it is what status is for.
  line(out, status_notice(state, kCommandLineOn));
  co_return 0;
}

}  // namespace

std::expected<int, CliError> run(const RemoteControlCommand& command, const dovek_config::paths::Paths& paths,
                                 const dovek_env::Environment& env, std::FILE* out, std::FILE* err) {
  dovek_async::Runtime runtime(1, 1);
  app_server::daemon::Launch launch{.executable = {}, .env = env};
  return dovek_async::spawn(runtime.executor(),
                            run_async(command, paths, std::move(launch), runtime.blocking_executor(), out, err))
      .wait();
}

}  // namespace velmora::cmd::remote_control
