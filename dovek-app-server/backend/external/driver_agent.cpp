#include "dovek-app-server/backend/external/driver_agent.h"

#include <utility>

#include "async/awaitable.h"
#include "harness/codex.h"
#include "harness/driver.h"
#include "harness/pi.h"

namespace dovek_app_server::backend::external {

DriverAgent::DriverAgent(std::shared_ptr<dovek_harness::driver::Driver> driver) : driver_(std::move(driver)) {}

AgentKind DriverAgent::kind() const {
  switch (driver_->agent().index()) {
    case 0:
      return AgentKind::Codex;
    case 1:
      return AgentKind::Pi;
    default:
      return AgentKind::Claude;
  }
}

std::string DriverAgent::model() const { return driver_->model(); }
PermissionMode DriverAgent::permission() const { return driver_->permission(); }

bool DriverAgent::can_edit() const {
  // A Codex thread is reverted through its paged history; without it no past message can be cut.
  if (const auto* codex = driver_->codex()) return codex->history_paginated();
  return true;
}

bool DriverAgent::takes_images() const {
  if (const auto* pi = driver_->pi()) return pi->images();
  return true;
}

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

}  // namespace dovek_app_server::backend::external
