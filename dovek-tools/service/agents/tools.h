#pragma once

// The agent tools' checks, renderings and call bodies: each body checks its arguments, asks the
// session's agent runtime once and turns the answer into the text the model reads.

#include <chrono>
#include <cstdint>
#include <expected>
#include <memory>
#include <optional>
#include <string>
#include <string_view>
#include <vector>

#include "dovek-tools/service/agents.h"
#include "dovek-tools/service/agents/args.h"
#include "mirel-core/tool.h"

namespace dovek_tools::agents::tools {

inline constexpr std::string_view kRuntimeUnavailable = "agent runtime is unavailable";
inline constexpr std::chrono::milliseconds kDefaultWait{10000};
inline constexpr std::chrono::milliseconds kMaxWait{60000};

// Each: nothing, or the failure text for the model.
std::optional<std::string> validate_task_name(std::string_view name);
// "<tool> <reason>".
std::optional<std::string> validate_target(std::string_view tool, std::string_view target);
std::optional<std::string> validate_message(std::string_view tool, std::string_view message);
// The request unchanged, once its target is not blank and its message passes.
[[nodiscard]] std::expected<AgentMessageArgs, std::string> message_request(std::string_view tool,
                                                                           AgentMessageArgs args);
std::optional<std::string> validate_targets(const std::vector<std::string>& targets);

// `timeout_ms` capped at 60 s; 10 s when absent.
std::chrono::milliseconds wait_duration(std::optional<uint64_t> timeout_ms);

// Six or seven lines: agent_id, task_name, state, workdir, model, elapsed_ms and, with a result,
// result; no line feed at the end.
std::string render_snapshot(const AgentSnapshot& snapshot);
// The snapshots separated by one empty line; none give the empty text.
std::string render_snapshots(const std::vector<AgentSnapshot>& snapshots);
// wait_agent's answer: {"agents": [...], "messages": [...]}, indented by two spaces.
std::string wait_result_json(const AgentWaitResult& result);

enum class AgentTool : uint8_t { SpawnAgent, SendMessage, FollowupTask, WaitAgent, InterruptAgent, ListAgents };

// The tool for one call; without a runtime every call fails with "agent runtime is unavailable".
std::shared_ptr<const mirel_core::tool::ToolDyn> agent_tool(AgentTool tool, std::shared_ptr<const AgentRuntime> runtime,
                                                            CancelToken cancel,
                                                            mirel_core::completion::request::ToolDefinition definition);

}  // namespace dovek_tools::agents::tools
