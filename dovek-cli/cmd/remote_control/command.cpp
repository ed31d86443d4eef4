#include "dovek-cli/cmd/remote_control/command.h"

#include <unistd.h>

#include "async/awaitable.h"
#include "async/runtime.h"
#include "async/task.h"
#include "daemon-link/remote_control/daemon.h"
#include "text/terminal.h"
#include "velmora-program/standard_output.h"

namespace velmora::cmd::remote_control {

namespace {

// A sentence may quote what the relay said (a problem, the reason remote control stopped): shown,
// it drives no terminal.
void put_line(std::FILE* f, const std::string& text) {
  velmora_program::standard_output::put(f, dovek_text::strip_terminal_controls(text) + "\n");
}

dovek_async::Async<int> off_or_status(velmora_program::RemoteControlCommand command, dovek_config::paths::Paths paths,
                                      dovek_daemon_link::Launch launch, dovek_async::Executor pool, std::FILE* out,
                                      std::FILE* err) {
  if (std::holds_alternative<velmora_program::RemoteControlCommand::Off>(command.value)) {
    auto op = dovek_daemon_link::remote_control::daemon::set_off(std::move(paths), std::move(launch), pool);
    auto result = co_await std::move(op);
    if (!result) {
      put_line(err, result.error());
      co_return 1;
    }
    put_line(out, *result);
    co_return 0;
  }
  auto op = dovek_daemon_link::remote_control::daemon::status(std::move(paths), pool);
  dovek_daemon_link::remote_control::RemoteState state = co_await std::move(op);
  // Whatever the state, even one that could not be learned, telling it is what status is for.
  put_line(out, dovek_daemon_link::remote_control::status_notice(state, kCommandLineOn));
  co_return 0;
}

// The answer of `on` when it is final: 0 on `out` when connected, else 1 on `err`.
int final_answer(const std::expected<dovek_daemon_link::remote_control::daemon::OnOutcome, std::string>& outcome,
                 std::FILE* out, std::FILE* err) {
  if (!outcome) {
    put_line(err, outcome.error());
    return 1;
  }
  if (outcome->kind == dovek_daemon_link::remote_control::daemon::OnOutcome::Kind::Connected) {
    put_line(out, outcome->sentence);
    return 0;
  }
  put_line(err, outcome->sentence);
  return 1;
}

}  // namespace

std::expected<int, velmora_program::CliError> run(const velmora_program::RemoteControlCommand& command,
                                                  const dovek_config::paths::Paths& paths,
                                                  const dovek_env::Environment& env, const SignIn& sign_in,
                                                  std::FILE* out, std::FILE* err) {
  const bool at_terminal = ::isatty(STDIN_FILENO) == 1 && ::isatty(::fileno(err)) == 1;
  return run(command, paths, env, sign_in, at_terminal, out, err);
}

std::expected<int, velmora_program::CliError> run(const velmora_program::RemoteControlCommand& command,
                                                  const dovek_config::paths::Paths& paths,
                                                  const dovek_env::Environment& env, const SignIn& sign_in,
                                                  bool at_terminal, std::FILE* out, std::FILE* err) {
  dovek_async::Runtime runtime(1, 1);
  dovek_daemon_link::Launch launch{.executable = {}, .env = env};
  const auto* on = std::get_if<velmora_program::RemoteControlCommand::On>(&command.value);
  if (!on)
    return dovek_async::spawn(runtime.executor(),
                              off_or_status(command, paths, std::move(launch), runtime.blocking_executor(), out, err))
        .wait();
  auto set_on = [&] {
    return dovek_async::spawn(runtime.executor(), dovek_daemon_link::remote_control::daemon::set_on(
                                                      paths, on->name, launch, runtime.blocking_executor()))
        .wait();
  };
  auto outcome = set_on();
  if (!outcome || outcome->kind != dovek_daemon_link::remote_control::daemon::OnOutcome::Kind::SignInNeeded)
    return final_answer(outcome, out, err);
  if (!at_terminal || !sign_in) {
    put_line(err, outcome->sentence + " Run `velmora login`, then `" + std::string(kCommandLineOn) + "` again.");
    return 1;
  }
  put_line(err, outcome->sentence);
  // The sign-in runs here, on this thread, with nothing of this command's runtime waiting on it.
  if (auto signed_in = sign_in(); !signed_in) {
    put_line(err, "Remote control stays off: the sign-in failed (" + signed_in.error().display() + ").");
    return 1;
  }
  // The name given on the command line is used again; a second sign-in request is final.
  return final_answer(set_on(), out, err);
}

}  // namespace velmora::cmd::remote_control
