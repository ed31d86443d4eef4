#include "dovek-cli/entry.h"

#include <malloc.h>
#include <signal.h>
#include <unistd.h>

#include <cerrno>
#include <cstdio>
#include <cstdlib>
#include <cstring>

#include <optional>
#include <system_error>

#include "async/runtime.h"
#include "dovek-cli/app_command.h"
#include "dovek-cli/cmd/exec_runtime.h"
#include "dovek-cli/command_line.h"
#include "dovek-cli/local_offset.h"
#include "dovek-cli/run.h"
#include "env/environment.h"
#include "fs/file.h"
#include "fs/io_error.h"
#include "text/terminal.h"
#include "velmora-program/standard_output.h"
#include "velmora-program/startup_timing.h"

namespace velmora {
namespace {

template <class V>
const char* alt_name(const V& v, std::initializer_list<const char*> names) {
  return names.begin()[v.index()];
}

std::string sub_label(const velmora_program::Commands& c) {
  struct Visitor {
    std::string operator()(const velmora_program::Commands::App&) const { return "app"; }
    std::string operator()(const velmora_program::Commands::Resume&) const { return "resume"; }
    std::string operator()(const velmora_program::LoginArgs&) const { return "login"; }
    std::string operator()(const velmora_program::Commands::Logout&) const { return "logout"; }
    std::string operator()(const velmora_program::UpdateArgs&) const { return "update"; }
    std::string operator()(const velmora_program::Commands::DaemonUpdateWorker&) const {
      return "daemon-update-worker";
    }
    std::string operator()(const velmora_program::Commands::Models&) const { return "models"; }
    std::string operator()(const velmora_program::Commands::Config& x) const {
      return std::string("config ") + alt_name(x.command.value, {"get", "set", "show"});
    }
    std::string operator()(const velmora_program::Commands::Sessions& x) const {
      return std::string("sessions ") + alt_name(x.command.value, {"ls", "show", "rm"});
    }
    std::string operator()(const velmora_program::ExecArgs&) const { return "exec"; }
    std::string operator()(const velmora_program::Commands::Whoami&) const { return "whoami"; }
    std::string operator()(const velmora_program::Commands::Mcp& x) const {
      return std::string("mcp ") + alt_name(x.command.value, {"list", "test", "login", "logout"});
    }
    std::string operator()(const velmora_program::DoctorArgs&) const { return "doctor"; }
    std::string operator()(const velmora_program::Commands::Toolchain& x) const {
      return std::string("toolchain ") + alt_name(x.command.value, {"setup", "status", "run", "host-run", "prune"});
    }
    std::string operator()(const velmora_program::Commands::Browser& x) const {
      std::string s = std::string("browser ") +
                      alt_name(x.command.value, {"setup", "status", "enable", "disable", "chrome", "check", "bridge"});
      if (auto* ch = std::get_if<velmora_program::BrowserCommand::Chrome>(&x.command.value))
        s += std::string(" ") + alt_name(ch->command.value, {"status", "enable", "disable", "check"});
      return s;
    }
    std::string operator()(const velmora_program::Commands::Playwright& x) const {
      return std::string("playwright ") + alt_name(x.command.value, {"setup", "check"});
    }
    std::string operator()(const velmora_program::Commands::Skills& x) const {
      return std::string("skills ") + alt_name(x.command.value, {"list", "show"});
    }
    std::string operator()(const velmora_program::PluginArgs& x) const {
      return std::string("plugins ") +
             alt_name(x.command.value, {"connections", "catalog", "list", "install", "uninstall", "inspect"});
    }
    std::string operator()(const velmora_program::Commands::Trust& x) const {
      return std::string("trust ") + alt_name(x.command.value, {"add", "remove", "list"});
    }
    std::string operator()(const velmora_program::Commands::RemoteControl& x) const {
      return std::string("remote-control ") + alt_name(x.command.value, {"on", "off", "status"});
    }
    std::string operator()(const velmora_program::AppServerArgs& x) const {
      if (!x.command) return "app-server";
      return std::string("app-server ") +
             alt_name(x.command->value, {"start", "stop", "restart", "status", "update", "proxy", "attach"});
    }
    std::string operator()(velmora_program::NativeBoundaryCommand n) const {
      static const char* const kNames[] = {
          "agent-catalog",   "session-catalog", "session-history", "session-attachment", "session-update",
          "project-catalog", "prompt-catalog",  "project-update",  "workspace-trust",    "workspace-changes"};
      return kNames[static_cast<int>(n)];
    }
    std::string operator()(const velmora_program::Commands::Cron&) const { return "cron run"; }
  };
  return std::visit(Visitor{}, c.value);
}

// Set once a one-shot run has ended: main then ends the process as soon as the outcome is out.
bool end_at_once = false;

// A runtime that could not start its threads ends the process with status 2, whichever command
// asked for it.
void report_runtime_refused(const dovek_async::RuntimeStartError& e) {
  const std::string text =
      "error: failed to start runtime: " + dovek_fs::io::IoError::from_errno(e.code().value()).message() + "\n";
  std::fwrite(text.data(), 1, text.size(), stderr);
}

bool is_version_word(const char* a) {
  return std::strcmp(a, "--version") == 0 || std::strcmp(a, "-V") == 0 || std::strcmp(a, "-v") == 0;
}

}  // namespace

std::string command_label(const velmora_program::Cli& cli) {
  return cli.command ? sub_label(*cli.command) : std::string();
}

std::expected<int, velmora_program::CliError> try_main(int argc, char** argv) {
  velmora_program::startup_timing::StartupTiming timing(velmora_program::startup_timing::Clock::now());
  // The version answer needs no parser and nothing else set up.
  if (argc == 2 && is_version_word(argv[1])) {
    velmora_program::standard_output::put(stdout, std::string("velmora ") + velmora_program::kVersion + "\n");
    return 0;
  }
  std::vector<std::string> args(argv + (argc > 0 ? 1 : 0), argv + argc);
  ParseResult parsed = parse_command_line(args);
  if (!parsed.cli) {
    velmora_program::standard_output::put(stdout, parsed.out);
    std::fwrite(parsed.err.data(), 1, parsed.err.size(), stderr);
    return parsed.status;
  }
  timing.phase("cli_parse");
  dovek_env::Environment env = dovek_env::Environment::capture();
  if (parsed.cli->command) {
    if (auto* app = std::get_if<velmora_program::Commands::App>(&parsed.cli->command->value)) {
      if (auto ok = cmd::app::run(app->path, env); !ok) return std::unexpected(ok.error());
      return 0;
    }
  }
  local_offset::store_current();
  std::shared_ptr<dovek_async::Runtime> work;
  const bool one_shot =
      parsed.cli->command && std::holds_alternative<velmora_program::ExecArgs>(parsed.cli->command->value);
  try {
    // A one-shot run speaks HTTP soon, and loading the HTTP and crypto libraries takes longer
    // than the configuration, the sign-in and the session's start together: it starts before
    // them, once every thread of the start exists.
    if (one_shot) {
      // Each thread that allocates would otherwise map an arena of its own (64 MB reserved,
      // faulted in page by page) for a run that allocates little beside its one turn.
      ::mallopt(M_ARENA_MAX, 1);
      work = cmd::exec::make_runtime();
      cmd::exec::preload_libraries(*work);
    }
  } catch (const dovek_async::RuntimeStartError& e) {
    report_runtime_refused(e);
    return 2;
  }
  std::optional<std::expected<int, velmora_program::CliError>> result;
  if (one_shot) {
    // The run only waits on its own runtime, so it runs on this thread. Once it has stopped its
    // threads, closed its session and flushed its logs, main ends the process.
    result = cli::run(std::move(*parsed.cli), timing, env, std::move(work));
    end_at_once = true;
    return std::move(*result);
  }
  // Every other command runs on this thread too, and a command that waits on tasks starts the
  // process's one runtime itself, sized for its work: a start-up runtime beside it would only be a
  // second one that nothing uses.
  result = cli::run(std::move(*parsed.cli), timing, env, std::move(work));
  return std::move(*result);
}

int main(int argc, char** argv) {
  // A reader that went away fails the write that finds it gone, as any other write error, rather
  // than ending the process by a signal.
  ::signal(SIGPIPE, SIG_IGN);
  // Before anything opens a file: none may land on a closed standard descriptor.
  dovek_fs::file::hold_standard_descriptors();
  // Output handed over non-blocking waits for its reader rather than losing what it could not
  // write at once.
  dovek_fs::file::block_on_slow_reader(STDOUT_FILENO);
  dovek_fs::file::block_on_slow_reader(STDERR_FILENO);
  std::expected<int, velmora_program::CliError> r = 1;
  try {
    r = try_main(argc, argv);
  } catch (const dovek_async::RuntimeStartError& e) {
    report_runtime_refused(e);
    return 2;
  }
  // Every command's output is checked here, once: a write that failed on the way makes a
  // command that succeeded fail.
  auto lost = velmora_program::standard_output::finish();
  // A confirmation that could not be written on standard error fails the command as well; its
  // report most likely goes the same way, but a closed descriptor may take it.
  auto lost_err = velmora_program::standard_output::error_output_failure();
  int status = 1;
  std::string text;
  if (r) {
    status = *r;
    if (lost) text = "error: failed to write to standard output: " + lost->message() + "\n";
    else if (lost_err) text = "error: failed to write to standard error: " + lost_err->message() + "\n";
  } else {
    // The message may carry text from outside (a service's answer, a file's content): it drives
    // no terminal, whatever bytes it holds.
    text = "error: " + dovek_text::strip_terminal_controls(r.error().display()) + "\n";
  }
  // Standard error failing in turn is not reported anywhere.
  if (!text.empty()) std::fwrite(text.data(), 1, text.size(), stderr);
  if ((lost || lost_err) && status == 0) status = 1;
  if (end_at_once) {
    // Everything the run owns is written; the libraries' exit handlers only free memory.
    std::fflush(stderr);
    std::_Exit(status);
  }
  return status;
}

}  // namespace velmora
