/*
 * Answers the plugin service's gRPC calls out of one in-memory record of packages, installations,
 * generations and forced failures. The constructor registers a handler for each method; tests
 * change the same record through admit, install, fail and chunk_size, and both sides lock its
 * mutex, so a change shows in the next call handled. A package has to be admitted before Install
 * or Resolve can succeed for it, since both look it up by id and revision.
 */
#include "testing/fake_plugin_service.h"

#include "formats/protobuf.h"
#include "plugins-protocol/v1/plugins.h"

namespace dovek_testing {

namespace pv1 = dovek_plugins_protocol::v1;

// The helpers below don't lock: callers hold `mu` already, and it isn't recursive, so locking
// again inside them would deadlock.
struct FakePluginService::State {
  std::mutex mu;
  std::string organization;
  std::vector<FakePluginPackage> packages;
  // Goes up on every install and uninstall and outlives the installation; a missing entry reads as
  // 0. Install gives 1, uninstall 2, and the next Install request must then carry 2.
  std::map<std::string, int64_t> generations;  // by plugin id
  std::vector<pv1::Installation> installations;
  std::map<std::string, uint32_t> failures;
  size_t chunk = 65'536;

  // The pointer is good only while `mu` is held, since a later admit may reallocate the vector. If
  // a revision was admitted twice, the first one wins.
  const FakePluginPackage* find(const std::string& plugin_id, const std::string& revision) const {
    for (const auto& p : packages)
      if (p.plugin_id == plugin_id && p.revision == revision) return &p;
    return nullptr;
  }
  std::optional<GrpcReply> failure(const std::string& method) const {
    auto it = failures.find(method);
    if (it == failures.end() || it->second == 0) return std::nullopt;
    return GrpcReply::status_only(it->second);
  }
  // Keeps at most one installation per plugin: a known plugin has its revision and generation
  // replaced in place, so its position in the List answer stays.
  void put(const std::string& plugin_id, const std::string& revision) {
    const int64_t generation = ++generations[plugin_id];
    for (auto& i : installations)
      if (i.plugin_id == plugin_id) {
        i.revision = revision;
        i.generation = generation;
        return;
      }
    installations.push_back({.organization_id = organization,
                             .plugin_id = plugin_id,
                             .revision = revision,
                             .generation = generation,
                             .updated_by = "someone",
                             .updated_at = "now"});
  }
};

namespace {

template <class T>
GrpcReply reply(const T& message) {
  return GrpcReply::ok(dovek_formats::protobuf::encode(message));
}

}  // namespace

FakePluginService::FakePluginService(std::string organization)
    : state_(std::make_shared<State>()), server_(std::make_unique<GrpcServer>()) {
  state_->organization = std::move(organization);
  const std::string base = "/velmora.plugins.v1.Plugins/";
  // The managed-agents service beside it: no managed connections.
  server_->on_http1("/v1/mcp-services", R"({"data":[]})");
  // Handlers capture a shared_ptr to the state and not `this`, so the state lives as long as any
  // handler does.
  auto s = state_;
  server_->on(base + "List", [s](const GrpcCall&) {
    std::lock_guard lock(s->mu);
    if (auto f = s->failure("List")) return *f;
    pv1::ListResponse r;
    r.installations = s->installations;
    return reply(r);
  });
  server_->on(base + "Catalog", [s](const GrpcCall&) {
    std::lock_guard lock(s->mu);
    if (auto f = s->failure("Catalog")) return *f;
    pv1::CatalogResponse r;
    r.organization_id = s->organization;
    for (const auto& p : s->packages) {
      pv1::Package e;
      e.plugin_id = p.plugin_id;
      e.revision = p.revision;
      e.display_name = p.display_name;
      e.description = p.description;
      e.version = p.version;
      for (const auto& [id, description] : p.skills) {
        pv1::Capability c;
        c.id = id;
        c.set_skill().description = description;
        e.capabilities.push_back(std::move(c));
      }
      auto g = s->generations.find(p.plugin_id);
      // Reported for uninstalled plugins too, because this is the number a client has to send back
      // with Install.
      e.installation_generation = g == s->generations.end() ? 0 : g->second;
      r.packages.push_back(std::move(e));
    }
    return reply(r);
  });
  server_->on(base + "Install", [s](const GrpcCall& call) {
    std::lock_guard lock(s->mu);
    if (auto f = s->failure("Install")) return *f;
    auto req = dovek_formats::protobuf::decode<pv1::InstallRequest>(call.message());
    // An undecodable request and a revision that was never admitted both end with NOT_FOUND.
    if (!req || !s->find(req->plugin_id, req->revision)) return GrpcReply::status_only(5);
    auto g = s->generations.find(req->plugin_id);
    const int64_t current = g == s->generations.end() ? 0 : g->second;
    // Guards against installing over a change the client hasn't seen: with the generation at 2, a
    // request carrying 1, or none, ends with ABORTED and changes nothing. A first install must
    // send 0 explicitly.
    if (!req->generation || *req->generation != current) return GrpcReply::status_only(10);
    s->put(req->plugin_id, req->revision);
    for (const auto& i : s->installations)
      if (i.plugin_id == req->plugin_id) return reply(i);
    // Not reached in practice, as put has just left an entry for this plugin.
    return GrpcReply::status_only(13);
  });
  server_->on(base + "Uninstall", [s](const GrpcCall& call) {
    std::lock_guard lock(s->mu);
    auto req = dovek_formats::protobuf::decode<pv1::UninstallRequest>(call.message());
    if (!req) return GrpcReply::status_only(3);
    std::erase_if(s->installations, [&](const pv1::Installation& i) { return i.plugin_id == req->plugin_id; });
    // Counts even when the plugin wasn't installed, so an Install prepared before this call is
    // turned away.
    ++s->generations[req->plugin_id];
    // The removal is applied even when the answer is made to fail.
    if (auto f = s->failure("Uninstall")) return *f;
    return reply(pv1::UninstallResponse{});
  });
  server_->on(base + "Resolve", [s](const GrpcCall& call) {
    std::lock_guard lock(s->mu);
    if (auto f = s->failure("Resolve")) return *f;
    auto req = dovek_formats::protobuf::decode<pv1::ResolveRequest>(call.message());
    if (!req) return GrpcReply::status_only(3);
    for (const auto& i : s->installations) {
      if (i.plugin_id != req->plugin_id) continue;
      const FakePluginPackage* p = s->find(i.plugin_id, i.revision);
      // Possible because the test-side install doesn't check for an admitted package; List shows
      // such an installation all the same.
      if (!p) return GrpcReply::status_only(5);
      pv1::ResolvedPlugin r;
      r.installation = i;
      for (const auto& [path, file] : p->files)
        r.resources.push_back({.path = path, .size = file.contents.size(), .executable = file.executable});
      r.provenance_json = p->provenance_json;
      return reply(r);
    }
    return GrpcReply::status_only(5);
  });
  server_->on(base + "ReadResource", [s](const GrpcCall& call) {
    std::lock_guard lock(s->mu);
    if (auto f = s->failure("ReadResource")) return *f;
    auto req = dovek_formats::protobuf::decode<pv1::ReadResourceRequest>(call.message());
    if (!req) return GrpcReply::status_only(3);
    const FakePluginPackage* p = s->find(req->plugin_id, req->revision);
    if (!p) return GrpcReply::status_only(5);
    auto f = p->files.find(req->path);
    // An offset equal to the size is already OUT_OF_RANGE, so a client has to stop at total_size
    // and not read on for an empty chunk. An unknown path gets the same status.
    if (f == p->files.end() || req->offset >= f->second.contents.size()) return GrpcReply::status_only(11);
    pv1::Resource r;
    r.revision = req->revision;
    r.path = req->path;
    r.offset = req->offset;
    r.total_size = f->second.contents.size();
    // substr cuts the last chunk short: 100,000 bytes at the default size come as 65,536 from
    // offset 0 and 34,464 from offset 65,536.
    r.data = f->second.contents.substr(req->offset, s->chunk);
    return reply(r);
  });
}

FakePluginService::~FakePluginService() = default;

void FakePluginService::admit(FakePluginPackage package) {
  std::lock_guard lock(state_->mu);
  state_->packages.push_back(std::move(package));
}

void FakePluginService::install(const std::string& plugin_id, const std::string& revision) {
  std::lock_guard lock(state_->mu);
  state_->put(plugin_id, revision);
}

void FakePluginService::fail(const std::string& method, uint32_t code) {
  std::lock_guard lock(state_->mu);
  state_->failures[method] = code;
}

void FakePluginService::chunk_size(size_t bytes) {
  std::lock_guard lock(state_->mu);
  state_->chunk = bytes;
}

std::string FakePluginService::url() const { return server_->base_url(); }

std::vector<std::string> FakePluginService::methods() const {
  std::vector<std::string> out;
  // Keeps what follows the last slash, so "/velmora.plugins.v1.Plugins/List" becomes "List".
  for (const auto& c : server_->calls()) out.push_back(c.path.substr(c.path.rfind('/') + 1));
  return out;
}

size_t FakePluginService::count(const std::string& method) const {
  size_t n = 0;
  for (const auto& m : methods()) n += m == method;
  return n;
}

GrpcServer& FakePluginService::server() { return *server_; }

}  // namespace dovek_testing
