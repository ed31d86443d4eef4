#include "dovek-tools/builtin/registry/native_factories.h"

#include <stdexcept>

#include "dovek-tools/builtin/registry/built_tools.h"
#include "dovek-tools/builtin/registry/shell_factories.h"
#include "dovek-tools/builtin/registry/tool_definitions.h"
#include "dovek-tools/builtin/workspace_tools.h"
#include "dovek-tools/service/agents/tools.h"
#include "dovek-tools/service/automation/tool.h"
#include "dovek-tools/service/canvas/tool.h"
#include "dovek-tools/service/image_gen/tool.h"
#include "dovek-tools/service/megaplan/args.h"
#include "dovek-tools/service/megaplan/tools.h"
#include "dovek-tools/service/megareview/args.h"
#include "dovek-tools/service/megareview/tool.h"
#include "dovek-tools/service/memory_tools/tools.h"
#include "dovek-tools/service/plugin_management/tools.h"
#include "dovek-tools/service/propose_plan/tool.h"
#include "dovek-tools/service/read_skill/tool.h"
#include "dovek-tools/service/root_messaging/tools.h"
#include "dovek-tools/service/search_api/web_run.h"
#include "dovek-tools/service/update_plan/tool.h"
#include "dovek-tools/workspace/shell/args.h"
#include "formats/record.h"

namespace dovek_tools::registry::native_factories {

namespace {

using dovek_execution_contracts::outcome::share;
using dovek_execution_contracts::plans::PlanUpdate;
using dovek_execution_contracts::proposed_plan::ProposedPlan;

struct Info {
  std::string_view name;
  bool read_only;
  bool keeps_progress;
};

// Indexed by NativeTool. Descriptions and schemas come from the tools' own modules.
constexpr Info kInfo[] = {
    {"list_available_plugins_to_install", true, false},
    {"request_plugin_install", false, false},
    {"request_service_connection", false, false},
    {"image_gen", false, true},
    {"canvas", false, false},
    {"shell", false, true},
    {"shell_wait", true, true},
    {"write_stdin", false, true},
    {"shell_stop", false, false},
    {"read_file", true, false},
    {"view_image", true, false},
    {"list_dir", true, false},
    {"find", true, true},
    {"apply_patch", false, true},
    {"grep", true, true},
    {"web_run", true, false},
    {"read_skill", true, false},
    {"memory_search", true, false},
    {"memory_get", true, false},
    {"memory_add", false, false},
    {"memory_delete", false, false},
    {"send_message", false, false},
    {"wait_agent", true, false},
    {"list_agents", true, false},
    {"spawn_agent", false, false},
    {"followup_task", false, false},
    {"interrupt_agent", false, false},
    {"list_root_agents", true, false},
    {"message_root_agent", false, false},
    {"update_plan", true, false},
    {"propose_plan", true, false},
    {"request_user_input", true, true},
    {"automation_update", false, false},
    {"cloud_task", false, false},
    {"megaplan", false, false},
    {"megareview", false, false},
};
static_assert(std::size(kInfo) == static_cast<size_t>(NativeTool::Megareview) + 1);

const Info& info(NativeTool t) { return kInfo[static_cast<size_t>(t)]; }

std::optional<memory_tools::MemoryTool> memory_tool(NativeTool t) {
  using memory_tools::MemoryTool;
  switch (t) {
    case NativeTool::MemorySearch:
      return MemoryTool::Search;
    case NativeTool::MemoryGet:
      return MemoryTool::Get;
    case NativeTool::MemoryAdd:
      return MemoryTool::Add;
    case NativeTool::MemoryDelete:
      return MemoryTool::Delete;
    default:
      return std::nullopt;
  }
}

std::optional<agents::tools::AgentTool> agent_tool(NativeTool t) {
  using agents::tools::AgentTool;
  switch (t) {
    case NativeTool::SpawnAgent:
      return AgentTool::SpawnAgent;
    case NativeTool::SendMessage:
      return AgentTool::SendMessage;
    case NativeTool::FollowupTask:
      return AgentTool::FollowupTask;
    case NativeTool::WaitAgent:
      return AgentTool::WaitAgent;
    case NativeTool::InterruptAgent:
      return AgentTool::InterruptAgent;
    case NativeTool::ListAgents:
      return AgentTool::ListAgents;
    default:
      return std::nullopt;
  }
}

std::optional<plugin_management::PluginTool> plugin_tool(NativeTool t) {
  using plugin_management::PluginTool;
  switch (t) {
    case NativeTool::ListAvailablePluginsToInstall:
      return PluginTool::ListAvailable;
    case NativeTool::RequestPluginInstall:
      return PluginTool::RequestInstall;
    case NativeTool::RequestServiceConnection:
      return PluginTool::RequestConnection;
    default:
      return std::nullopt;
  }
}

template <class T>
std::optional<T> read_value(const Value& v) {
  auto r = dovek_formats::from_value<T>(v);
  if (!r) return std::nullopt;
  return std::move(*r);
}

class NativeFactory final : public ToolFactory {
 public:
  NativeFactory(NativeTool t, std::optional<path_policy::PathPolicy> policy,
                std::shared_ptr<const path_policy::CredentialFence> fence)
      : tool_(t), policy_(std::move(policy)), fence_(std::move(fence)) {}

