/*
 * Converts the daemon's record of an MCP server into the value the dialog shows. It is all or
 * nothing: the enums, the source and the transport are checked before the tools are copied, and a
 * failed check yields none rather than a half-filled server.
 */
#include "dovek-tui/slash/mcp_view.h"

#include "dovek-protocol/v1/dovek.pb.h"

namespace dovek_tui::slash::mcp_view {

std::optional<ShownServer> ShownServer::of(const dovek_protocol::v1::McpServer& r) {
  // Both tables follow the wire numbers, which start at 1 here, and not the order of the local
  // enums: auth number 1 is NoAuth, though OAuthMissing comes first in ServerAuth. A newly known
  // wire value needs its entry here.
  static constexpr ServerStatus kStatus[] = {ServerStatus::Connected, ServerStatus::NotStarted,
                                             ServerStatus::LoginRequired, ServerStatus::StartupFailed,
                                             ServerStatus::Disabled};
  static constexpr ServerAuth kAuth[] = {ServerAuth::NoAuth, ServerAuth::StaticHeaders, ServerAuth::OAuthStored,
                                         ServerAuth::OAuthMissing};
  using dovek_protocol::v1::known;
  using dovek_protocol::v1::number;
  // Must come before the table lookups below, which do no range check of their own.
  if (!known(r.status) || !known(r.auth) || !known(r.capability)) return std::nullopt;
  ShownServer s;
  if (const auto* c = r.configured()) {
    s.source = source::UserConfig{c->config_path};
  } else if (const auto* m = r.managed()) {
    s.source = source::Connection{m->service_id, m->display_name, m->plugins};
  } else if (const auto* b = r.built_in()) {
    s.source = source::Builtin{b->provider};
  } else {
    return std::nullopt;
  }
  if (const auto* t = r.stdio()) {
    s.transport = transport::Stdio{t->program, t->arg_count};
  } else if (const auto* h = r.http()) {
    s.transport = transport::Http{h->origin};
  } else {
    return std::nullopt;
  }
  s.name = r.name;
  s.error = r.error;
  s.status = kStatus[number(r.status) - 1];
  // Every known capability other than Generic reads as "browser".
  s.capability = r.capability == dovek_protocol::v1::McpServerCapability::Generic ? "generic" : "browser";
  s.auth = kAuth[number(r.auth) - 1];
  // Taken from the record and not from the size of `tools`, as the record may leave tools out.
  s.tool_count = r.tool_count;
  s.tools_truncated = r.tools_omitted;
  for (const auto& t : r.tools) {
    Tool tool{.name = t.name,
              .full_name = t.qualified_name,
              .description = t.description,
              .parameters = {},
              .read_only = t.read_only,
              .read_only_hint = t.read_only_hint,
              .destructive = t.destructive_hint,
              .open_world = t.open_world_hint};
    for (const auto& p : t.parameters)
      tool.parameters.push_back(ToolParameter{p.name, p.value_type, p.description, p.required});
    s.tools.push_back(std::move(tool));
  }
  return s;
}

}  // namespace dovek_tui::slash::mcp_view
