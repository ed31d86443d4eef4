/*
 * Adapts the shared driver of a launched agent to the interface the external session uses. Most
 * calls go straight to the driver, which serves whichever agent it holds. Where the agents differ,
 * the code asks the driver for its codex, pi or claude part and takes a null pointer to mean
 * another agent. History and revert work for Codex, fork for Pi and Claude Code; fork wraps the
 * new process in a driver and agent of its own.
 */
#include "dovek-app-server/backend/external/driver_agent.h"

#include <utility>

#include "async/awaitable.h"
#include "env/environment.h"
#include "harness/claude.h"
#include "harness/codex.h"
#include "harness/driver.h"
#include "harness/pi.h"

namespace dovek_app_server::backend::external {

DriverAgent::DriverAgent(std::shared_ptr<dovek_harness::driver::Driver> driver) : driver_(std::move(driver)) {}

ExternalAgent DriverAgent::kind() const { return driver_->kind(); }

std::string DriverAgent::model() const { return driver_->model(); }
PermissionMode DriverAgent::permission() const { return driver_->permission(); }

bool DriverAgent::can_edit() const {
  // A Codex thread is reverted through its paged history; without it no past message can be cut.
  if (const auto* codex = driver_->codex()) return codex->history_paginated();
  return true;
}

// Only Pi reports whether its model takes images; for the other agents the answer is always yes.
bool DriverAgent::takes_images() const {
  if (const auto* pi = driver_->pi()) return pi->images();
  return true;
}

// Like the forwarding methods below, makes the driver's operation first and then awaits it,
// passing its result or error on unchanged.
dovek_async::Async<std::expected<dovek_harness::event::Event, AgentError>> DriverAgent::next_event() {
  auto op = driver_->next_event();
  co_return co_await std::move(op);
}

dovek_async::Async<std::expected<std::string, AgentError>> DriverAgent::start_turn(dovek_harness::input::Input input) {
  auto op = driver_->start_turn(std::move(input));
  co_return co_await std::move(op);
}

dovek_async::Async<AgentDone> DriverAgent::steer(std::string native_turn, std::string input_id,
                                                 dovek_harness::input::Input input) {
  auto op = driver_->steer(std::move(native_turn), std::move(input_id), std::move(input));
  co_return co_await std::move(op);
}

dovek_async::Async<AgentDone> DriverAgent::interrupt(std::string native_turn) {
  auto op = driver_->interrupt(std::move(native_turn));
  co_return co_await std::move(op);
}

dovek_async::Async<AgentDone> DriverAgent::set_permission_mode(PermissionMode mode) {
  auto op = driver_->set_permission_mode(mode);
  co_return co_await std::move(op);
}

dovek_async::Async<AgentDone> DriverAgent::apply_model_settings(std::string model, std::optional<std::string> effort) {
  auto op = driver_->apply_model_settings(std::move(model), std::move(effort));
  co_return co_await std::move(op);
}

dovek_async::Async<AgentDone> DriverAgent::respond(Json handle) {
  auto op = driver_->respond(std::move(handle));
  co_return co_await std::move(op);
}

dovek_async::Async<AgentDone> DriverAgent::answer(Json handle, Answers answers) {
  auto op = driver_->answer(std::move(handle), std::move(answers));
  co_return co_await std::move(op);
}

dovek_async::Async<AgentDone> DriverAgent::approve(Json handle, bool approved) {
  auto op = driver_->approve(std::move(handle), approved);
  co_return co_await std::move(op);
}

dovek_async::Async<std::expected<dovek_harness::prompt_catalog::Catalog, AgentError>> DriverAgent::list_prompts() {
  auto op = driver_->list_prompts();
  co_return co_await std::move(op);
}

dovek_async::Async<void> DriverAgent::shutdown() {
  auto op = driver_->shutdown();
  co_await std::move(op);
}

// Each agent names its conversation differently: a thread id, an identity text or a session id.
// The text is empty if the driver holds none of the three.
std::string DriverAgent::native_identity() const {
  if (const auto* codex = driver_->codex()) return codex->thread_id();
  if (const auto* pi = driver_->pi()) return pi->identity_text();
  if (const auto* claude = driver_->claude()) return claude->session_id();
  return {};
}

dovek_async::Async<std::expected<std::optional<std::string>, AgentError>> DriverAgent::read_history(std::string target,
                                                                                                    bool by_item) {
  const auto* codex = driver_->codex();
  // No history is an ordinary answer here, not an error, so the caller sees the same as for a
  // target that was not found.
  if (!codex) co_return std::optional<std::string>();
  auto op = dovek_harness::codex::Codex::read_history(codex->rpc(), codex->thread_id(), std::move(target), by_item);
  co_return co_await std::move(op);
}

dovek_async::Async<AgentDone> DriverAgent::revert(std::string before_turn) {
  auto* codex = driver_->codex();
  // Unlike reading history, a cut that cannot be made must fail, or the caller would take the
  // thread as shortened.
  if (!codex) co_return std::unexpected(AgentError(AgentError::Kind::ProtocolUnavailable));
  auto op = codex->revert(std::move(before_turn));
  co_return co_await std::move(op);
}

dovek_async::Async<std::expected<std::shared_ptr<Agent>, AgentError>> DriverAgent::fork(dovek_async::Executor ex,
                                                                                        ForkRequest request) const {
  using Forked = std::expected<std::shared_ptr<Agent>, AgentError>;
  auto env = dovek_env::Environment::capture();
  // Pi needs two steps: launch a process on the existing session, then fork inside it. The driver
  // this object holds is not touched.
  if (driver_->pi()) {
    // The model is not moved here because the fork below needs it again.
    auto launching =
        dovek_harness::pi::Pi::launch(std::move(ex), std::move(env), request.cwd, request.identity, request.model);
    auto launched = co_await std::move(launching);
    if (!launched) co_return std::unexpected(launched.error());
    std::shared_ptr<dovek_harness::pi::Pi> pi = std::move(*launched);
    // The new process opened the old session; the fork moves it onto a copy of its own.
    auto forking = pi->fork(std::move(request.message), request.model);
    // The process is already running at this point, so a failed fork has to stop it and wait for
    // that before returning; otherwise it would outlive the call with nobody holding it. The error
    // returned is the fork's.
    if (auto forked = co_await std::move(forking); !forked) {
      auto stopping = pi->rpc().shutdown();
      co_await std::move(stopping);
      co_return std::unexpected(forked.error());
    }
    co_return Forked(std::make_shared<DriverAgent>(std::make_shared<dovek_harness::driver::Driver>(std::move(pi))));
  }
  // Claude Code launches and forks in a single call, so a failure leaves no agent here to shut
  // down. The permission mode of the request is passed on this path only.
  if (driver_->claude()) {
    auto launching =
        dovek_harness::claude::Claude::fork(std::move(ex), std::move(env), request.cwd, std::move(request.identity),
                                            std::move(request.message), std::move(request.model), request.permission);
    auto launched = co_await std::move(launching);
    if (!launched) co_return std::unexpected(launched.error());
    co_return Forked(
        std::make_shared<DriverAgent>(std::make_shared<dovek_harness::driver::Driver>(std::move(*launched))));
  }
  // A Codex agent ends up here: its past messages are cut by revert in the same thread, not by a
  // copy.
  co_return std::unexpected(AgentError(AgentError::Kind::ProtocolUnavailable));
}

// Goes to Pi's own function with the identity and folder given, without using the driver held
// here. It is not a coroutine, so reading the session file occupies the calling thread; call it
// from the blocking pool rather than from a loop.
std::expected<std::string, AgentError> DriverAgent::prompt_entry(std::string_view identity,
                                                                 const std::filesystem::path& cwd,
                                                                 std::pair<uint64_t, uint64_t> window,
                                                                 const std::optional<std::string>& prompt) const {
  return dovek_harness::pi::Pi::prompt_entry(identity, cwd, window, prompt);
}

}  // namespace dovek_app_server::backend::external
