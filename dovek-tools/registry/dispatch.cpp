// The registry's two asynchronous operations: its own approval and the dispatch of one call.
#include "async/awaitable.h"
#include "dovek-tools/registry.h"
#include "formats/json_write.h"

namespace dovek_tools::registry {

using dovek_execution_contracts::outcome::ApprovalDecision;
using dovek_execution_contracts::outcome::share;

// None of the arguments is looked at, so even a name the registry does not hold is approved here;
// dispatch is what turns that away with an error.
dovek_async::Async<ApprovalDecision> ToolRegistry::approve(std::string_view, std::string_view, const Value&,
                                                           CancelToken) const {
  co_return ApprovalDecision::Approve;
}

dovek_async::Async<ToolOutcome> ToolRegistry::dispatch(std::string_view call_id, std::string_view name, Value args,
                                                       CancelToken, ToolChunkTx progress) const {
  const ToolFactory* factory = find(name);
  if (!factory) co_return ToolOutcome::error("unknown tool `" + std::string(name) + "`");
  // Made before the tool, since build receives these lists for the tool to fill, and they are
  // emptied after the call.
  ToolCallArtifacts artifacts{std::string(call_id)};
  std::shared_ptr<const ToolDyn> tool = factory->build(*context_, std::move(progress), artifacts);

  std::string text;
  text.reserve(128);
  try {
    // Writes from args without consuming them, because outcome_event reads them again after the
    // call.
    dovek_formats::Writer w(text);
    w.value(args);
  } catch (const dovek_formats::WriteFailure& e) {
    co_return ToolOutcome::error("internal: failed to serialize args: " + e.message);
  }

  mirel_core::tool::CallResult result = co_await tool->call(std::move(text));
  ToolOutcome outcome;
  if (result) {
    // Both are read from the output text before successful_outcome takes it over.
    auto changes = factory->committed_changes(*result);
    auto model = factory->model_content(*result);
    outcome = factory->successful_outcome(std::move(*result));
    // The factory's answer stands even when it has none: it clears what successful_outcome set.
    outcome.model_content = model ? share(std::move(*model)) : nullptr;
    outcome.committed_changes = std::move(changes);
    if (auto event = factory->outcome_event(args)) outcome.event = std::move(*event);
  } else {
    std::vector<std::string> changes;
    std::optional<std::string> model;
    const mirel_core::tool::ToolError& err = result.error();
    // Only text the tool itself raised is searched for changes, so a patch that failed halfway can
    // still report the files it did change; other errors leave both empty.
    if (auto* own = std::get_if<mirel_core::tool::ToolError::ToolCallError>(&err.value)) {
      changes = factory->committed_changes(own->text);
      model = factory->model_content(own->text);
    }
    outcome = ToolOutcome::error(err.to_string());
    outcome.model_content = model ? share(std::move(*model)) : nullptr;
    outcome.committed_changes = std::move(changes);
  }
  auto [paths, images] = artifacts.take();
  // Appended rather than assigned, so paths and images already set by successful_outcome stay in
  // front.
  outcome.touched_paths.insert(outcome.touched_paths.end(), std::make_move_iterator(paths.begin()),
                               std::make_move_iterator(paths.end()));
  outcome.images.insert(outcome.images.end(), std::make_move_iterator(images.begin()),
                        std::make_move_iterator(images.end()));
  // Drops this frame's hold on the tool before the outcome is returned.
  tool.reset();
  co_return outcome;
}

}  // namespace dovek_tools::registry