  ToolDefinition definition() const override { return tool_definitions::definition(tool_); }

  std::shared_ptr<const ToolDyn> build(const ToolContext& ctx, ToolChunkTx progress,
                                       const ToolCallArtifacts& artifacts) const override {
    if (auto t = workspace_tools::build(tool_, ctx, policy_, fence_, progress, artifacts, definition())) return t;
    if (tool_ == NativeTool::RequestUserInput)
      return built_tools::request_user_input_tool(ctx, std::move(progress), definition());
    if (tool_ == NativeTool::UpdatePlan) return update_plan::tool(definition());
    if (tool_ == NativeTool::ReadSkill) return read_skill::tool(ctx.skills, ctx.blocking, definition());
    if (tool_ == NativeTool::ProposePlan) return propose_plan::tool(definition());
    if (tool_ == NativeTool::AutomationUpdate) return automation::tool(ctx, definition());
    if (tool_ == NativeTool::ImageGen && policy_)
      return image_gen::tool({.policy = policy_->with_recorder(artifacts.touched_paths()),
                              .cancel = ctx.cancel,
                              .call_identity = artifacts.call_id(),
                              .progress = progress,
                              .backend = ctx.image_service},
                             definition());
    if (auto m = memory_tool(tool_); m && ctx.memory) return memory_tools::tool(*m, ctx.memory, definition());
    if (tool_ == NativeTool::Canvas && ctx.canvas_manager && policy_)
      return canvas::tool::tool({.manager = ctx.canvas_manager,
                                 .policy = policy_->with_recorder(artifacts.touched_paths()),
                                 .cancel = ctx.cancel,
                                 .blocking = ctx.blocking},
                                definition());
    if (auto a = agent_tool(tool_)) return agents::tools::agent_tool(*a, ctx.agents, ctx.cancel, definition());
    if (tool_ == NativeTool::ListRootAgents && ctx.root_messenger)
      return root_messaging::list_root_agents_tool(ctx.root_messenger, definition());
    if (tool_ == NativeTool::MessageRootAgent && ctx.root_messenger)
      return root_messaging::message_root_agent_tool(ctx.root_messenger, artifacts.call_id(), definition());
    if (auto p = plugin_tool(tool_)) return plugin_management::plugin_tool(*p, ctx.plugins, ctx.cancel, definition());
    if (tool_ == NativeTool::Megaplan) return megaplan::megaplan_tool(ctx.remote_runs, ctx.cancel, definition());
    if (tool_ == NativeTool::CloudTask) return megaplan::cloud_task_tool(ctx.remote_runs, ctx.cancel, definition());
    if (tool_ == NativeTool::Megareview) return megareview::megareview_tool(ctx.reviews, ctx.cancel, definition());
    if (tool_ == NativeTool::WebRun && ctx.search_backend)
      return std::make_shared<search_api::WebRunTool>(ctx.web_context, ctx.search_backend, ctx.cancel);
    // The registry offers a tool only with what its body needs.
    throw std::logic_error("the tool " + std::string(tool_name(tool_)) + " was offered without its service");
  }

  bool is_read_only() const override { return info(tool_).read_only; }

  bool is_read_only_call(const Value& args) const override {
    switch (tool_) {
      case NativeTool::WriteStdin: {
        auto a = read_value<shell::WriteStdinArgs>(args);
        return a && a->chars.empty();
      }
      case NativeTool::AutomationUpdate:
        return automation::is_read_only_call(args);
      default:
        return is_read_only();
    }
  }

  bool allowed_in_mode_call(bool plan_mode, const Value& args) const override {
    switch (tool_) {
      case NativeTool::SendMessage:
      case NativeTool::SpawnAgent:
      case NativeTool::FollowupTask:
      case NativeTool::InterruptAgent:
      case NativeTool::Megaplan:
        return true;
      case NativeTool::UpdatePlan:
        return !plan_mode;
      case NativeTool::ProposePlan:
        return plan_mode;
      case NativeTool::CloudTask:
        return megaplan::cloud_task_allowed_in_mode(plan_mode, args);
      case NativeTool::Megareview:
        return megareview::allowed_in_mode(plan_mode, args);
      case NativeTool::AutomationUpdate:
        return automation::allowed_in_mode(plan_mode, args);
      default:
        return ToolFactory::allowed_in_mode_call(plan_mode, args);
    }
  }

  bool requires_exclusive_call(const Value& args) const override {
    if (tool_ == NativeTool::ProposePlan || tool_ == NativeTool::RequestUserInput) return true;
    return ToolFactory::requires_exclusive_call(args);
  }

