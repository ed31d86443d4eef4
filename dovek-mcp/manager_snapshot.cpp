/*
 * Reduces a manager's server states to plain values for display. McpManager::snapshot walks the
 * servers map and picks a status for each state, then fills in the transport details either from a
 * resolved config, through summary_from_resolved_transport, or from the ready-made summary of a
 * server that cannot run. Lazy servers are the one case that looks at shared runtime state, which
 * is read under that runtime's lock.
 */
#include "dovek-mcp/manager_snapshot.h"

#include "dovek-mcp/connection.h"
#include "dovek-mcp/manager.h"

namespace dovek_mcp::manager_snapshot {

TransportSummary summary_from_resolved_transport(const dovek_config::mcp::ResolvedMcpTransport& t) {
  if (const auto* st = std::get_if<dovek_config::mcp::ResolvedMcpTransport::Stdio>(&t.value))
    return {TransportSummary::Stdio{st->command, st->args}};
  const auto& h = std::get<dovek_config::mcp::ResolvedMcpTransport::StreamableHttp>(t.value);
  // Set by position: static auth, OAuth, headers. A bearer token with no headers gives
  // static_auth=true and headers=false; the token itself is not copied into the summary.
  return {TransportSummary::StreamableHttp{h.url, h.bearer_token.has_value() || !h.headers.empty(), h.oauth.has_value(),
                                           !h.headers.empty()}};
}

std::string_view ServerStatus::label() const {
  // Indexed by the variant's alternative number, so the order must match the declaration of
  // ServerStatus::value. Crashed is alternative 3 and gives "crashed"; a new alternative needs a
  // label at the same position.
  static constexpr std::string_view labels[] = {"running", "ready", "login required", "crashed", "disabled"};
  return labels[value.index()];
}

}  // namespace dovek_mcp::manager_snapshot

namespace dovek_mcp::manager {

namespace {

dovek_config::mcp::McpServerTransport transport_kind_of(const dovek_config::mcp::ResolvedMcpTransport& t) {
  return std::holds_alternative<dovek_config::mcp::ResolvedMcpTransport::Stdio>(t.value)
             ? dovek_config::mcp::McpServerTransport::stdio
             : dovek_config::mcp::McpServerTransport::streamable_http;
}

}  // namespace

std::map<std::string, manager_snapshot::ServerSnapshot> McpManager::snapshot() const {
  using manager_snapshot::ServerStatus;
  std::map<std::string, manager_snapshot::ServerSnapshot> out;
  for (const auto& [name, st] : servers) {
    manager_snapshot::ServerSnapshot s;
    // Both helpers write into the s of this iteration and leave its status alone, so each branch
    // below has to set the status itself.
    auto from_config = [&](const ResolvedMcpServerConfig& cfg) {
      s.transport = manager_snapshot::summary_from_resolved_transport(cfg.transport);
      s.source = cfg.source;
      s.capability = cfg.capability;
      s.transport_kind = transport_kind_of(cfg.transport);
    };
    auto from_info = [&](const CrashedServerConfig& info) {
      s.transport = info.transport;
      s.source = info.source;
      s.capability = info.capability;
      s.transport_kind = info.transport_kind;
    };
    if (const auto* r = std::get_if<ServerState::Running>(&st.value)) {
      s.status.value = ServerStatus::Running{r->tools.size()};
      from_config(r->config);
    } else if (const auto* l = std::get_if<ServerState::Lazy>(&st.value)) {
      // Stands unless the lock is obtained and shows something more definite.
      s.status.value = ServerStatus::Ready{l->tools.size()};
      // A failed try_lock means the runtime is in use, so Ready is kept instead of blocking. The
      // guard lives to the end of this block, covering the read of the state and the copy of the
      // failure reason. With three tools, a connected runtime turns Ready{3} into Running{3}.
      if (auto held = l->runtime->lock->try_lock()) {
        const auto& ls = l->runtime->state.value;
        if (std::holds_alternative<connection::LazyState::Connected>(ls))
          s.status.value = ServerStatus::Running{l->tools.size()};
        else if (const auto* f = std::get_if<connection::LazyState::Failed>(&ls))
          s.status.value = ServerStatus::Crashed{f->reason, f->at};
      }
      from_config(l->config);
    } else if (const auto* n = std::get_if<ServerState::NeedsAuth>(&st.value)) {
      s.status.value = ServerStatus::LoginRequired{};
      from_config(n->config);
    } else if (const auto* f = std::get_if<ServerState::Failed>(&st.value)) {
      s.status.value = ServerStatus::Crashed{f->reason, f->at};
      from_info(f->info);
    } else {
      s.status.value = ServerStatus::Disabled{};
      from_info(std::get<ServerState::Disabled>(st.value).info);
    }
    out.emplace(name, std::move(s));
  }
  return out;
}

}  // namespace dovek_mcp::manager
