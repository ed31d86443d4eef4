/*
 * Routes every driver operation to the one agent held in the variant. Most operations test for
 * Codex, then Pi, and treat what is left as Claude Code, so the last branch dereferences claude()
 * without a test. Each call is built into a local, awaited, and its result returned as it came.
 * The variant is set at construction and never reassigned here, so a driver keeps its kind for
 * life.
 */
#include "harness/driver.h"

#include <algorithm>

#include "async/awaitable.h"
#include "async/serial.h"
#include "formats/json_value.h"
#include "harness/claude.h"
#include "harness/claude/events.h"
#include "harness/codex.h"
#include "harness/pi.h"
#include "harness/pi/events.h"

namespace dovek_harness::driver {

using dovek_async::Async;
using dovek_formats::json::Array;
using dovek_formats::json::Object;

namespace {

using CodexPtr = std::shared_ptr<codex::Codex>;
using PiPtr = std::shared_ptr<pi::Pi>;
using ClaudePtr = std::shared_ptr<claude::Claude>;

}  // namespace

// The string test comes before as_string, so [1, "image"] passes over the number and still gives
// true; an empty list gives false.
bool input_has_image(const dovek_formats::json::Value* input) {
  if (!input || !input->is_array()) return false;
  return std::ranges::any_of(input->as_array(),
                             [](const auto& kind) { return kind.is_string() && kind.as_string() == "image"; });
}

// {"a": ["x", "y"]} becomes {"a": {"answers": ["x", "y"]}}. A question with no chosen label keeps
// its key, with an empty array.
Json answers_json(const Answers& answers) {
  Object out;
  for (const auto& [question, chosen] : answers) {
    Array labels;
    for (const auto& label : chosen) labels.emplace_back(label);
    out.emplace(question, Object{{"answers", std::move(labels)}});
  }
  return out;
}

// The pointer inside the variant must not be null: model() and the forwarding calls dereference it
// without looking.
Driver::Driver(Agent agent) : agent_(std::move(agent)) {}

// The pointer is borrowed from the variant's shared_ptr, so it must not be kept beyond the driver
// unless the caller owns the agent too.
codex::Codex* Driver::codex() const {
  const auto* p = std::get_if<CodexPtr>(&agent_);
  return p ? p->get() : nullptr;
}

pi::Pi* Driver::pi() const {
  const auto* p = std::get_if<PiPtr>(&agent_);
  return p ? p->get() : nullptr;
}

claude::Claude* Driver::claude() const {
  const auto* p = std::get_if<ClaudePtr>(&agent_);
  return p ? p->get() : nullptr;
}

// The visit compiles only while each agent type offers model(), so a new alternative needs one as
// well.
std::string Driver::model() const {
  return std::visit([](const auto& agent) { return agent->model(); }, agent_);
}

PermissionMode Driver::permission() const {
  if (auto* c = codex()) return c->permission();
  if (auto* c = claude()) return c->current_permission();
  return PermissionMode::FullAccess;
}

// Each operation awaits the agent's own procedure; the awaitable is built into a local first.
#define AWAIT_RETURN(expr)            \
  {                                   \
    auto op = (expr);                 \
    co_return co_await std::move(op); \
  }

// Pi matches neither of the first two tests; Ask and Auto then end in PermissionNotApplied with
// nothing awaited.
Async<Done> Driver::set_permission_mode(PermissionMode mode) {
  if (auto* c = codex()) AWAIT_RETURN(c->set_permission_mode(mode))
  if (auto* c = claude()) AWAIT_RETURN(c->set_permission_mode(mode))
  if (mode == PermissionMode::FullAccess) co_return Done{};
  co_return std::unexpected(Error::Kind::PermissionNotApplied);
}

Async<Done> Driver::apply_model_settings(std::string model, std::optional<std::string> effort) {
  // Both arguments are moved in every branch, yet only one move can happen, since AWAIT_RETURN
  // leaves the coroutine.
  if (auto* c = codex()) AWAIT_RETURN(c->apply_model_settings(std::move(model), std::move(effort)))
  if (auto* c = pi()) AWAIT_RETURN(c->apply_model_settings(std::move(model), std::move(effort)))
  AWAIT_RETURN(claude()->apply_model_settings(std::move(model), std::move(effort)))
}

Async<std::expected<prompt_catalog::Catalog, Error>> Driver::list_prompts() {
  if (auto* c = codex()) AWAIT_RETURN(prompt_catalog::read_prompts(c->rpc(), c->cwd()))
  if (auto* c = pi()) AWAIT_RETURN(prompt_catalog::read_commands(c->rpc()))
  auto* c = claude();
  AWAIT_RETURN(prompt_catalog::read_skills(c->rpc(), c->commands()))
}

Async<std::expected<std::string, Error>> Driver::start_turn(input::Input input) {
  if (auto* c = codex()) AWAIT_RETURN(c->start_turn(std::move(input)))
  if (auto* c = pi()) AWAIT_RETURN(c->start_turn(std::move(input)))
  AWAIT_RETURN(claude()->start_turn(std::move(input)))
}

// The arguments are taken by value so that the coroutine's frame owns them while it is suspended;
// references could dangle by then.
Async<Done> Driver::steer(std::string turn_id, std::string input_id, input::Input input) {
  if (auto* c = codex()) AWAIT_RETURN(c->steer(std::move(turn_id), std::move(input_id), std::move(input)))
  if (auto* c = pi()) AWAIT_RETURN(c->steer(std::move(turn_id), std::move(input_id), std::move(input)))
  AWAIT_RETURN(claude()->steer(std::move(turn_id), std::move(input_id), std::move(input)))
}

// The coroutine itself keeps only a raw pointer to the agent, so the caller's handle on the driver
// has to last until the event arrives.
Async<std::expected<event::Event, Error>> Driver::next_event() {
  if (auto* c = codex()) AWAIT_RETURN(c->next_event())
  if (auto* c = pi()) AWAIT_RETURN(pi::events::next_event(*c))
  AWAIT_RETURN(claude::events::next_event(*claude()))
}

Async<Done> Driver::interrupt(std::string turn_id) {
  if (auto* c = codex()) AWAIT_RETURN(c->interrupt(std::move(turn_id)))
  if (auto* c = pi()) AWAIT_RETURN(c->interrupt(std::move(turn_id)))
  AWAIT_RETURN(claude()->interrupt(std::move(turn_id)))
}

Async<void> Driver::shutdown() {
  if (auto* c = codex()) AWAIT_RETURN(c->rpc().shutdown())
  if (auto* c = pi()) AWAIT_RETURN(c->rpc().shutdown())
  auto* c = claude();
  // Stays empty when no turn is active, and the stop then goes straight to the transport.
  std::optional<std::string> running;
  {
    auto lining = c->turns().turn();
    auto ours = co_await std::move(lining);
    // The id is copied while `ours` is held. The block ends before the interrupt is sent, so no
    // turn is held here while waiting for the agent.
    if (c->turn_state().active) running = c->turn_state().active->prompt_id;
  }
  if (running) {
    // Whatever the interrupt gives, the process is stopped next.
    auto interrupting = c->interrupt(std::move(*running));
    (void)co_await std::move(interrupting);
  }
  auto stopping = c->rpc().shutdown();
  co_await std::move(stopping);
}

// Codex takes the map itself; the other two get it reshaped by answers_json.
Async<Done> Driver::answer(Json request_id, Answers answers) {
  if (auto* c = codex()) AWAIT_RETURN(c->answer(std::move(request_id), std::move(answers)))
  if (auto* c = pi()) AWAIT_RETURN(c->answer(std::move(request_id), answers_json(answers)))
  AWAIT_RETURN(claude()->answer(std::move(request_id), answers_json(answers)))
}

// Each agent has its own refusal: the tests show an error reply for Codex, a cancelled dialog for
// Pi and a deny for Claude Code.
Async<Done> Driver::respond(Json request_id) {
  if (auto* c = codex()) AWAIT_RETURN(c->respond(std::move(request_id)))
  if (auto* c = pi()) AWAIT_RETURN(c->cancel_dialog(std::move(request_id)))
  AWAIT_RETURN(claude()->decline(std::move(request_id)))
}

// Pi is refused whatever `allow` says, so a denial ends in InvalidFrame too.
Async<Done> Driver::approve(Json request_id, bool allow) {
  if (auto* c = codex()) AWAIT_RETURN(c->approve(std::move(request_id), allow))
  if (pi()) co_return std::unexpected(Error::Kind::InvalidFrame);
  AWAIT_RETURN(claude()->approve(std::move(request_id), allow))
}

#undef AWAIT_RETURN

}  // namespace dovek_harness::driver
