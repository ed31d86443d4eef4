// The managed NORV toolchain of a manager: its host, the PATH prefix of commands and the
// preparation before a canvas command.

#include <unistd.h>

#include <atomic>
#include <cerrno>
#include <cstring>
#include <functional>
#include <memory>

#include "async/published.h"
#include "async/race.h"
#include "async/waiters.h"
#include "dovek-tools/workspace/shell_process/manager.h"
#include "fs/entry.h"
#include "text/text.h"
#include "text/utf8.h"

namespace dovek_tools::shell_process {

using dovek_async::Async;
using dovek_execution_contracts::cancel::CancelToken;
using Err = types::ShellProcessError;

namespace {

// The path of the running program, from the procfs link.
[[nodiscard]] std::expected<std::filesystem::path, std::string> own_executable() {
  auto exe = dovek_fs::file::read_link("/proc/self/exe");
  if (!exe) return std::unexpected(exe.error().bare_message());
  return std::move(*exe);
}

}  // namespace

std::expected<void, Err> ShellProcessManager::configure_norv(const std::filesystem::path& state_root,
                                                             const ToolchainHostFactory& make_host) {
  if (norv()) return {};
  auto exe = own_executable();
  if (!exe) return std::unexpected(Err{Err::SpawnFailed{exe.error()}});
  configure_norv(make_host(*exe, state_root / "toolchains"));
  return {};
}

Async<std::expected<std::filesystem::path, std::string>> ToolchainHost::write_launcher() const { co_return launcher(); }

void ShellProcessManager::configure_norv(std::shared_ptr<const ToolchainHost> host) {
  (void)dovek_async::keep_first(norv_, std::move(host));
}

std::shared_ptr<const ToolchainHost> ShellProcessManager::norv() const { return norv_.load(); }

std::expected<dovek_process::Spec, Err> ShellProcessManager::command(const LaunchRequest& req) const {
  dovek_process::Spec spec;
  spec.program = "sh";
  spec.search = dovek_process::Search::Path;
  spec.env = command_environment();
  auto path = spec.env.get("PATH");
  spec.path = path && !path->empty() ? std::string(*path) : "/usr/bin:/bin";
  std::string script = req.command;
  if (auto host = norv()) {
    auto launcher = host->launcher();
    if (!launcher) return std::unexpected(Err{Err::SpawnFailed{launcher.error()}});
    if (!launcher->has_parent_path()) return std::unexpected(Err{Err::SpawnFailed{"NORV launcher has no directory"}});
    std::string dir = launcher->parent_path().native();
    if (!dovek_text::is_valid_utf8(dir))
      return std::unexpected(Err{Err::SpawnFailed{"NORV launcher path is not UTF-8"}});
    auto quoted = dovek_text::shell_quote(dir);
    if (!quoted) return std::unexpected(Err{Err::SpawnFailed{"cannot shell-quote string containing nul byte"}});
    script = "export PATH=" + *quoted + ":\"$PATH\"\n" + req.command;
  }
  spec.args = {"-c", std::move(script)};
  spec.cwd = req.cwd;
  spec.in = req.writable_stdin ? dovek_process::Stream::Pipe : dovek_process::Stream::Null;
  spec.own_process_group = true;
  return spec;
}

Async<std::expected<void, Err>> prepare_toolchain(const ShellProcessManager& manager, CancelToken cancel) {
  auto host = manager.norv();
  if (!host) co_return std::unexpected(Err{Err::SpawnFailed{std::string(kNorvBundleMissing)}});
  // The preparation runs as a task of its own with a token of its own: a cancellation reaches
  // it as a request to stop, and it is still awaited to its end, never dropped half-way. Its
  // result is published once, whole, before the wake-up.
  struct Prep {
    std::atomic<std::shared_ptr<const std::expected<void, std::string>>> result;
    std::shared_ptr<dovek_async::Waiters> done = std::make_shared<dovek_async::Waiters>();
  };
  auto prep = std::make_shared<Prep>();
  CancelToken own;
  auto run = [](std::shared_ptr<const ToolchainHost> h, CancelToken t, std::shared_ptr<Prep> p) -> Async<void> {
    auto op = h->prepare(t);
    auto r = co_await std::move(op);
    p->result.store(std::make_shared<const std::expected<void, std::string>>(std::move(r)));
    p->done->notify_all();
  };
  dovek_async::detach(co_await dovek_async::current_executor(), run(host, own, prep));
  std::function<bool()> finished = [prep] { return prep->result.load() != nullptr; };
  auto done = dovek_async::wait_until(prep->done, finished);
  auto cancelled = cancel.cancelled();
  auto race = dovek_async::first_of(std::move(done), std::move(cancelled));
  if (co_await std::move(race) == 1) {
    own.cancel();
    auto rest = dovek_async::wait_until(prep->done, finished);
    co_await std::move(rest);
  }
  auto result = prep->result.load();
  if (!*result) co_return std::unexpected(Err{Err::SpawnFailed{result->error()}});
  co_return std::expected<void, Err>{};
}

}  // namespace dovek_tools::shell_process
