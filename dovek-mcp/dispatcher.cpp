/*
 * Takes a namespaced tool name apart, looks its server and tool up in the manager, and from that
 * lookup decides whether a call is read-only, what approval it needs and what it returns. Browser
 * servers get two extra gates: web origins named in the arguments must be approved for that
 * server, and path arguments may not name a fenced credential file. `approve` asks for missing
 * origins and records them; `dispatch` asks nobody and refuses a call whose origins are still
 * missing, so `approve` has to come first. Both rely on `pending_browser_access`, as does
 * `is_read_only_call`, whose answer can therefore change once origins are recorded.
 */
#include "dovek-mcp/dispatcher.h"

#include <algorithm>

#include "async/task.h"
#include "dovek-mcp/manager.h"
#include "dovek-tools/approval.h"
#include "dovek-tools/path_policy.h"

namespace dovek_mcp {

// A tool name may hold "__" but a server name cannot: "mcp__a__b__c" gives "a" and "b__c". The
// bare prefix "mcp__" leaves an empty rest without a separator and gives nullopt.
std::optional<std::pair<std::string, std::string>> split_namespaced(std::string_view name) {
  if (name.size() <= 4 || !name.starts_with("mcp__")) return std::nullopt;
  std::string_view rest = name.substr(5);
  size_t sep = rest.find("__");
  if (sep == std::string_view::npos) return std::nullopt;
  return std::pair{std::string(rest.substr(0, sep)), std::string(rest.substr(sep + 2))};
}

}  // namespace dovek_mcp