  std::optional<ToolOutcomeEvent> outcome_event(const Value& args) const override {
    if (tool_ == NativeTool::UpdatePlan) {
      auto u = read_value<PlanUpdate>(args);
      if (!u) return std::nullopt;
      auto n = PlanUpdate::normalized_for_display(std::move(*u));
      if (!n) return std::nullopt;
      return ToolOutcomeEvent{ToolOutcomeEvent::PlanUpdated{std::move(*n)}};
    }
    if (tool_ == NativeTool::ProposePlan) {
      auto p = read_value<ProposedPlan>(args);
      if (!p) return std::nullopt;
      return ToolOutcomeEvent{ToolOutcomeEvent::PlanProposed{std::move(*p)}};
    }
    return std::nullopt;
  }

  std::vector<std::string> committed_changes(std::string_view output) const override {
    if (tool_ == NativeTool::ApplyPatch) return apply_patch_committed_changes(output);
    return {};
  }

  std::optional<std::string> model_content(std::string_view output) const override {
    if (tool_ == NativeTool::ApplyPatch) return apply_patch_model_content(output);
    return std::nullopt;
  }

  ToolOutcome successful_outcome(std::string output) const override {
    switch (tool_) {
      case NativeTool::Shell:
      case NativeTool::ShellWait:
      case NativeTool::WriteStdin:
      case NativeTool::ShellStop:
        return shell_factories::outcome_from_shell_output(output);
      case NativeTool::Canvas:
        return canvas_outcome(std::move(output));
      case NativeTool::WebRun:
        return web_run_outcome(output);
      default:
        return ToolOutcome::ok(std::move(output));
    }
  }

 private:
  static ToolOutcome canvas_outcome(std::string output);
  static ToolOutcome web_run_outcome(std::string_view output);

  NativeTool tool_;
  std::optional<path_policy::PathPolicy> policy_;
  std::shared_ptr<const path_policy::CredentialFence> fence_;
};

// The canvas tool's result carries its reference ("id", "title", "path") beside other members.
struct CanvasReferenceView {
  std::string id, title, path;
};
constexpr auto describe(dovek_formats::tag_t<CanvasReferenceView>) {
  using namespace dovek_formats;
  using C = CanvasReferenceView;
  return record<C>("CanvasReference", req("id", &C::id), req("title", &C::title), req("path", &C::path));
}

ToolOutcome NativeFactory::canvas_outcome(std::string output) {
  auto r = dovek_formats::from_json<CanvasReferenceView>(output);
  if (!r) return ToolOutcome::error("Canvas returned an invalid reference.");
  ToolOutcome o = ToolOutcome::ok(std::move(output));
  o.canvas = dovek_session_store::canvas::CanvasReference{std::move(r->id), std::move(r->title), std::move(r->path)};
  return o;
}

struct WebRunResult {
  std::string output;
  bool is_error = false;
};
constexpr auto describe(dovek_formats::tag_t<WebRunResult>) {
  using namespace dovek_formats;
  return record<WebRunResult>("WebRunResult", req("output", &WebRunResult::output),
                              req("is_error", &WebRunResult::is_error));
}

ToolOutcome NativeFactory::web_run_outcome(std::string_view output) {
  auto r = dovek_formats::from_json<WebRunResult>(output, /*opts=*/nullptr);
  if (!r || dovek_formats::json::parse(output).value_or(Value()).type() != dovek_formats::json::Type::Object)
    return ToolOutcome::error("Search API returned invalid evidence");
  return r->is_error ? ToolOutcome::error(std::move(r->output)) : ToolOutcome::ok(std::move(r->output));
}

bool is_change_line(std::string_view line) {
  if (line.empty()) return false;
  char c = line[0];
  if (c != 'A' && c != 'D' && c != 'M' && c != 'R') return false;
  return line.size() == 1 || line[1] == ' ';
}

}  // namespace

std::string_view tool_name(NativeTool t) { return info(t).name; }

std::vector<std::string> apply_patch_committed_changes(std::string_view text) {
  std::vector<std::string> out;
  size_t pos = 0;
  while (pos < text.size()) {
    size_t nl = text.find('\n', pos);
    std::string_view line = text.substr(pos, nl == std::string_view::npos ? std::string_view::npos : nl - pos);
    pos = nl == std::string_view::npos ? text.size() : nl + 1;
    if (line.ends_with('\r')) line.remove_suffix(1);
    if (line.starts_with("error:") || line.starts_with("parse error:")) break;
    if (is_change_line(line)) out.emplace_back(line);
  }
  return out;
}

std::optional<std::string> apply_patch_model_content(std::string_view text) {
  auto changes = apply_patch_committed_changes(text);
  if (changes.empty()) return std::string(text);
  std::string out;
  for (size_t i = 0; i < changes.size(); ++i) {
    if (i) out += '\n';
    out += changes[i];
  }
  if (size_t at = text.find("\nerror:"); at != std::string_view::npos) out += text.substr(at);
  out += "\nDiff bodies are display-only and may be truncated; full original contents are not retained.";
  return out;
}

std::shared_ptr<const ToolFactory> make_factory(NativeTool t, std::optional<path_policy::PathPolicy> policy,
                                                std::shared_ptr<const path_policy::CredentialFence> fence) {
  return std::make_shared<NativeFactory>(t, std::move(policy), std::move(fence));
}

}  // namespace dovek_tools::registry::native_factories
