#include "dovek-runtime/composite/session_dispatch.h"

#include <algorithm>
#include <atomic>
#include <map>
#include <mutex>

#include "async/published.h"
#include "async/task.h"
#include "dovek-mcp/async_lock.h"
#include "dovek-mcp/manager.h"
#include "dovek-runtime/tool_search/search.h"
#include "dovek-tools/approval.h"
#include "formats/json_identical.h"

namespace dovek_runtime::composite {

using dovek_execution_contracts::dispatch::DispatchKind;
using dovek_execution_contracts::dispatch::EffectiveCall;
using dovek_execution_contracts::dispatch::ToolDefinition;
using dovek_execution_contracts::dispatch::ToolSurface;
using dovek_execution_contracts::outcome::ApprovalDecision;
using dovek_execution_contracts::outcome::ToolOutcome;
using dovek_tools::approval::ApprovalRequest;

struct CompositeDispatch::Shared {
  std::shared_ptr<const ToolDispatch> registry;
  DeferredPredicate is_deferred;
  // Replaced whole by every new MCP generation, read from any task.
  std::atomic<std::shared_ptr<const DiscoveryState>> state;
  // The right to run a refresh; held across the refresh's awaits.
  std::shared_ptr<dovek_mcp::AsyncLock> refresh_lock = dovek_mcp::AsyncLock::create();
  std::shared_ptr<CatalogCache> catalogs;
  // What the owner wires in, set rarely and read at every turn: replaced whole at each change.
  struct Slots {
    Regenerate regenerate;
    std::optional<TurnIntegrations> turn_integrations;
    Observer observer;
  };
  std::atomic<std::shared_ptr<const Slots>> slots{std::make_shared<const Slots>()};

  std::shared_ptr<const Slots> read_slots() const { return slots.load(std::memory_order_acquire); }
  // Applies `change` to a copy of the slots and publishes it; a change that raced another is
  // applied again to what the other published.
  template <class F>
  void change_slots(F change) {
    dovek_async::change_published(slots, [&](Slots& next) {
      change(next);
      return true;
    });
  }
};

// The calls approved and not yet dispatched, by call id, each with the name and arguments it was
// approved for: a call id alone may repeat (a model that numbers its calls afresh, an empty id), so
// only the same call takes its approval. Replaced whole at each change.
struct CompositeDispatch::Approved {
  struct Entry {
    std::string name;
    Value arguments;
    ResolvedCall call;
    bool is(std::string_view n, const Value& a) const { return name == n && arguments == a; }
  };
  using Calls = std::multimap<std::string, Entry, std::less<>>;

  // The entry of `id` approved for `name` and `arguments`, or end().
  static Calls::iterator find(Calls& calls, std::string_view id, std::string_view name, const Value& arguments) {
    auto [from, to] = calls.equal_range(id);
    for (auto it = from; it != to; ++it)
      if (it->second.is(name, arguments)) return it;
    return calls.end();
  }
  std::atomic<std::shared_ptr<const Calls>> calls{std::make_shared<const Calls>()};

