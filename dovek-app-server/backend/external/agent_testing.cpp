/*
 * Plays a native agent in memory for the external session. Requests are recorded in public
 * vectors, then answered from flags and scripted values, while events flow through a queue that
 * push feeds and next_event drains. The recordings and the current model and mode are reached
 * under one mutex, since the test and the session may run on different threads. Recording comes
 * before refusing, so a refused request still shows up in the lists. session_over ties such an
 * agent to a real transcript writer and session.
 */
#include "dovek-app-server/backend/external/agent_testing.h"

#include <algorithm>

#include "async/loop.h"
#include "config/paths.h"
#include "session-store/writer.h"

namespace dovek_app_server::backend::external::agent_testing {

std::string FakeAgent::model() const {
  std::lock_guard lock(mu_);
  return model_;
}

PermissionMode FakeAgent::permission() const {
  std::lock_guard lock(mu_);
  return mode_;
}

// The callback runs without mu_ held, because the mutex is not recursive and the callback may want
// to use read or set_model. Leaving it unset is fine.
bool FakeAgent::takes_images() const {
  if (on_takes_images) on_takes_images();
  return true;
}

dovek_async::Async<std::expected<dovek_harness::event::Event, AgentError>> FakeAgent::next_event() {
  auto receiving = events_.receive();
  auto next = co_await std::move(receiving);
  // An ended queue yields no value, which the session sees as a broken stream rather than as an
  // event.
  if (!next) co_return std::unexpected(AgentError(AgentError::Kind::ProtocolUnavailable));
  co_return std::move(*next);
}

dovek_async::Async<std::expected<std::string, AgentError>> FakeAgent::start_turn(dovek_harness::input::Input input) {
  // The gate is copied out under the lock, which keeps the queue alive while this start waits even
  // if the test replaces start_gate.
  std::shared_ptr<dovek_async::Queue<bool>> gate;
  {
    std::lock_guard lock(mu_);
    // Recorded before the gate, so a test can see that the input arrived while its answer is still
    // held back.
    inputs.push_back(input.text);
    gate = start_gate;
  }
  // The lock is released by now: waiting with mu_ held would block the test's own reads. Whatever
  // the gate yields, true, false or its end, lets the start go on.
  if (gate) {
    auto opening = gate->receive();
    (void)co_await std::move(opening);
  }
  // The refusal is read after the gate opens, so the flag's value at that moment decides.
  std::lock_guard lock(mu_);
  if (refuse_turns) co_return std::unexpected(AgentError(AgentError::Kind::TurnActive));
  // The id counts the inputs recorded so far, refused ones too: the first start gives "native-1",
  // and if that one was refused, the next accepted start gives "native-2".
  co_return "native-" + std::to_string(inputs.size());
}

dovek_async::Async<AgentDone> FakeAgent::steer(std::string native_turn, std::string input_id,
                                               dovek_harness::input::Input input) {
  std::lock_guard lock(mu_);
  steers.push_back({native_turn, input_id, input.text});
  if (refuse_steers) co_return std::unexpected(AgentError(AgentError::Kind::TurnActive));
  co_return AgentDone{};
}

// mode_changes holds what was asked, mode_ what took effect. After a refusal permission() still
// gives the old mode.
dovek_async::Async<AgentDone> FakeAgent::set_permission_mode(PermissionMode mode) {
  std::lock_guard lock(mu_);
  mode_changes.push_back(mode);
  if (refuse_modes) co_return std::unexpected(AgentError(AgentError::Kind::PermissionNotApplied));
  mode_ = mode;
  co_return AgentDone{};
}

dovek_async::Async<AgentDone> FakeAgent::apply_model_settings(std::string model, std::optional<std::string> effort) {
  std::lock_guard lock(mu_);
  // Copied here and moved into model_ only below, so the record keeps its text. The effort is kept
  // in the record alone.
  model_changes.emplace_back(model, effort);
  if (refuse_models) co_return std::unexpected(AgentError(AgentError::Kind::ModelUnavailable));
  model_ = std::move(model);
  co_return AgentDone{};
}

// Only notes the turn. No event follows by itself, so a test that needs the turn to end must push
// that event.
dovek_async::Async<AgentDone> FakeAgent::interrupt(std::string native_turn) {
  std::lock_guard lock(mu_);
  interrupts.push_back(native_turn);
  co_return AgentDone{};
}

dovek_async::Async<AgentDone> FakeAgent::respond(Json handle) {
  std::lock_guard lock(mu_);
  declined.push_back(std::move(handle));
  co_return AgentDone{};
}

dovek_async::Async<AgentDone> FakeAgent::answer(Json handle, Answers answers) {
  std::lock_guard lock(mu_);
  answered.emplace_back(std::move(handle), std::move(answers));
  co_return AgentDone{};
}

dovek_async::Async<AgentDone> FakeAgent::approve(Json handle, bool approved) {
  std::lock_guard lock(mu_);
  approvals.emplace_back(std::move(handle), approved);
  co_return AgentDone{};
}

dovek_async::Async<std::expected<dovek_harness::prompt_catalog::Catalog, AgentError>> FakeAgent::list_prompts() {
  co_return dovek_harness::prompt_catalog::Catalog{};
}

dovek_async::Async<void> FakeAgent::shutdown() {
  // Counts each call, repeated ones included; the counter is atomic and needs no lock.
  shut_downs.fetch_add(1);
  events_.close();
  co_return;
}

std::string FakeAgent::native_identity() const {
  std::lock_guard lock(mu_);
  return identity;
}

// A set history_error wins over any lookup. With item_turns {"i1": "t1"}, target "i1" by item
// gives "t1"; without by_item the same "i1" is sought in turns and gives none unless it is listed
// there.
dovek_async::Async<std::expected<std::optional<std::string>, AgentError>> FakeAgent::read_history(std::string target,
                                                                                                  bool by_item) {
  std::lock_guard lock(mu_);
  history_reads.emplace_back(target, by_item);
  if (history_error) co_return std::unexpected(*history_error);
  if (by_item) {
    auto found = item_turns.find(target);
    co_return found == item_turns.end() ? std::nullopt : std::optional<std::string>(found->second);
  }
  if (std::find(turns.begin(), turns.end(), target) == turns.end()) co_return std::nullopt;
  co_return target;
}

// Leaves turns and item_turns as they are, so a later read_history still finds the cut turn unless
// the test removes it.
dovek_async::Async<AgentDone> FakeAgent::revert(std::string before_turn) {
  std::lock_guard lock(mu_);
  reverts.push_back(before_turn);
  if (revert_error) co_return std::unexpected(*revert_error);
  co_return AgentDone{};
}

// The error is looked at first, then the result; with neither set the fork fails as
// ProtocolUnavailable. Repeated forks hand out the same fork_result object.
dovek_async::Async<std::expected<std::shared_ptr<Agent>, AgentError>> FakeAgent::fork(dovek_async::Executor,
                                                                                      ForkRequest request) const {
  std::lock_guard lock(mu_);
  forks.push_back(request);
  if (fork_error) co_return std::unexpected(*fork_error);
  if (!fork_result) co_return std::unexpected(AgentError(AgentError::Kind::ProtocolUnavailable));
  co_return std::shared_ptr<Agent>(fork_result);
}

std::expected<std::string, AgentError> FakeAgent::prompt_entry(std::string_view identity_text,
                                                               const std::filesystem::path&,
                                                               std::pair<uint64_t, uint64_t> window,
                                                               const std::optional<std::string>& prompt) const {
  std::lock_guard lock(mu_);
  // Noted before the search, so failed lookups count too, along with whether the calling thread
  // had a current loop.
  entry_lookups.push_back({std::string(identity_text), window, prompt, dovek_async::current_loop().has_value()});
  // The first match in list order is returned. Both ends count: a window of 100 to 200 takes
  // entries at 100 and 200 but not at 201. Without a prompt the time alone decides.
  for (const auto& e : entries)
    if (e.at >= window.first && e.at <= window.second && (!prompt || *prompt == e.prompt)) return e.id;
  return std::unexpected(AgentError(AgentError::Kind::PiHistoryChanged));
}

void FakeAgent::push(dovek_harness::event::Event e) { (void)events_.send_blocking(std::move(e)); }

void FakeAgent::die() { events_.finish(); }

// Changes the model without an entry in model_changes, so tests can tell it from a change the
// session asked for.
void FakeAgent::set_model(std::string m) {
  std::lock_guard lock(mu_);
  model_ = std::move(m);
}

dovek_async::Async<std::expected<std::vector<dovek_app_server::attachments::Attachment>, dovek_protocol::v1::Error>>
NoImports::claim(std::string, std::string, std::vector<std::string>, std::string) const {
  co_return std::vector<dovek_app_server::attachments::Attachment>{};
}

dovek_async::Async<void> NoImports::release(std::string) const { co_return; }

std::shared_ptr<const ExternalSession> session_over(std::shared_ptr<Agent> agent,
                                                    const std::filesystem::path& state_root,
                                                    const std::filesystem::path& cwd, dovek_async::Executor ex,
                                                    dovek_async::Executor blocking, bool materialized) {
  auto paths = *dovek_config::paths::Paths::from_root(state_root);
  auto writer =
      dovek_session_store::writer::SessionWriter::create_for_model_target(paths, "external", "model-a", cwd).value();
  // Has to happen before the writer is moved into the session. Failure here gives null, whereas a
  // failed creation above throws through value().
  if (materialized && !writer.materialize()) return nullptr;
  return ExternalSession::create({.agent = std::move(agent),
                                  .writer = std::move(writer),
                                  .root = std::nullopt,
                                  .account = "acct",
                                  .input_ids = {},
                                  .outbox = nullptr,
                                  .credentials = nullptr,
                                  .ex = std::move(ex),
                                  .blocking = std::move(blocking)});
}

}  // namespace dovek_app_server::backend::external::agent_testing
