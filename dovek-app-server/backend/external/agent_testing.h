#pragma once

// A native agent for the external session's tests: the test pushes the agent's events, sets
// what a turn start answers, and reads back what the session asked of the agent. Its bodies are
// in agent_testing.cpp, so that each test batch using it does not compile its coroutines again.

#include <atomic>
#include <filesystem>
#include <functional>
#include <map>
#include <memory>
#include <mutex>
#include <optional>
#include <string>
#include <vector>

#include "async/awaitable.h"
#include "async/channel.h"
#include "dovek-app-server/backend/external/agent.h"
#include "dovek-app-server/backend/external/session.h"
#include "dovek-app-server/live/prepare.h"

namespace dovek_app_server::backend::external::agent_testing {

class FakeAgent final : public Agent {
 public:
  explicit FakeAgent(ExternalAgent kind, std::string model = "model-a", PermissionMode mode = PermissionMode::Ask)
      : kind_(kind), model_(std::move(model)), mode_(mode) {}

  ExternalAgent kind() const override { return kind_; }
  std::string model() const override;
  PermissionMode permission() const override;
  bool can_edit() const override { return can_edit_; }
  bool takes_images() const override;

  [[nodiscard]] dovek_async::Async<std::expected<dovek_harness::event::Event, AgentError>> next_event() override;
  [[nodiscard]] dovek_async::Async<std::expected<std::string, AgentError>> start_turn(
      dovek_harness::input::Input input) override;
  dovek_async::Async<AgentDone> steer(std::string native_turn, std::string input_id,
                                      dovek_harness::input::Input input) override;
  dovek_async::Async<AgentDone> set_permission_mode(PermissionMode mode) override;
  dovek_async::Async<AgentDone> apply_model_settings(std::string model, std::optional<std::string> effort) override;
  dovek_async::Async<AgentDone> interrupt(std::string native_turn) override;
  dovek_async::Async<AgentDone> respond(Json handle) override;
  dovek_async::Async<AgentDone> answer(Json handle, Answers answers) override;
  dovek_async::Async<AgentDone> approve(Json handle, bool approved) override;
  [[nodiscard]] dovek_async::Async<std::expected<dovek_harness::prompt_catalog::Catalog, AgentError>> list_prompts()
      override;
  dovek_async::Async<void> shutdown() override;
  std::string native_identity() const override;
  [[nodiscard]] dovek_async::Async<std::expected<std::optional<std::string>, AgentError>> read_history(
      std::string target, bool by_item) override;
  [[nodiscard]] dovek_async::Async<AgentDone> revert(std::string before_turn) override;
  [[nodiscard]] dovek_async::Async<std::expected<std::shared_ptr<Agent>, AgentError>> fork(
      dovek_async::Executor, ForkRequest request) const override;
  [[nodiscard]] std::expected<std::string, AgentError> prompt_entry(
      std::string_view identity_text, const std::filesystem::path&, std::pair<uint64_t, uint64_t> window,
      const std::optional<std::string>& prompt) const override;

  // The agent's next event, as it would come off its stream.
  void push(dovek_harness::event::Event e);
  // The agent's stream breaks after what it sent, as when its process ends.
  void die();
  void set_model(std::string m);

  template <class F>
  auto read(F f) const {
    std::lock_guard lock(mu_);
    return f(*this);
  }

  struct Steer {
    std::string native_turn, input_id, text;
  };
  // A user prompt of Pi's session file, stored at `at`.
  struct Entry {
    std::string id;
    uint64_t at = 0;
    std::string prompt;
  };
  struct Lookup {
    std::string identity;
    std::pair<uint64_t, uint64_t> window;
    std::optional<std::string> prompt;
    bool on_loop = false;  // made on a loop's thread, which a read of Pi's file must not hold
  };

  // Called where the session asks whether the agent takes images: before a turn's attachments
  // are prepared.
  std::function<void()> on_takes_images;
  bool refuse_turns = false;
  // Set: a turn start is answered only once the test sends into it.
  std::shared_ptr<dovek_async::Queue<bool>> start_gate;
  bool refuse_steers = false;
  bool refuse_modes = false;
  bool refuse_models = false;
  std::vector<Steer> steers;
  std::vector<PermissionMode> mode_changes;
  std::vector<std::pair<std::string, std::optional<std::string>>> model_changes;
  bool can_edit_ = true;
  std::vector<std::string> inputs;
  std::vector<std::string> interrupts;
  std::vector<Json> declined;
  std::vector<std::pair<Json, Answers>> answered;
  std::vector<std::pair<Json, bool>> approvals;
  std::atomic<int> shut_downs{0};
  // The native conversation: its identity, its turns and which turn holds which item.
  std::string identity = "native-session";
  std::vector<std::string> turns;
  std::map<std::string, std::string> item_turns;
  std::optional<AgentError> history_error;
  std::vector<std::pair<std::string, bool>> history_reads;
  std::optional<AgentError> revert_error;
  std::vector<std::string> reverts;
  // What a fork gives: the agent on the copy, or the error.
  std::shared_ptr<FakeAgent> fork_result;
  std::optional<AgentError> fork_error;
  mutable std::vector<ForkRequest> forks;
  std::vector<Entry> entries;
  mutable std::vector<Lookup> entry_lookups;

 private:
  ExternalAgent kind_;
  mutable std::mutex mu_;
  std::string model_;
  PermissionMode mode_;
  dovek_async::Queue<dovek_harness::event::Event> events_{64};
};

// Input ids of the tests' turns.
constexpr const char* kA = "0a4b6c8d-1e2f-4a3b-8c4d-5e6f7a8b9c0d";
constexpr const char* kB = "1b5c7d9e-2f3a-4b4c-9d5e-6f7a8b9c0d1e";
constexpr const char* kC = "2c6d8e0f-3a4b-4c5d-8e6f-7a8b9c0d1e2f";

// Import claims for turns that name no imports.
class NoImports final : public dovek_app_server::live::ImportClaims {
 public:
  [[nodiscard]] dovek_async::Async<
      std::expected<std::vector<dovek_app_server::attachments::Attachment>, dovek_protocol::v1::Error>>
      claim(std::string, std::string, std::vector<std::string>, std::string) const override;
  dovek_async::Async<void> release(std::string) const override;
};

// A session over `agent` with a new transcript under `state_root` (model "model-a" on the
// external backend, working folder `cwd`), run on `ex` with the blocking pool `blocking`;
// `materialized`: its file is made first. None when the file could not be made.
std::shared_ptr<const ExternalSession> session_over(std::shared_ptr<Agent> agent,
                                                    const std::filesystem::path& state_root,
                                                    const std::filesystem::path& cwd, dovek_async::Executor ex,
                                                    dovek_async::Executor blocking, bool materialized = false);

}  // namespace dovek_app_server::backend::external::agent_testing