  // Changes a copy with `change` (which tells whether it changed anything) and publishes it.
  template <class F>
  void change(F change) {
    dovek_async::change_published(calls, std::move(change));
  }
};

namespace {

bool is_mcp_name(std::string_view name) { return name.size() >= 5 && name.starts_with("mcp__"); }

// MCP servers that give the same catalog entries, to the byte.
bool same_servers(const std::vector<tool_search::McpServerEntry>& a,
                  const std::vector<tool_search::McpServerEntry>& b) {
  using dovek_formats::json::identical;
  auto same_tool = [](const tool_search::McpToolEntry& x, const tool_search::McpToolEntry& y) {
    return x.name == y.name && x.tool_name == y.tool_name && x.description == y.description &&
           identical(x.parameters, y.parameters);
  };
  auto same_server = [&](const tool_search::McpServerEntry& x, const tool_search::McpServerEntry& y) {
    return x.server == y.server && x.usable == y.usable && identical(x.source, y.source) &&
           std::ranges::equal(x.tools, y.tools, same_tool);
  };
  return std::ranges::equal(a, b, same_server);
}

// Sources that build the same catalog and offer the same definitions, to the byte.
bool same_sources(const tool_search::CatalogSources& a, const tool_search::CatalogSources& b) {
  auto same_native = [](const tool_search::NativeToolEntry& x, const tool_search::NativeToolEntry& y) {
    return x.name == y.name && x.description == y.description && x.deferred == y.deferred &&
           dovek_formats::json::identical(x.parameters, y.parameters);
  };
  return a.allow_automation_update == b.allow_automation_update &&
         std::ranges::equal(a.natives, b.natives, same_native) && same_servers(a.servers, b.servers);
}

}  // namespace

BuiltCatalog::BuiltCatalog(tool_search::CatalogSources sources, NativeTools natives)
    : sources_(std::move(sources)), natives_(std::move(natives)), catalog_(tool_search::ToolCatalog::build(sources_)) {}

const tool_search::ToolCatalog& BuiltCatalog::scheduled_catalog() const {
  std::call_once(scheduled_once_, [this] {
    tool_search::CatalogSources without = sources_;
    without.allow_automation_update = false;
    scheduled_ = tool_search::ToolCatalog::build(without);
  });
  return scheduled_;
}

const std::vector<ToolDefinition>& BuiltCatalog::offered(bool scheduled) const {
  std::call_once(offered_once_[scheduled], [this, scheduled] {
    const tool_search::ToolCatalog& catalog = scheduled ? scheduled_catalog() : catalog_;
    auto& out = offered_[scheduled];
    for (const auto& n : sources_.natives) {
      if (n.deferred || (scheduled && n.name == "automation_update")) continue;
      out.push_back({n.name, n.description, n.parameters});
    }
    if (!catalog.tools.empty()) {
      for (auto def : {tool_search::tool_search_definition(catalog), tool_search::tool_call_definition()})
        out.push_back({std::move(def.name), std::move(def.description), std::move(def.parameters)});
    }
    std::stable_sort(out.begin(), out.end(), [](const auto& a, const auto& b) { return a.name < b.name; });
  });
  return offered_[scheduled];
}

std::shared_ptr<const BuiltCatalog> CatalogCache::get(NativeTools natives,
                                                      std::vector<tool_search::McpServerEntry> servers) {
  auto last = last_.load(std::memory_order_acquire);
  // The last catalog holds its list, so an equal pointer is that list and not a new one at the
  // same address.
  if (last && natives.definitions && last->natives().definitions == natives.definitions &&
      last->natives().deferred == natives.deferred && last->sources().allow_automation_update &&
      same_servers(last->sources().servers, servers))
    return last;
  tool_search::CatalogSources sources;
  sources.servers = std::move(servers);
  if (natives.definitions) {
    sources.natives.reserve(natives.definitions->size());
    for (size_t i = 0; i < natives.definitions->size(); ++i) {
      const auto& d = (*natives.definitions)[i];
      sources.natives.push_back({d.name, d.description, d.parameters, natives.deferred[i]});
    }
  }
  if (last && same_sources(last->sources(), sources)) return last;
  // Of two racing builds the later one is kept.
  auto built = std::make_shared<const BuiltCatalog>(std::move(sources), std::move(natives));
  last_.store(built, std::memory_order_release);
  return built;
}

CompositeDispatch::CompositeDispatch(std::shared_ptr<const ToolDispatch> registry, DeferredPredicate is_deferred,
                                     McpGeneration mcp, std::shared_ptr<CatalogCache> catalogs)
    : shared_(std::make_shared<Shared>()), approved_(std::make_shared<Approved>()) {
  shared_->registry = std::move(registry);
  shared_->is_deferred = std::move(is_deferred);
  shared_->catalogs = catalogs ? std::move(catalogs) : std::make_shared<CatalogCache>();
  shared_->state.store(make_state(std::move(mcp)), std::memory_order_release);
}

CompositeDispatch::CompositeDispatch(const CompositeDispatch& other)
    : ToolDispatch(other),
      changes_approver_(other.changes_approver_),
      shared_(other.shared_),
      approved_(std::make_shared<Approved>()) {}

CompositeDispatch CompositeDispatch::asking_for_changes(
    std::shared_ptr<const dovek_tools::approval::ApprovalPrompter> prompter, std::string label) const {
  CompositeDispatch copy = *this;
  copy.changes_approver_ = ChangesApprover{std::move(prompter), std::move(label)};
  return copy;
}

std::shared_ptr<const DiscoveryState> CompositeDispatch::make_state(McpGeneration mcp) const {
  NativeTools natives{.definitions = shared_->registry->shared_definitions(), .deferred = {}};
  natives.deferred.reserve(natives.definitions->size());
  for (const auto& d : *natives.definitions) natives.deferred.push_back(shared_->is_deferred(d.name));
  auto state = std::make_shared<DiscoveryState>(shared_->catalogs->get(std::move(natives), std::move(mcp.servers)));
  state->mcp = std::move(mcp.dispatcher);
  state->manager = std::move(mcp.manager);
  return state;
}

void CompositeDispatch::set_mcp(McpGeneration mcp) const {
  auto next = make_state(std::move(mcp));
  auto manager = next->manager;
  shared_->state.store(std::move(next), std::memory_order_release);
  const auto slots = shared_->read_slots();
  if (slots->observer) slots->observer(std::move(manager));
}

void CompositeDispatch::observe(Observer observer) const {
  shared_->change_slots([&observer](Shared::Slots& s) {
    if (!s.observer) s.observer = observer;
  });
}

void CompositeDispatch::set_regenerate(Regenerate regenerate) {
  shared_->change_slots([&regenerate](Shared::Slots& s) { s.regenerate = regenerate; });
}

void CompositeDispatch::set_turn_integrations(std::optional<TurnIntegrations> settings) {
  shared_->change_slots([&settings](Shared::Slots& s) { s.turn_integrations = settings; });
}

void CompositeDispatch::install(std::shared_ptr<const McpManager> manager) const {
  const auto slots = shared_->read_slots();
  if (slots->regenerate) set_mcp(slots->regenerate(std::move(manager)));
}

dovek_async::Async<void> CompositeDispatch::prepare_turn(dovek_execution_contracts::dispatch::TurnPreparation) const {
  std::optional<TurnIntegrations> settings = shared_->read_slots()->turn_integrations;
  auto ticket = shared_->refresh_lock->enter();
  co_await ticket.acquire();
  co_await refresh_for_turn(std::move(settings));
}

namespace {

dovek_async::Async<void> run_prewarm(std::shared_ptr<const CompositeDispatch> self,
                                     std::shared_ptr<dovek_mcp::AsyncLock> lock,
                                     std::optional<dovek_mcp::AsyncLock::Ticket> held,
                                     std::optional<TurnIntegrations> settings) {
  if (!held) {
    held.emplace(lock->enter());
    co_await held->acquire();
  }
  co_await self->refresh_for_turn(std::move(settings));
}

}  // namespace

dovek_async::TaskHandle<void> CompositeDispatch::prewarm(std::shared_ptr<const CompositeDispatch> self,
                                                         dovek_async::Executor executor,
                                                         std::optional<TurnIntegrations> settings) {
  auto lock = self->shared_->refresh_lock;
  auto held = lock->try_lock();
  return dovek_async::spawn(executor,
                            run_prewarm(std::move(self), std::move(lock), std::move(held), std::move(settings)));
}

dovek_async::Async<void> CompositeDispatch::refresh_for_turn(std::optional<TurnIntegrations> settings) const {
  auto manager = state()->manager;
  if (!manager || !manager->refresh) co_return;
  auto hook = manager->refresh;
  std::optional<std::string> organization = settings ? settings->organization : std::nullopt;
  const auto& last = manager->last_refresh;
  if (!last || last->organization != organization) {
    install(std::make_shared<const McpManager>(manager->without_managed()));
  } else if (hook->epoch() == last->epoch && std::chrono::steady_clock::now() < last->due) {
    co_return;
  }
  auto next = co_await hook->refresh(manager, std::move(settings));
  install(std::make_shared<const McpManager>(std::move(next)));
}

std::shared_ptr<const DiscoveryState> CompositeDispatch::state() const {
  return shared_->state.load(std::memory_order_acquire);
}

std::shared_ptr<const ToolDispatch> CompositeDispatch::mcp() const { return state()->mcp; }

std::variant<ResolvedCall, std::string> CompositeDispatch::resolve_call(std::string_view name,
                                                                        const Value& args) const {
  auto s = state();
  auto request = tool_search::parse_tool_call_request(name, args);
  if (!request) {
    if (is_mcp_name(name) || shared_->is_deferred(name))
      return "Deferred tool '" + std::string(name) + "' is not directly callable; use tool_search then tool_call.";
    return ResolvedCall{std::string(name), args, std::move(s)};
  }
  if (!*request) return request->error();
  std::string_view inner = (*request)->name;
  bool known = std::any_of(s->catalog.tools.begin(), s->catalog.tools.end(),
                           [&](const tool_search::CatalogTool& t) { return t.name == inner; });
  if (!known)
    return "Tool '" + std::string(inner) + "' is unavailable or not deferred; use tool_search for its current schema.";
  return ResolvedCall{std::string(inner), *(*request)->arguments, std::move(s)};
}

const ToolDispatch& CompositeDispatch::target(const ResolvedCall& call) const {
  if (is_mcp_name(call.name) && call.state && call.state->mcp) return *call.state->mcp;
  return *shared_->registry;
}

std::vector<ToolDefinition> CompositeDispatch::definitions() const { return state()->built->offered(false); }

std::shared_ptr<const std::vector<ToolDefinition>> CompositeDispatch::shared_definitions() const {
  auto built = state()->built;
  const auto& offered = built->offered(false);
  return {std::move(built), &offered};
}

std::shared_ptr<const std::vector<ToolDefinition>> CompositeDispatch::scheduled_definitions() const {
  auto built = state()->built;
  const auto& offered = built->offered(true);
  return {std::move(built), &offered};
}

ToolOutcome CompositeDispatch::scheduled_search(const Value& args) const {
  auto s = state();
  return tool_search::run_query(s->scheduled_catalog(), args);
}

bool CompositeDispatch::is_read_only(std::string_view name) const {
  if (name == "tool_search") return true;
  if (name == "tool_call") return false;
  return shared_->registry->is_read_only(name);
}

bool CompositeDispatch::is_read_only_call(std::string_view name, const Value& args) const {
  if (name == "tool_search") return true;
  auto r = resolve_call(name, args);
  auto* call = std::get_if<ResolvedCall>(&r);
  return call && target(*call).is_read_only_call(call->name, call->arguments);
}

bool CompositeDispatch::allowed_in_mode_call(bool plan_mode, std::string_view name, const Value& args) const {
  if (name == "tool_search") return true;
  auto r = resolve_call(name, args);
  auto* call = std::get_if<ResolvedCall>(&r);
  return !call || target(*call).allowed_in_mode_call(plan_mode, call->name, call->arguments);
}

bool CompositeDispatch::requires_exclusive_call(std::string_view name, const Value& args) const {
  if (name == "tool_search") return false;
  auto r = resolve_call(name, args);
  auto* call = std::get_if<ResolvedCall>(&r);
  return !call || target(*call).requires_exclusive_call(call->name, call->arguments);
}

DispatchKind CompositeDispatch::dispatch_kind(std::string_view name, const Value& args) const {
  auto r = resolve_call(name, args);
  auto* call = std::get_if<ResolvedCall>(&r);
  return call ? target(*call).dispatch_kind(call->name, call->arguments) : DispatchKind::Unresolved;
}

ToolSurface CompositeDispatch::tool_surface(std::string_view name) const {
  if (is_mcp_name(name)) {
    auto m = mcp();
    return m ? m->tool_surface(name) : dovek_execution_contracts::dispatch::kOrdinarySurface;
  }
  return shared_->registry->tool_surface(name);
}

ToolSurface CompositeDispatch::tool_surface_call(std::string_view name, const Value& args) const {
  auto r = resolve_call(name, args);
  auto* call = std::get_if<ResolvedCall>(&r);
  return call ? target(*call).tool_surface_call(call->name, call->arguments)
              : dovek_execution_contracts::dispatch::kOrdinarySurface;
}

EffectiveCall CompositeDispatch::effective_call(std::string_view name, const Value& args) const {
  if (name == "tool_search") return {std::string(name), args};
  auto r = resolve_call(name, args);
  auto* call = std::get_if<ResolvedCall>(&r);
  if (!call) return {std::string(name), args};
  return {call->name, call->arguments};
}

std::optional<std::string> CompositeDispatch::approval_denial_message(std::string_view name, const Value& args) const {
  auto r = resolve_call(name, args);
  auto* call = std::get_if<ResolvedCall>(&r);
  return call ? target(*call).approval_denial_message(call->name, call->arguments) : std::nullopt;
}

dovek_async::Async<ApprovalDecision> CompositeDispatch::approve(
    std::string_view call_id, std::string_view name, const Value& args,
    dovek_execution_contracts::cancel::CancelToken cancel) const {
  if (name == "tool_search") co_return ApprovalDecision::Approve;
  auto r = resolve_call(name, args);
  auto* call = std::get_if<ResolvedCall>(&r);
  if (!call) co_return ApprovalDecision::Approve;
  ResolvedCall kept = *call;
  // What this approval is for, held across the waits below.
  Approved::Entry entry{std::string(name), args, kept};
  const ToolDispatch& t = target(kept);
  if (changes_approver_ && !t.is_read_only_call(kept.name, kept.arguments)) {
    auto prompter = changes_approver_->prompter;
    ApprovalRequest request{ApprovalRequest::ExternalTool{kept.name, changes_approver_->label, kept.arguments.dump()}};
    auto asked = prompter->approve(std::move(request), cancel);
    if (co_await std::move(asked) != ApprovalDecision::Approve) co_return ApprovalDecision::Deny;
  }
  auto approved = approved_;
  approved->change([&](Approved::Calls& calls) {
    auto it = Approved::find(calls, call_id, entry.name, entry.arguments);
    if (it != calls.end()) {
      it->second.call = entry.call;
    } else {
      calls.emplace(std::string(call_id), entry);
    }
    return true;
  });
  auto decision = co_await t.approve(call_id, kept.name, kept.arguments, std::move(cancel));
  if (decision != ApprovalDecision::Approve) {
    approved->change([&](Approved::Calls& calls) {
      auto it = Approved::find(calls, call_id, entry.name, entry.arguments);
      if (it == calls.end()) return false;
      calls.erase(it);
      return true;
    });
  }
  co_return decision;
}

dovek_async::Async<ToolOutcome> CompositeDispatch::dispatch(
    std::string_view call_id, std::string_view name, Value args, dovek_execution_contracts::cancel::CancelToken cancel,
    dovek_execution_contracts::progress::ToolChunkTx progress) const {
  std::optional<ResolvedCall> approved;
  approved_->change([&](Approved::Calls& calls) {
    approved.reset();  // a change tried again takes from what is there now
    auto it = Approved::find(calls, call_id, name, args);
    if (it == calls.end()) return false;
    approved = std::move(it->second.call);
    calls.erase(it);
    return true;
  });
  if (cancel.is_cancelled()) co_return ToolOutcome::error("(cancelled by user)");
  if (name == "tool_search") co_return tool_search::run_query(state()->catalog, args);
  ResolvedCall call;
  if (approved) {
    call = std::move(*approved);
  } else {
    auto r = resolve_call(name, args);
    if (auto* message = std::get_if<std::string>(&r)) co_return ToolOutcome::error(*message);
    call = std::move(std::get<ResolvedCall>(r));
  }
  const ToolDispatch& t = target(call);
  co_return co_await t.dispatch(call_id, call.name, call.arguments, std::move(cancel), std::move(progress));
}

}  // namespace dovek_runtime::composite
