/*
 * Adapts a harness driver to the Agent interface, so that an external session can work with a
 * launched agent without naming the driver's type. The adapter holds shared ownership of the
 * driver and no other state. Queries about the agent's kind, model, permission and abilities
 * answer at once, while calls that talk to the agent are awaited and, apart from shutdown, give
 * their failure as a value.
 */
#pragma once

// The harness's driver of a launched agent as an external session uses it.

#include <memory>

#include "dovek-app-server/backend/external/agent.h"

namespace dovek_harness::driver {
// A declaration is enough for the shared pointer and the reference below; code that calls into the
// driver needs its full definition.
class Driver;
}

namespace dovek_app_server::backend::external {

class DriverAgent final : public Agent {
 public:
  explicit DriverAgent(std::shared_ptr<dovek_harness::driver::Driver> driver);

  // The driver itself, for what only one agent does (Codex's history and revert, forks).
  const std::shared_ptr<dovek_harness::driver::Driver>& harness() const { return driver_; }

  ExternalAgent kind() const override;
  std::string model() const override;
  PermissionMode permission() const override;
  bool can_edit() const override;
  bool takes_images() const override;
  [[nodiscard]] dovek_async::Async<std::expected<dovek_harness::event::Event, AgentError>> next_event() override;
  [[nodiscard]] dovek_async::Async<std::expected<std::string, AgentError>> start_turn(
      dovek_harness::input::Input input) override;
  [[nodiscard]] dovek_async::Async<AgentDone> steer(std::string native_turn, std::string input_id,
                                                    dovek_harness::input::Input input) override;
  [[nodiscard]] dovek_async::Async<AgentDone> interrupt(std::string native_turn) override;
  [[nodiscard]] dovek_async::Async<AgentDone> set_permission_mode(PermissionMode mode) override;
  [[nodiscard]] dovek_async::Async<AgentDone> apply_model_settings(std::string model,
                                                                   std::optional<std::string> effort) override;
  // Carries only the handle and no reply: interactions.cpp uses it to decline a request, while
  // answer and approve send a result.
  [[nodiscard]] dovek_async::Async<AgentDone> respond(Json handle) override;
  [[nodiscard]] dovek_async::Async<AgentDone> answer(Json handle, Answers answers) override;
  [[nodiscard]] dovek_async::Async<AgentDone> approve(Json handle, bool approved) override;
  [[nodiscard]] dovek_async::Async<std::expected<dovek_harness::prompt_catalog::Catalog, AgentError>> list_prompts()
      override;
  [[nodiscard]] dovek_async::Async<void> shutdown() override;
  std::string native_identity() const override;
  // With `by_item` the target is an item id. Success can still hold no value, which rewind.cpp
  // takes as a turn that was not found.
  [[nodiscard]] dovek_async::Async<std::expected<std::optional<std::string>, AgentError>> read_history(
      std::string target, bool by_item) override;
  [[nodiscard]] dovek_async::Async<AgentDone> revert(std::string before_turn) override;
  // The result is a separate agent, and this one stays in use until the caller shuts it down.
  [[nodiscard]] dovek_async::Async<std::expected<std::shared_ptr<Agent>, AgentError>> fork(
      dovek_async::Executor ex, ForkRequest request) const override;
  // A plain blocking call, so rewind.cpp runs it on the blocking pool.
  [[nodiscard]] std::expected<std::string, AgentError> prompt_entry(
      std::string_view identity, const std::filesystem::path& cwd, std::pair<uint64_t, uint64_t> window,
      const std::optional<std::string>& prompt) const override;

 private:
  // harness() gives a reference to this pointer, so a caller that needs the driver beyond the
  // adapter's life must copy it.
  std::shared_ptr<dovek_harness::driver::Driver> driver_;
};

}  // namespace dovek_app_server::backend::external
