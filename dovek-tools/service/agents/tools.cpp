#include "dovek-tools/service/agents/tools.h"

#include <algorithm>
#include <filesystem>
#include <string_view>
#include <unordered_set>

#include "async/awaitable.h"
#include "formats/record.h"
#include "mirel-core/tool_adapter.h"
#include "text/utf8.h"

namespace dovek_tools::agents::tools {

namespace {

using mirel_core::completion::request::ToolDefinition;

bool is_control(char32_t c) { return c < 0x20 || (c >= 0x7F && c <= 0x9F); }

bool blank(std::string_view s) { return dovek_text::trim_white_space(s).empty(); }

// wait_agent's answer as the model reads it: every snapshot field but the result may be absent.
struct SnapshotView {
  std::string id, task_name, state;
  std::filesystem::path workdir;  // written as text; not UTF-8, it fails the answer
  std::string model;
  uint64_t elapsed_ms = 0, sequence = 0;
  std::optional<std::string> result;
};
struct WaitView {
  std::vector<SnapshotView> agents;
  std::vector<AgentMessage> messages;
};

constexpr auto describe(dovek_formats::tag_t<SnapshotView>) {
  using namespace dovek_formats;
  using S = SnapshotView;
  return record<S>("AgentSnapshot", req("id", &S::id), req("task_name", &S::task_name), req("state", &S::state),
                   req("workdir", &S::workdir), req("model", &S::model), req("elapsed_ms", &S::elapsed_ms),
                   req("sequence", &S::sequence), opt("result", &S::result, kWriteNull));
}
constexpr auto describe(dovek_formats::tag_t<WaitView>) {
  using namespace dovek_formats;
  return record<WaitView>("AgentWaitResult", req("agents", &WaitView::agents), req("messages", &WaitView::messages));
}

template <class T>
using Answer = dovek_async::Async<std::expected<T, AgentToolError>>;

std::unexpected<AgentToolError> fail(std::string text) { return std::unexpected(AgentToolError{std::move(text)}); }

std::unexpected<AgentToolError> unavailable() { return fail(std::string(kRuntimeUnavailable)); }

// The runtime's answer as the model reads it: the runtime's failure text, or the rendered value,
// or the JSON writer's text where the value cannot be written.
template <class T, class Render>
[[nodiscard]] std::expected<std::string, AgentToolError> rendered(std::expected<T, std::string> got, Render render) {
  if (!got) return fail(std::move(got.error()));
  try {
    return render(*got);
  } catch (const dovek_formats::WriteFailure& f) {
    return fail(f.message);
  }
}

struct Base {
  using Output = std::string;
  using Error = AgentToolError;
  std::shared_ptr<const AgentRuntime> runtime;
  CancelToken cancel;
  ToolDefinition def;
  dovek_async::Async<ToolDefinition> definition(std::string) const { co_return def; }
};

struct SpawnAgentTool : Base {
  static constexpr std::string_view kName = "spawn_agent";
  using Args = SpawnAgentArgs;
  [[nodiscard]] Answer<std::string> call(Args args) const {
    if (auto e = validate_message(kName, args.message)) co_return fail(std::move(*e));
    if (args.task_name)
      if (auto e = validate_task_name(*args.task_name)) co_return fail(std::move(*e));
    if (!runtime) co_return unavailable();
    auto got = co_await runtime->spawn(std::move(args), cancel);
    co_return rendered(std::move(got), render_snapshot);
  }
};

struct SendMessageTool : Base {
  static constexpr std::string_view kName = "send_message";
  using Args = SendMessageArgs;
  [[nodiscard]] Answer<std::string> call(Args args) const {
    if (!runtime) co_return unavailable();
    auto request = message_request(kName, AgentMessageArgs{std::move(args.target), std::move(args.message)});
    if (!request) co_return fail(std::move(request.error()));
    auto got = co_await runtime->send_message(std::move(*request), cancel);
    co_return rendered(std::move(got), agent_message_pretty);
  }
};

struct FollowupTaskTool : Base {
  static constexpr std::string_view kName = "followup_task";
  using Args = FollowupTaskArgs;
  [[nodiscard]] Answer<std::string> call(Args args) const {
    auto request = message_request(kName, AgentMessageArgs{std::move(args.target), std::move(args.message)});
    if (!request) co_return fail(std::move(request.error()));
    if (!runtime) co_return unavailable();
    auto got = co_await runtime->followup_task(std::move(*request), cancel);
    co_return rendered(std::move(got), render_snapshot);
  }
};

struct WaitAgentTool : Base {
  static constexpr std::string_view kName = "wait_agent";
  using Args = WaitAgentArgs;
  [[nodiscard]] Answer<std::string> call(Args args) const {
    if (auto e = validate_targets(args.targets)) co_return fail(std::move(*e));
    if (!runtime) co_return unavailable();
    // Named, not a braced temporary: GCC 12 destroys those inside a co_await expression twice.
    AgentWaitRequest request{.targets = std::move(args.targets), .timeout = wait_duration(args.timeout_ms)};
    auto got = co_await runtime->wait(std::move(request), cancel);
    co_return rendered(std::move(got), wait_result_json);
  }
};

struct InterruptAgentTool : Base {
  static constexpr std::string_view kName = "interrupt_agent";
  using Args = InterruptAgentArgs;
  [[nodiscard]] Answer<std::string> call(Args args) const {
    if (auto e = validate_target(kName, args.target)) co_return fail(std::move(*e));
    if (!runtime) co_return unavailable();
    auto got = co_await runtime->interrupt(std::move(args.target), cancel);
    co_return rendered(std::move(got), render_snapshot);
  }
};

struct ListAgentsTool : Base {
  static constexpr std::string_view kName = "list_agents";
  using Args = ListAgentsArgs;
  [[nodiscard]] Answer<std::string> call(Args) const {
    if (!runtime) co_return unavailable();
    auto got = co_await runtime->list();
    co_return rendered(std::move(got), render_snapshots);
  }
};

template <class T>
std::shared_ptr<const mirel_core::tool::ToolDyn> adapt(Base base) {
  T tool;
  static_cast<Base&>(tool) = std::move(base);
  return std::make_shared<mirel_core::tool::ToolAdapter<T>>(std::move(tool));
}

}  // namespace

std::optional<std::string> validate_task_name(std::string_view name) {
  if (blank(name)) return "spawn_agent task_name must not be blank";
  if (name.size() > kMaxTaskNameBytes)
    return "spawn_agent task_name exceeds the " + std::to_string(kMaxTaskNameBytes) + " byte limit";
  for (size_t i = 0; i < name.size();) {
    auto d = dovek_text::decode(name, i);
    i += d.len;
    if (is_control(d.c)) return "spawn_agent task_name must not contain control characters";
  }
  return std::nullopt;
}

std::optional<std::string> validate_message(std::string_view tool, std::string_view text) {
  auto e = check_agent_message(text);
  if (!e) return std::nullopt;
  return std::string(tool) + " " + message(*e);
}

std::optional<std::string> validate_target(std::string_view tool, std::string_view target) {
  if (blank(target)) return std::string(tool) + " target must not be blank";
  return std::nullopt;
}

std::expected<AgentMessageArgs, std::string> message_request(std::string_view tool, AgentMessageArgs args) {
  if (auto e = validate_target(tool, args.target)) return std::unexpected(std::move(*e));
  if (auto e = validate_message(tool, args.message)) return std::unexpected(std::move(*e));
  return args;
}

std::optional<std::string> validate_targets(const std::vector<std::string>& targets) {
  if (targets.empty()) return "wait_agent requires at least one target";
  if (std::ranges::any_of(targets, [](const std::string& t) { return blank(t); }))
    return "wait_agent targets must not be blank";
  // Hashed: a comparison of every pair would grow with the square of a long list.
  std::unordered_set<std::string_view> seen;
  seen.reserve(targets.size());
  for (const auto& t : targets)
    if (!seen.insert(t).second) return "wait_agent targets must be unique";
  return std::nullopt;
}

std::chrono::milliseconds wait_duration(std::optional<uint64_t> timeout_ms) {
  if (!timeout_ms) return kDefaultWait;
  return std::chrono::milliseconds(std::min<uint64_t>(*timeout_ms, kMaxWait.count()));
}

std::string render_snapshot(const AgentSnapshot& s) {
  std::string out = "agent_id: " + s.agent_id + "\ntask_name: " + s.task_name +
                    "\nstate: " + std::string(to_string(s.state)) + "\nworkdir: " + dovek_text::lossy_utf8(s.workdir) +
                    "\nmodel: " + s.model + "\nelapsed_ms: " + std::to_string(s.elapsed_ms);
  if (s.result) out += "\nresult: " + *s.result;
  return out;
}

std::string render_snapshots(const std::vector<AgentSnapshot>& snapshots) {
  std::string out;
  for (const auto& s : snapshots) {
    if (!out.empty()) out += "\n\n";
    out += render_snapshot(s);
  }
  return out;
}

std::string wait_result_json(const AgentWaitResult& result) {
  WaitView view;
  for (const auto& s : result.snapshots)
    view.agents.push_back({.id = s.agent_id,
                           .task_name = s.task_name,
                           .state = std::string(to_string(s.state)),
                           .workdir = s.workdir,
                           .model = s.model,
                           .elapsed_ms = s.elapsed_ms,
                           .sequence = s.sequence,
                           .result = s.result});
  view.messages = result.messages;
  std::string out;
  dovek_formats::Writer w(out, /*pretty=*/true);
  dovek_formats::write(w, view);
  return out;
}

std::shared_ptr<const mirel_core::tool::ToolDyn> agent_tool(AgentTool tool, std::shared_ptr<const AgentRuntime> runtime,
                                                            CancelToken cancel, ToolDefinition definition) {
  Base base{std::move(runtime), std::move(cancel), std::move(definition)};
  switch (tool) {
    case AgentTool::SpawnAgent:
      return adapt<SpawnAgentTool>(std::move(base));
    case AgentTool::SendMessage:
      return adapt<SendMessageTool>(std::move(base));
    case AgentTool::FollowupTask:
      return adapt<FollowupTaskTool>(std::move(base));
    case AgentTool::WaitAgent:
      return adapt<WaitAgentTool>(std::move(base));
    case AgentTool::InterruptAgent:
      return adapt<InterruptAgentTool>(std::move(base));
    case AgentTool::ListAgents:
      return adapt<ListAgentsTool>(std::move(base));
  }
  return nullptr;
}

}  // namespace dovek_tools::agents::tools
