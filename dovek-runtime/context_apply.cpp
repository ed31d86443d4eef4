#include "dovek-core/session/chat_session.h"
#include "dovek-runtime/conversation_context.h"

namespace dovek_runtime::context {

namespace {

// The engine holds the tracker behind its own interface; the runtime works it. The engine
// searches on a copy off the turn's thread and keeps the copy that searched.
class SessionTracker final : public dovek_core::session::NestedProjectInstructions {
 public:
  explicit SessionTracker(dovek_project_instructions::nested::NestedProjectInstructions t) : tracker(std::move(t)) {}
  std::unique_ptr<dovek_core::session::NestedProjectInstructions> clone() const override {
    return std::make_unique<SessionTracker>(tracker);
  }
  [[nodiscard]] std::expected<std::optional<std::string>, std::string> observe_paths(
      const std::vector<std::string>& paths) override {
    return tracker.observe_paths(std::vector<std::filesystem::path>(paths.begin(), paths.end()));
  }
  void reset() override { tracker.reset(); }

  dovek_project_instructions::nested::NestedProjectInstructions tracker;
};

}  // namespace

void RuntimeContextBlocks::apply(dovek_core::session::ChatSession& session) && {
  session.context_blocks = std::move(instructions);
  if (nested && !session.nested_tracker) session.nested_tracker = std::make_unique<SessionTracker>(std::move(*nested));
  session.environment_context = std::move(environment);
}

dovek_project_instructions::nested::NestedProjectInstructions* nested_tracker_of(
    dovek_core::session::ChatSession& session) {
  auto* t = dynamic_cast<SessionTracker*>(session.nested_tracker.get());
  return t ? &t->tracker : nullptr;
}

}  // namespace dovek_runtime::context