namespace dovek_mcp::dispatcher {

using dovek_execution_contracts::outcome::ApprovalDecision;
using K = manager::ServerLookup::Kind;

namespace {

// The configuration wins over the info when the lookup carries both. With neither, the server
// counts as an ordinary one and the browser gates do not apply.
bool browser_capable(const manager::ServerLookup& l) {
  using dovek_config::mcp::McpServerCapability;
  if (l.config) return l.config->capability == McpServerCapability::browser;
  if (l.info) return l.info->capability == McpServerCapability::browser;
  return false;
}

// Null means the lookup knows no list at all, which is_read_only treats like an empty one. The
// list is borrowed through the lookup, so the caller keeps `l` alive while reading it.
const std::vector<std::string>* read_only_list(const manager::ServerLookup& l) {
  if (l.config) return &l.config->read_only_tools;
  if (l.info) return &l.info->read_only_tools;
  return nullptr;
}

}  // namespace

std::string format_origins(const std::vector<std::string>& origins) {
  std::string out;
  for (const auto& o : origins) {
    if (!out.empty()) out += ", ";
    out += o;
  }
  return out;
}

dovek_tools::approval::ApprovalRequest browser_origin_request(std::string tool, std::string server,
                                                              std::string origin) {
  // Built before the return statement, which moves `server` away.
  std::string reason = "Browser MCP server '" + server + "' wants to access this origin";
  return {dovek_tools::approval::ApprovalRequest::BrowserOrigin{std::move(tool), std::move(server), std::move(origin),
                                                                std::move(reason)}};
}

// approvals_ is never null after this, which approvals() and the origin checks rely on when they
// dereference it. fence_ may stay null, and then fenced_path finds nothing.
McpDispatcher::McpDispatcher(std::shared_ptr<const manager::McpManager> manager,
                             std::shared_ptr<const dovek_tools::approval::ApprovalPrompter> prompter,
                             std::shared_ptr<const dovek_tools::path_policy::CredentialFence> fence,
                             std::shared_ptr<browser::BrowserOriginApprovals> approvals)
    : manager_(std::move(manager)),
      prompter_(std::move(prompter)),
      approvals_(approvals ? std::move(approvals) : std::make_shared<browser::BrowserOriginApprovals>()),
      fence_(std::move(fence)) {}

namespace {

// Depth-first search that returns the first fenced path as the call spelled it, not in its
// resolved form. `path_member` says whether the value sits under "path" or "paths"; strings
// elsewhere are ignored, so {"text": "<credential file>"} finds nothing.
std::optional<std::string> find_fenced(const Value& v, const dovek_tools::path_policy::CredentialFence& fence,
                                       bool path_member) {
  if (v.is_string() && path_member) {
    std::error_code ec;
    // Resolving first lets a symlink or ".." spelling match the fenced file. The weak form also
    // accepts a path whose last parts do not exist yet.
    auto canonical = std::filesystem::weakly_canonical(std::filesystem::path(v.as_string()), ec);
    if (!ec && fence.covers(canonical)) return v.as_string();
    return std::nullopt;
  }
  if (v.is_array()) {
    // Elements inherit the flag of their array, which is how the strings in {"paths": ["x", "y"]}
    // come to be checked.
    for (const auto& e : v.as_array())
      if (auto f = find_fenced(e, fence, path_member)) return f;
  }
  if (v.is_object()) {
    // The flag is worked out anew for each member, not inherited: in {"path": {"text": "x"}} the
    // inner string is not checked.
    for (const auto& [k, m] : v.as_object())
      if (auto f = find_fenced(m, fence, k == "path" || k == "paths")) return f;
  }
  return std::nullopt;
}

}  // namespace

std::optional<std::string> McpDispatcher::fenced_path(const Value& args) const {
  if (!fence_) return std::nullopt;
  return find_fenced(args, *fence_, /*path_member=*/false);
}

// Ranks what stands in the way of a call: a refused URL outweighs unapproved origins, and origins
// already allowed for this server drop out. Servers that are neither running nor lazy report
// nothing pending, since `dispatch` answers for them without making a call.
BrowserAccess McpDispatcher::pending_browser_access(const std::string& server, const std::string& tool,
                                                    const Value& args) const {
  auto l = manager_->resolve(server, tool);
  if ((l.kind != K::Running && l.kind != K::Lazy) || !browser_capable(l)) return NothingPending{};
  // A set, so an origin named twice is asked about once, and prompts and messages list the origins
  // in sorted order.
  std::set<std::string> origins;
  if (auto refused = browser::collect_browser_origins(args, origins)) return std::move(*refused);
  OriginsPending pending;
  for (const auto& o : origins)
    if (!approvals_->contains(server, o)) pending.origins.push_back(o);
  if (pending.origins.empty()) return NothingPending{};
  return pending;
}

// Only running and lazy servers offer tools. A lazy server already holds its tool list, so its
// tools are listed like those of a running one.
std::vector<dovek_execution_contracts::dispatch::ToolDefinition> McpDispatcher::definitions() const {
  std::vector<dovek_execution_contracts::dispatch::ToolDefinition> out;
  for (const auto& [name, st] : manager_->servers) {
    const std::vector<manager::ToolEntry>* tools = nullptr;
    if (const auto* r = std::get_if<manager::ServerState::Running>(&st.value)) tools = &r->tools;
    if (const auto* l = std::get_if<manager::ServerState::Lazy>(&st.value)) tools = &l->tools;
    if (!tools) continue;
    for (const auto& t : *tools) {
      dovek_execution_contracts::dispatch::ToolDefinition d;
      d.name = t.qualified_name;
      d.description = t.model_description;
      d.parameters = t.input_schema;
      out.push_back(std::move(d));
    }
  }
  return out;
}

// Judges the tool by its server's list alone, without looking at arguments. Servers that need a
// login or failed still answer from their list; a disabled server, an unknown server or an unknown
// tool is never read-only.
bool McpDispatcher::is_read_only(std::string_view name) const {
  auto split = split_namespaced(name);
  if (!split) return false;
  auto l = manager_->resolve(split->first, split->second);
  if (l.kind != K::Running && l.kind != K::Lazy && l.kind != K::NeedsAuth && l.kind != K::Failed) return false;
  const auto* list = read_only_list(l);
  return list && std::find(list->begin(), list->end(), split->second) != list->end();
}

// A listed browser tool still counts as changing things while its arguments name an unapproved
// origin or a refused URL. Through the header's overrides, such a call is kept out of plan mode
// and runs alone.
bool McpDispatcher::is_read_only_call(std::string_view name, const Value& args) const {
  auto split = split_namespaced(name);
  if (!split) return false;
  if (!std::holds_alternative<NothingPending>(pending_browser_access(split->first, split->second, args))) return false;
  return is_read_only(name);
}

// Unlike the origin check, this does not require a running or lazy server: a browser server that
// failed or needs a login keeps the browser surface.
dovek_execution_contracts::dispatch::ToolSurface McpDispatcher::tool_surface(std::string_view name) const {
  auto split = split_namespaced(name);
  if (!split) return dovek_execution_contracts::dispatch::kOrdinarySurface;
  auto l = manager_->resolve(split->first, split->second);
  if (l.kind == K::Disabled || l.kind == K::UnknownServer || !browser_capable(l))
    return dovek_execution_contracts::dispatch::kOrdinarySurface;
  return kBrowserSurface;
}

// Nullopt means nothing about the call needs approval. A refused URL gets the same text as in
// `dispatch`; for pending origins the prompter words the message, about the first origin only.
std::optional<std::string> McpDispatcher::approval_denial_message(std::string_view name, const Value& args) const {
  auto split = split_namespaced(name);
  if (!split) return std::nullopt;
  auto access = pending_browser_access(split->first, split->second, args);
  if (const auto* r = std::get_if<browser::Refusal>(&access))
    return "browser URL access is not allowed for MCP server '" + split->first + "': " + r->value + " (" + r->reason +
           ")";
  if (const auto* p = std::get_if<OriginsPending>(&access))
    return prompter_->denial_message(browser_origin_request(std::string(name), split->first, p->origins.front()));
  return std::nullopt;
}

// `name` is a view that is read again after each prompt, so its characters must outlive the
// coroutine.
dovek_async::Async<ApprovalDecision> McpDispatcher::approve(
    std::string_view, std::string_view name, const Value& args,
    dovek_execution_contracts::cancel::CancelToken cancel) const {
  if (cancel.is_cancelled()) co_return ApprovalDecision::Deny;
  auto split = split_namespaced(name);
  if (!split) co_return ApprovalDecision::Deny;
  auto l = manager_->resolve(split->first, split->second);
  // Nobody is asked about a call that cannot run; `dispatch` then answers it with the specific
  // error.
  if (l.kind == K::Disabled || l.kind == K::UnknownServer || l.kind == K::UnknownTool)
    co_return ApprovalDecision::Approve;
  auto access = pending_browser_access(split->first, split->second, args);
  if (std::holds_alternative<browser::Refusal>(access)) co_return ApprovalDecision::Deny;
  const auto* pending = std::get_if<OriginsPending>(&access);
  if (!pending) co_return ApprovalDecision::Approve;
  for (const auto& origin : pending->origins) {
    auto ask = prompter_->approve(browser_origin_request(std::string(name), split->first, origin), cancel);
    auto decision = co_await std::move(ask);
    // The first refusal ends the questions, but origins approved before it stay recorded. If the
    // first of two is approved and the second denied, the call is denied and a retry asks only
    // about the second.
    if (decision != ApprovalDecision::Approve) co_return ApprovalDecision::Deny;
    approvals_->allow(split->first, origin);
  }
  co_return ApprovalDecision::Approve;
}

dovek_async::Async<ToolOutcome> McpDispatcher::dispatch(
    std::string_view, std::string_view name, Value args, dovek_execution_contracts::cancel::CancelToken cancel,
    dovek_execution_contracts::progress::ToolChunkTx progress) const {
  if (cancel.is_cancelled()) co_return ToolOutcome::error("(cancelled by user)");
  auto split = split_namespaced(name);
  if (!split) co_return ToolOutcome::error("unknown tool '" + std::string(name) + "': not an MCP-namespaced name");
  const auto& [server, tool] = *split;
  // Checked again here because this method can be reached without an approval, and nothing below
  // would stop an unapproved origin.
  auto access = pending_browser_access(server, tool, args);
  if (const auto* p = std::get_if<OriginsPending>(&access))
    co_return ToolOutcome::error("browser origin " + format_origins(p->origins) +
                                 " has not been approved for MCP server '" + server + "'");
  if (const auto* r = std::get_if<browser::Refusal>(&access))
    co_return ToolOutcome::error("browser URL access is not allowed for MCP server '" + server + "': " + r->value +
                                 " (" + r->reason + ")");
  auto manager = manager_;  // calls in flight keep the manager they started with
  auto l = manager->resolve(server, tool);
  bool browser = browser_capable(l);
  // A browser tool would hand the file to a web page: credential files stay fenced as for the
  // file tools.
  // The fence resolves each path named in the file system, which runs on the blocking pool.
  if (browser && (l.kind == K::Running || l.kind == K::Lazy)) {
    // Must come before the call below, which moves `args` away. A match returns at once, so the
    // server never sees the arguments.
    auto looking = dovek_async::run_off_loop([this, &args] { return fenced_path(args); });
    if (auto fenced = co_await std::move(looking))
      co_return ToolOutcome::error("browser tool arguments may not name the credential file " + *fenced);
  }
  // A placeholder only: each case below either replaces it or returns.
  ToolOutcome out = ToolOutcome::error("");
  switch (l.kind) {
    case K::Running:
    case K::Lazy: {
      auto op = manager->call_tool(server, tool, std::move(args), cancel);
      auto r = co_await std::move(op);
      // Cancellation has its own branch so that a call stopped midway reads the same as one
      // cancelled before it started.
      if (r) out = render_result(*r, browser);
      else if (r.error().is<client::error::McpError::Cancelled>()) out = ToolOutcome::error("(cancelled by user)");
      else out = render_mcp_error(r.error());
      break;
    }
    case K::NeedsAuth:
      out = ToolOutcome::error("MCP server '" + server + "' requires authentication. Run `velmora mcp login " + server +
                               "` or authenticate from `/mcp`.");
      break;
    case K::Failed:
      out = ToolOutcome::error("MCP server '" + server +
                               "' is not running. Restart velmora to retry (the next process re-runs discovery).");
      break;
    case K::Disabled:
      co_return ToolOutcome::error("MCP server '" + server + "' is disabled");
    case K::UnknownServer:
      co_return ToolOutcome::error("unknown MCP tool '" + std::string(name) + "': server '" + server +
                                   "' is not configured");
    case K::UnknownTool:
      out = ToolOutcome::error("unknown MCP tool '" + std::string(name) + "': server '" + server + "' has no '" + tool +
                               "'");
      break;
  }
  // Reached by results and errors alike, except for disabled and unknown servers, which returned
  // above and stream nothing.
  stream_browser_outcome(progress, browser, out);
  co_return out;
}

}  // namespace dovek_mcp::dispatcher
