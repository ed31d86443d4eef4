/*
 * Builds the report of a session's tools and MCP servers, numbers its revisions and sends it to
 * the subscribers. Discovery, reload and the computer-use refresh change the tool set under the
 * session's MCP reload hold; reports are made and kept under a second hold, the reporting one,
 * which is taken after the first where both are needed. The MCP state's listener and a
 * computer-use watcher, started before discovery, turn later changes into new reports. The kept
 * report lives on the session's loop, and its revision grows only when the content differs.
 */
#include "dovek-app-server/live/tools.h"

#include <algorithm>
#include <atomic>
#include <limits>
#include <numeric>
#include <set>
#include <utility>

#include "async/awaitable.h"
#include "async/race.h"
#include "async/runtime.h"
#include "async/task.h"
#include "async/waiters.h"
#include "config/config.h"
#include "desktop/report.h"
#include "desktop/services.h"
#include "dovek-app-server/live/session.h"
#include "dovek-app-server/tooling/tool_set.h"
#include "dovek-auth/storage.h"
#include "dovek-mcp/manager.h"
#include "dovek-mcp/oauth.h"
#include "dovek-protocol/v1/codec.h"
#include "formats/url.h"
#include "fs/path.h"
#include "log/log.h"
#include "text/utf8.h"

namespace dovek_app_server::live::tools {

namespace {

namespace v1 = dovek_protocol::v1;
namespace json = dovek_formats::json;
namespace snap = dovek_mcp::manager_snapshot;
using tooling::McpState;

constexpr const char* kTarget = "dovek_app_server::live::mcp";

// Clamps instead of wrapping: 4294967296 becomes 4294967295, where a plain cast would give 0.
uint32_t saturated(size_t n) {
  return n > std::numeric_limits<uint32_t>::max() ? std::numeric_limits<uint32_t>::max() : static_cast<uint32_t>(n);
}

v1::ServerFrame tools_frame(const std::string& thread_id, v1::ThreadTools tools) {
  v1::ServerFrame frame;
  v1::Notification n;
  n.set_thread_tools_changed() = v1::ThreadToolsChanged{.thread_id = thread_id, .tools = std::move(tools)};
  frame.set_notification() = std::move(n);
  return frame;
}

// The encoded length of one server entry, counted arithmetically: an entry too large for a frame
// has its length too.
size_t server_size(const v1::McpServer& server) { return dovek_formats::protobuf::encoded_size(server); }

// Equal reports encode the same, field by field and in order.
bool same_report(const v1::ThreadTools& a, const v1::ThreadTools& b) {
  v1::ThreadTools x = a, y = b;
  // The candidate has no revision of its own yet, so both are zeroed; otherwise a kept report at
  // revision 3 would differ from an identical candidate.
  x.revision = y.revision = 0;
  return v1::encode_frame(tools_frame("", std::move(x))) == v1::encode_frame(tools_frame("", std::move(y)));
}

v1::McpServerStatus status_of(const snap::ServerStatus& status) {
  // running, ready, login, crashed, disabled
  return static_cast<v1::McpServerStatus>(static_cast<int32_t>(status.value.index()) + 1);
}

v1::McpServerAuth auth_of(const std::string& name, const snap::TransportSummary& transport,
                          const std::filesystem::path& state_root) {
  const auto* http = std::get_if<snap::TransportSummary::StreamableHttp>(&transport.value);
  if (!http) return v1::McpServerAuth::None;
  // OAuth counts only when no static authorization is set; a server with both falls through to the
  // last return and its token file is not read.
  if (http->oauth && !http->static_auth) {
    // The name is checked before it is used to find the stored token; a name that is no valid path
    // component is reported as having no login.
    if (!dovek_fs::path::validate_path_component(name, "mcp server name")) return v1::McpServerAuth::OauthMissing;
    auto stored = dovek_mcp::oauth::storage_for(state_root, name)->load();
    // A load that fails and a load that finds nothing both read as a missing login, so a damaged
    // token file does not fail the report.
    return stored && *stored ? v1::McpServerAuth::OauthStored : v1::McpServerAuth::OauthMissing;
  }
  return http->static_auth || (!http->oauth && !http->headers) ? v1::McpServerAuth::None
                                                               : v1::McpServerAuth::StaticHeaders;
}

v1::McpTool tool_of(const dovek_mcp::manager::ToolSnapshot& t) {
  v1::McpTool tool;
  tool.name = t.name;
  tool.qualified_name = t.qualified_name;
  tool.description = std::string(dovek_text::utf8_prefix(t.description, kMaxDescriptionBytes));
  tool.read_only = t.configured_read_only;
  tool.read_only_hint = t.read_only_hint;
  tool.destructive_hint = t.destructive_hint;
  tool.open_world_hint = t.open_world_hint;
  tool.parameters = parameters(t.input_schema);
  return tool;
}

v1::McpServer server_of(const std::string& name, const snap::ServerSnapshot& s,
                        const dovek_mcp::manager::McpManager& manager, const std::filesystem::path& state_root) {
  v1::McpServer server;
  server.name = name;
  server.status = status_of(s.status);
  // Only a crashed server carries an error, and the text is a fixed sentence around its name; the
  // cause itself stays out of the report.
  if (std::holds_alternative<snap::ServerStatus::Crashed>(s.status.value))
    server.error = name + " stopped or could not start; its log on this machine says why";
  // The same shift by one as in status_of, so the two capability enums must keep the same order.
  server.capability = static_cast<v1::McpServerCapability>(static_cast<int32_t>(s.capability) + 1);
  std::visit(
      [&](const auto& src) {
        using T = std::decay_t<decltype(src)>;
        if constexpr (std::is_same_v<T, dovek_config::mcp::McpServerSource::ConfigFile>) {
          auto& c = server.set_configured();
          if (src.path) c.config_path = src.path->string();
        } else if constexpr (std::is_same_v<T, dovek_config::mcp::McpServerSource::Builtin>) {
          server.set_built_in().provider = std::string(dovek_config::mcp::server_name(src.kind));
        } else {
          // Reached by any source that is neither a config file nor built in, so a new kind of
          // source must have these three fields or get a branch of its own.
          auto& m = server.set_managed();
          m.service_id = src.service_id;
          m.display_name = src.display_name;
          m.plugins = src.plugins;
        }
      },
      s.source.value);
  if (const auto* stdio = std::get_if<snap::TransportSummary::Stdio>(&s.transport.value)) {
    auto& t = server.set_stdio();
    // Only the file name and the number of arguments are reported: /usr/bin/node with three
    // arguments becomes "node" and 3. Paths and argument values, which may hold keys, stay out.
    t.program = std::filesystem::path(stdio->program).filename().string();
    t.arg_count = saturated(stdio->args.size());
  } else {
    // std::get throws on a third kind of transport, so adding one needs a branch here.
    const auto& http = std::get<snap::TransportSummary::StreamableHttp>(s.transport.value);
    auto& t = server.set_http();
    // Reduced to its origin, so a key in the path or the query does not reach subscribers.
    if (http.url) t.origin = http_origin(*http.url);
  }
  server.auth = auth_of(name, s.transport, state_root);
  // Stays 0 unless the server is running or ready. The tool list below is filled whatever the
  // status is, so the count and the length of the list come from different places.
  size_t count = 0;
  if (const auto* r = std::get_if<snap::ServerStatus::Running>(&s.status.value)) count = r->tools;
  if (const auto* r = std::get_if<snap::ServerStatus::Ready>(&s.status.value)) count = r->tools;
  server.tool_count = saturated(count);
  for (const auto& t : manager.tool_snapshots(name)) server.tools.push_back(tool_of(t));
  return server;
}

// The entry is always there: disabled without desktop services, else the state of their server.
v1::McpServer computer_use_entry(const dovek_desktop::DesktopServices* desktop) {
  v1::McpServer server;
  server.name = "computer-use";
  server.status = v1::McpServerStatus::Disabled;
  if (desktop) {
    using Kind = dovek_desktop::ComputerStatus::Kind;
    desktop->report().read([&server](const dovek_desktop::ComputerReport& report) {
      const auto state = dovek_desktop::status(report);
      // Any kind other than running or stopped counts as a failed start, and that status also
      // decides below whether tools are listed.
      server.status = state.kind == Kind::Running   ? v1::McpServerStatus::Connected
                      : state.kind == Kind::Stopped ? v1::McpServerStatus::NotStarted
                                                    : v1::McpServerStatus::StartupFailed;
      if (state.kind == Kind::Failed) server.error = std::string(state.reason);
      return 0;
    });
    // A runtime that runs or can start offers its two tools; a failed one offers none.
    if (server.status != v1::McpServerStatus::StartupFailed) {
      // When the definitions cannot be had, the entry keeps its status and simply lists no tools.
      if (auto definitions = desktop->tool_definitions()) {
        for (const auto& d : *definitions) {
          v1::McpTool tool;
          tool.name = d.name;
          tool.qualified_name = d.name;
          tool.description = std::string(dovek_text::utf8_prefix(d.description, kMaxDescriptionBytes));
          tool.parameters = parameters(d.parameters);
          server.tools.push_back(std::move(tool));
        }
        server.tool_count = saturated(server.tools.size());
      }
    }
  }
  server.capability = v1::McpServerCapability::Generic;
  server.set_built_in().provider = "computer-use";
  server.set_stdio().program = "node";
  server.auth = v1::McpServerAuth::None;
  return server;
}

// A status holds one alternative at a time, so no server is counted twice: one running with 3
// tools, one ready with 2 and one crashed give 5.
size_t usable_tools(const dovek_mcp::manager::McpManager& manager) {
  size_t n = 0;
  for (const auto& [name, s] : manager.snapshot()) {
    if (const auto* r = std::get_if<snap::ServerStatus::Running>(&s.status.value)) n += r->tools;
    if (const auto* r = std::get_if<snap::ServerStatus::Ready>(&s.status.value)) n += r->tools;
  }
  return n;
}

v1::Error refusal(v1::ErrorCode code, const char* text) { return v1::Error{code, text}; }

dovek_async::Async<void> discovery(std::shared_ptr<const LiveSession> session, WarmUp warm_up) {
  const auto& parts = session->parts();
  auto reloader = parts.reloader;
  // discover_mcp has already ruled out fixed tools, a missing reloader and a missing pool, so a
  // missing config is what can still end discovery here. The MCP state is told of the end on this
  // path too.
  if (parts.fixed_tools || !reloader || !parts.config || !parts.blocking) {
    if (reloader) reloader->mcp().stopped();
    co_return;
  }
  {
    // Taken for the whole launch and composition, so a reload or a computer-use refresh waits
    // until this tool set is in place. The block ends the hold before the final stopped().
    auto holding = session->mcp_reload().hold();
    auto held = co_await std::move(holding);
    auto launching =
        tooling::launch_session_mcp(reloader->mcp(), *parts.config, session->cwd(), parts.environment, *parts.blocking);
    auto manager = co_await std::move(launching);
    if (!manager) {
      dovek_log::warn(kTarget, "MCP servers could not be discovered", {{"error", manager.error().to_string()}});
      // Moves the state away from pending, so that reports say the servers are unavailable instead
      // of still being discovered.
      reloader->mcp().publish(McpState::Unavailable);
    } else {
      auto composed = reloader->compose(*parts.config, std::move(*manager));
      // A side conversation gets no warm-up; the prewarm of its tool set runs on by itself.
      if (!session->is_side() && warm_up) warm_up(std::move(composed.dispatch), std::move(composed.prewarm));
    }
  }
  reloader->mcp().stopped();
}

// The report as the session's tools stand now, with no revision yet. It may read token files.
v1::ThreadTools candidate_report(const LiveSession& session) {
  v1::ThreadTools candidate;
  const auto& parts = session.parts();
  // Fixed tools have no servers behind them: the report is their number and an empty server list.
  // Without a reloader either, the number is 0.
  if (parts.fixed_tools || !parts.reloader) {
    candidate.tool_count = parts.fixed_tools ? saturated(parts.fixed_tools->definitions().size()) : 0;
    candidate.set_servers();
    return candidate;
  }
  auto published = parts.reloader->mcp().published();
  // The native tools count in each state; MCP tools are added only once the state is ready. With
  // 10 native and 5 usable MCP tools the report says 10 while pending and 15 when ready.
  size_t count = parts.reloader->native_tool_count();
  switch (published.state) {
    case McpState::Pending:
      candidate.set_discovering();
      break;
    case McpState::Unavailable:
      candidate.set_unavailable() = kMcpUnavailable;
      break;
    case McpState::Ready:
      if (published.manager) {
        count += usable_tools(*published.manager);
        // The conditional yields a temporary path whose life the reference extends to the end of
        // the block. Without paths the root is empty.
        const auto& root = parts.paths ? parts.paths->root() : std::filesystem::path();
        candidate.set_servers() = server_list(*published.manager, root, parts.reloader->current().desktop.get());
      } else {
        // Ready without a manager is reported as an empty list, which differs from pending and
        // from unavailable.
        candidate.set_servers();
      }
      break;
  }
  candidate.tool_count = saturated(count);
  return candidate;
}

// Keeps `candidate` on the session's loop unless it equals the kept report; the report kept.
dovek_async::Async<v1::ThreadTools> keep_report(const LiveSession& session, v1::ThreadTools candidate) {
  // Comparing, numbering and storing happen in one call on the loop, so two reports cannot get the
  // same revision. Reports A, A, B get revisions 1, 1, 2, and the second A returns the kept
  // report.
  auto keeping = session.tool_report().call(
      [candidate = std::move(candidate)](std::optional<v1::ThreadTools>& kept) mutable -> v1::ThreadTools {
        if (kept && same_report(*kept, candidate)) return *kept;
        candidate.revision = kept ? kept->revision + 1 : 1;
        kept = candidate;
        return candidate;
      });
  co_return co_await std::move(keeping);
}

// One report to every subscriber, made on the blocking pool (a report may read token files) and
// sent while the reporting hold is kept, so that reports leave in the order they were made.
dovek_async::Async<void> tell_tools(std::weak_ptr<const LiveSession> weak, dovek_async::Executor pool) {
  auto session = weak.lock();
  if (!session || session->closed()) co_return;
  // Taken before the report is made, not just before it is sent; otherwise an older report could
  // be finished late and leave after a newer one.
  auto holding = session->tool_reporting().hold();
  auto held = co_await std::move(holding);
  // The lambda has its own share of the session, so the session outlives the work on the pool
  // thread.
  auto making = dovek_async::run_blocking(pool, [session] { return candidate_report(*session); });
  auto candidate = co_await std::move(making);
  auto keeping = keep_report(*session, std::move(candidate));
  auto report = co_await std::move(keeping);
  // Checked again because the session may have closed during any of the awaits above.
  if (session->closed()) co_return;
  (void)session->subscribers().send(tools_frame(session->thread_id(), std::move(report)));
}

// What the two watchers of one session's tools share: how often the MCP state was stored again,
// as its listener counts it, and whether that listener has gone (with the session, or at its
// shut-down).
struct ToolWatch {
  std::shared_ptr<dovek_async::Waiters> waiters = std::make_shared<dovek_async::Waiters>();
  // Only compared for equality with an earlier reading, so a watcher that slept through several
  // moves still sees that something changed.
  std::atomic<uint64_t> moves{0};
  std::atomic<bool> gone{false};

