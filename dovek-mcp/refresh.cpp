/*
 * Builds new managers out of existing ones when managed connectors are refreshed.
 * take_reusable_managed picks the live connections worth keeping and leaves in `wanted` what must
 * be started; replace_managed then joins a managed set with the user's own servers. Apart from
 * merged, which consumes its object, the operations are const and work on copies of the entries.
 */
#include "dovek-mcp/manager.h"

namespace dovek_mcp::manager {

using dovek_config::mcp::ResolvedMcpTransport;

namespace {

bool is_managed(const dovek_config::mcp::McpServerSource& s) {
  return std::holds_alternative<dovek_config::mcp::McpServerSource::ManagedConnector>(s.value);
}

// Failed and Disabled keep the source under `info`, the other states under `config`. The reference
// points into `st` and must not outlive it.
const dovek_config::mcp::McpServerSource& source_of(const ServerState& st) {
  return std::visit(
      [](const auto& s) -> const dovek_config::mcp::McpServerSource& {
        using T = std::decay_t<decltype(s)>;
        if constexpr (std::is_same_v<T, ServerState::Failed> || std::is_same_v<T, ServerState::Disabled>)
          return s.info.source;
        else return s.config.source;
      },
      st.value);
}

}  // namespace

McpManager McpManager::without_managed() const {
  McpManager out;
  for (const auto& [name, st] : servers)
    if (!is_managed(source_of(st))) out.servers.emplace(name, st);
  // The refresh data is carried over, and replace_managed keeps it too, because merged leaves
  // `other.refresh` unused.
  out.refresh = refresh;
  return out;
}

McpManager McpManager::take_reusable_managed(std::map<std::string, ResolvedMcpServerConfig>& wanted) const {
  McpManager out;
  for (auto it = wanted.begin(); it != wanted.end();) {
    auto found = servers.find(it->first);
    const auto* running = found == servers.end() ? nullptr : std::get_if<ServerState::Running>(&found->second.value);
    bool reusable = false;
    if (running) {
      const auto& have = running->config;
      const auto& want = it->second;
      const auto* a = std::get_if<ResolvedMcpTransport::StreamableHttp>(&have.transport.value);
      const auto* b = std::get_if<ResolvedMcpTransport::StreamableHttp>(&want.transport.value);
      // Only a plain HTTP connector without OAuth or custom headers qualifies. The bearer token
      // and startup_timeout_sec take no part in the comparison.
      reusable = is_managed(have.source) && have.source == want.source && have.capability == want.capability &&
                 have.read_only_tools == want.read_only_tools && have.tool_timeout_sec == want.tool_timeout_sec && a &&
                 b && !a->oauth && !b->oauth && a->url == b->url && a->headers.empty() && b->headers.empty();
    }
    if (reusable) {
      out.servers.emplace(it->first, found->second);
      // Erasing gives the next iterator, so the loop must not advance it again.
      it = wanted.erase(it);
    } else {
      ++it;
    }
  }
  return out;
}

McpManager McpManager::merged(McpManager other) && {
  // On a name clash the entry of `other` wins.
  for (auto& [name, st] : other.servers) servers.insert_or_assign(name, std::move(st));
  return std::move(*this);
}

McpManager McpManager::replace_managed(McpManager managed) const {
  return without_managed().merged(std::move(managed));
}

}  // namespace dovek_mcp::manager