  void moved() {
    // Counted before the waiters are woken, so a woken watcher finds the new number and does not
    // go back to sleep.
    moves.fetch_add(1, std::memory_order_acq_rel);
    waiters->notify_all();
  }
};

// Held by the listener: its end tells the computer-use watcher that the MCP state moves no more.
struct ListenerLife {
  std::shared_ptr<ToolWatch> watch;
  explicit ListenerLife(std::shared_ptr<ToolWatch> w) : watch(std::move(w)) {}
  // A copy would run the destructor twice and report the listener gone too early; the listener
  // shares one object through a shared_ptr instead.
  ListenerLife(const ListenerLife&) = delete;
  ListenerLife& operator=(const ListenerLife&) = delete;
  ~ListenerLife() {
    // Set before the wake-up, for the same reason as the count in moved().
    watch->gone.store(true, std::memory_order_release);
    watch->waiters->notify_all();
  }
};

// Re-reports the tools to every subscriber whenever the report of the session's current
// computer-use services changes (its runtime starts, stops or fails), and watches the report of
// the services the MCP state brings from then on. Holds the session weakly; ends with it, or when
// the MCP state's listener has gone.
dovek_async::Async<void> watch_computer_use(std::weak_ptr<const LiveSession> weak, std::shared_ptr<ToolWatch> watch,
                                            dovek_async::Executor pool) {
  // Kept as a shared pointer across waits: the channel stays alive while it is awaited, and its
  // address cannot be reused by a new channel, which keeps the comparison below valid.
  std::shared_ptr<const dovek_desktop::ReportChannel> report;
  uint64_t seen = 0;
  for (;;) {
    // Read before the current services are looked up. A move that comes after this line makes the
    // count differ, so the wait below ends at once; read later, that move could be missed.
    const uint64_t moves = watch->moves.load(std::memory_order_acquire);
    {
      // The strong reference ends with this block, before any waiting, so that the watcher does
      // not keep an idle session alive.
      auto session = weak.lock();
      if (!session || session->closed() || watch->gone.load(std::memory_order_acquire)) co_return;
      const auto desktop = session->parts().reloader->current().desktop;
      std::shared_ptr<const dovek_desktop::ReportChannel> now = desktop ? desktop->report_sender() : nullptr;
      if (now != report) {
        report = std::move(now);
        // A new channel starts at its present version, because the MCP move that brought it
        // already causes a report through the listener.
        seen = report ? report->version() : 0;
      }
    }
    auto mcp_moved = [watch, moves] {
      return watch->gone.load(std::memory_order_acquire) || watch->moves.load(std::memory_order_acquire) != moves;
    };
    // Without computer-use services there is nothing to watch until the MCP state brings some.
    if (!report) {
      auto waiting = dovek_async::wait_until(watch->waiters, mcp_moved);
      co_await std::move(waiting);
      continue;
    }
    auto waiting = dovek_async::first_of(report->changed(seen), dovek_async::wait_until(watch->waiters, mcp_moved));
    // Index 0 is the services' own change. Otherwise the MCP state moved or its listener went, and
    // the loop starts over to look at the services again or to end.
    if (co_await std::move(waiting) != 0) continue;
    // Noted before the report is made, so a change that arrives during the sending is newer than
    // this version and gets its own round.
    seen = report->version();
    auto telling = tell_tools(weak, pool);
    co_await std::move(telling);
  }
}

// Re-reports the tools to every subscriber whenever the MCP state is stored again, and whenever the
// computer-use runtime of the session's tools changes.
void watch_tools(const std::shared_ptr<const LiveSession>& session) {
  // The reloader and the pool are dereferenced without a check; discover_mcp makes sure of both
  // first.
  const auto& parts = session->parts();
  auto watch = std::make_shared<ToolWatch>();
  const auto ex = session->loop().executor_or(*parts.blocking);
  // The session is captured weakly because it holds the reloader whose MCP state keeps this
  // listener; a strong capture would close a cycle and neither would be freed.
  parts.reloader->mcp().listen([weak = std::weak_ptr<const LiveSession>(session), pool = *parts.blocking, ex,
                                life = std::make_shared<const ListenerLife>(watch)] {
    life->watch->moved();
    dovek_async::detach(ex, tell_tools(weak, pool));
  });
  dovek_async::detach(ex, watch_computer_use(session, std::move(watch), *parts.blocking));
}

}  // namespace

// Rebuilds the address from scheme, host and port, so user info, path, query and fragment drop
// out. A port of 8443 is kept as ":8443"; a URL that does not parse or has no host gives none.
std::optional<std::string> http_origin(std::string_view url) {
  auto parsed = dovek_formats::Url::parse(url);
  if (!parsed || !parsed->host() || parsed->host()->empty()) return std::nullopt;
  std::string out = parsed->scheme() + "://" + *parsed->host();
  if (auto port = parsed->port()) out += ":" + std::to_string(*port);
  return out;
}

std::vector<v1::McpToolParameter> parameters(const json::Value& schema) {
  std::vector<v1::McpToolParameter> out;
  if (!schema.is_object()) return out;
  // Gathered first and looked up per property below. Entries that are not strings are skipped, and
  // a required name without a property yields no parameter.
  std::set<std::string> required;
  if (const auto* r = schema.find("required"); r && r->is_array())
    for (const auto& v : r->as_array())
      if (v.is_string()) required.insert(v.as_string());
  const auto* props = schema.find("properties");
  if (!props || !props->is_object()) return out;
  for (const auto& [name, prop] : props->as_object()) {
    v1::McpToolParameter p;
    p.name = name;
    // The fallback when no type can be read, for example when "type" is an array and there are no
    // alternatives.
    p.value_type = "value";
    if (const auto* type = prop.find("type"); type && type->is_string()) {
      p.value_type = type->as_string();
    } else {
      // The first key that yields a type wins, so oneOf is read only if anyOf gave nothing.
      // Alternatives typed string and null become "string|null"; those without a plain type are
      // left out.
      for (const char* key : {"anyOf", "oneOf"}) {
        const auto* alts = prop.find(key);
        if (!alts || !alts->is_array()) continue;
        std::string joined;
        for (const auto& alt : alts->as_array()) {
          const auto* t = alt.is_object() ? alt.find("type") : nullptr;
          if (!t || !t->is_string()) continue;
          if (!joined.empty()) joined += "|";
          joined += t->as_string();
        }
        if (!joined.empty()) {
          p.value_type = std::move(joined);
          break;
        }
      }
    }
    if (const auto* d = prop.find("description"); d && d->is_string()) p.description = d->as_string();
    p.required = required.contains(name);
    out.push_back(std::move(p));
  }
  return out;
}

// Shrinks the list by removing whole tool lists, never servers, so every server stays visible with
// its status. If the bare entries alone exceed the limit, they still all remain.
void fit_servers(v1::McpServers& servers, size_t limit) {
  std::vector<size_t> sizes;
  size_t total = 0;
  for (const auto& s : servers.servers) {
    sizes.push_back(server_size(s));
    total += sizes.back();
  }
  if (total <= limit) return;
  // The tools' share of each server's size; the biggest go first, a later one first on a tie.
  std::vector<std::pair<size_t, size_t>> order;  // (tools' size, index)
  for (size_t i = 0; i < servers.servers.size(); ++i) {
    v1::McpServer bare = servers.servers[i];
    bare.tools.clear();
    // What clearing this server's tools would save: its full size less the size of a copy without
    // tools.
    order.emplace_back(sizes[i] - server_size(bare), i);
  }
  std::sort(order.begin(), order.end(),
            [](const auto& a, const auto& b) { return a.first != b.first ? a.first > b.first : a.second > b.second; });
  for (const auto& [tools_size, i] : order) {
    // Stops as soon as the list fits. With a limit of 100 and servers of 70 (tools 60) and 50
    // (tools 30), the total of 120 falls to 60 after the first, and the second keeps its tools.
    if (total <= limit) break;
    servers.servers[i].tools.clear();
    // Tells an emptied list from a server without tools; tool_count keeps its number.
    servers.servers[i].tools_omitted = true;
    total -= tools_size;
  }
}

v1::McpServers server_list(const dovek_mcp::manager::McpManager& manager, const std::filesystem::path& state_root,
                           const dovek_desktop::DesktopServices* desktop) {
  v1::McpServers list;
  for (const auto& [name, s] : manager.snapshot()) list.servers.push_back(server_of(name, s, manager, state_root));
  // Added before the fitting, so its tools count toward the limit and may be dropped like any
  // other server's.
  list.servers.push_back(computer_use_entry(desktop));
  fit_servers(list);
  return list;
}

// Makes a fresh report and keeps it, but sends nothing to subscribers; the caller gets it. The
// session is taken by value so that it lives through the awaits.
dovek_async::Async<v1::ThreadTools> report_tools(std::shared_ptr<const LiveSession> session) {
  auto holding = session->tool_reporting().hold();
  auto held = co_await std::move(holding);
  auto keeping = keep_report(*session, candidate_report(*session));
  co_return co_await std::move(keeping);
}

dovek_async::Async<v1::ThreadTools> current_tools(std::shared_ptr<const LiveSession> session) {
  auto reading = session->tool_report().call([](const std::optional<v1::ThreadTools>& kept) { return kept; });
  // A kept report is returned as it is, without looking at the servers again; only a session that
  // has none yet makes its first, with revision 1.
  if (auto kept = co_await std::move(reading)) co_return std::move(*kept);
  auto reporting = report_tools(std::move(session));
  co_return co_await std::move(reporting);
}

void discover_mcp(const std::shared_ptr<const LiveSession>& session, WarmUp warm_up) {
  const auto& parts = session->parts();
  if (!parts.reloader || parts.fixed_tools) return;
  if (!parts.blocking) return;
  // Before discovery is spawned, so that the listener is in place when discovery stores its first
  // state.
  watch_tools(session);
  (void)dovek_async::spawn(parts.reloader->executor(), discovery(session, std::move(warm_up)));
}

dovek_async::Async<std::expected<v1::ThreadTools, v1::Error>> reload_mcp(std::shared_ptr<const LiveSession> session,
                                                                         v1::ThreadMcpReloadRequest request) {
  if (request.thread_id != session->thread_id())
    co_return std::unexpected(refusal(v1::ErrorCode::InvalidParams, "unknown thread_id"));
  const auto& parts = session->parts();
  auto reloader = parts.reloader;
  // Nothing can be reloaded here, so the caller gets the current report instead of an error.
  if (parts.fixed_tools || !reloader || !parts.paths || !parts.blocking) {
    auto reading = current_tools(session);
    co_return co_await std::move(reading);
  }
  // Awaited before the reload hold is asked for, so it can run while a discovery still has that
  // hold. Its result does not decide whether the reload goes on.
  auto settling = tooling::reload_session_mcp(reloader->mcp());
  (void)co_await std::move(settling);
  auto holding = session->mcp_reload().hold();
  auto held = co_await std::move(holding);
  // The cause goes to the log only; the client gets one fixed sentence whichever step failed.
  auto fail = [](std::string why) {
    dovek_log::warn(kTarget, "MCP servers could not be reloaded", {{"error", why}});
    return std::unexpected(refusal(v1::ErrorCode::Internal, kReloadFailed));
  };
  // Read afresh from disk, on the pool, since parts.config is the one discovery started with.
  auto loading =
      dovek_async::run_blocking(*parts.blocking, [paths = *parts.paths] { return dovek_config::Config::load(paths); });
  auto config = co_await std::move(loading);
  if (!config) co_return fail(config.error().to_string());
  auto launching =
      tooling::launch_session_mcp(reloader->mcp(), *config, session->cwd(), parts.environment, *parts.blocking);
  auto manager = co_await std::move(launching);
  if (!manager) co_return fail(manager.error().to_string());
  // Built before compose, so that compose is reached only when the config, the launch and the
  // native tools have all succeeded.
  auto native = reloader->native_tools(*config);
  if (!native) co_return fail(native.error().to_string());
  (void)reloader->compose(*config, std::move(*manager), std::move(*native));
  // The reload hold is still kept while this takes the reporting hold. Code that needs both must
  // take them in this order, or two tasks could wait for each other.
  auto reporting = report_tools(session);
  co_return co_await std::move(reporting);
}

dovek_async::Async<std::expected<v1::ThreadTools, v1::Error>> refresh_computer_tools(
    std::shared_ptr<const LiveSession> session, v1::ThreadToolsReadRequest request) {
  if (request.thread_id != session->thread_id())
    co_return std::unexpected(refusal(v1::ErrorCode::InvalidParams, "unknown thread_id"));
  const auto& parts = session->parts();
  auto reloader = parts.reloader;
  // Until the MCP state is ready there is no refresh, just a report of how things stand.
  if (parts.fixed_tools || !reloader || reloader->mcp().published().state != McpState::Ready || !parts.blocking) {
    auto reporting = report_tools(session);
    co_return co_await std::move(reporting);
  }
  // Shared with discovery and reload, so the refresh cannot overlap the composing of a new tool
  // set.
  auto holding = session->mcp_reload().hold();
  auto held = co_await std::move(holding);
  auto refreshing = dovek_async::run_blocking(*parts.blocking, [reloader] { return reloader->refresh_computer(); });
  auto refreshed = co_await std::move(refreshing);
  if (!refreshed) {
    dovek_log::warn(kTarget, kComputerConfig, {{"error", refreshed.error().to_string()}});
    co_return std::unexpected(refusal(v1::ErrorCode::Internal, kComputerConfig));
  }
  auto reporting = report_tools(session);
  co_return co_await std::move(reporting);
}

}  // namespace dovek_app_server::live::tools
