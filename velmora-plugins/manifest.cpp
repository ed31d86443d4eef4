/*
 * Turns the bytes of plugin.json into a checked Manifest and hands out its components in a fixed
 * order. The describe functions tie each JSON key to the member it fills, and from_json reads by
 * them, so a new field needs a struct member and an entry here. Manifest::parse goes from the size
 * cap to the reader to validate and stops at the first failure, so a caller gets a manifest that
 * passed all three steps or one error.
 */
#include "velmora-plugins/manifest.h"

#include <algorithm>

#include "formats/record_shapes.h"

namespace vm = velmora_plugins::manifest;

// In the file an id is a plain JSON string. Any string is taken here, since the slug rule belongs
// to validate.
template <>
struct dovek_formats::Codec<vm::ComponentId> {
  static void write(Writer& w, const vm::ComponentId& v) { w.string(v.as_str()); }
  static void read(In in, vm::ComponentId& out) { out = vm::ComponentId(std::string(in.get_str())); }
};
DOVEK_DECLARE_CODEC(vm::Component);

namespace velmora_plugins::manifest {

// The file is read strictly: only these keys, each once, of exactly these types. Every record may
// also come as an array of its values by position, where an optional string takes its place as
// null and only a trailing defaulted value may be left out.
using namespace dovek_formats;

constexpr auto describe(tag_t<Skill>) {
  return record<Skill>("Skill", req("id", &Skill::id), req("path", &Skill::path),
                       req("description", &Skill::description), def("requires_workspace", &Skill::requires_workspace))
      .deny_unknown_fields();
}

constexpr auto describe(tag_t<ManagedConnector>) {
  return record<ManagedConnector>("ManagedConnector", req("id", &ManagedConnector::id),
                                  req("service_id", &ManagedConnector::service_id))
      .deny_unknown_fields();
}

constexpr auto describe(tag_t<RemoteMcp>) {
  return record<RemoteMcp>("RemoteMcp", req("id", &RemoteMcp::id), req("url", &RemoteMcp::url)).deny_unknown_fields();
}

constexpr auto describe(tag_t<Component>) {
  return tagged<Component>("Component", "kind", &Component::value, {"skill", "managed_connector", "remote_mcp"})
      .naming_tags_only()
      .placing_payload_errors_after();
}

// The order of the entries is also the order of the array form, so moving one changes which arrays
// are accepted.
constexpr auto describe(tag_t<Manifest>) {
  using M = Manifest;
  return record<M>("Manifest", req("schema_version", &M::schema_version), req("id", &M::id),
                   req("version", &M::version), req("display_name", &M::display_name),
                   req("description", &M::description), opt("author", &M::author, kSeqRequired),
                   opt("license", &M::license, kSeqRequired), opt("icon", &M::icon, kSeqRequired),
                   req("components", &M::components), def("commands", &M::commands))
      .deny_unknown_fields();
}

// Every alternative must have a member named id, or this visit does not compile.
const ComponentId& Component::id() const {
  return std::visit([](const auto& c) -> const ComponentId& { return c.id; }, value);
}

std::expected<Manifest, error::Error> Manifest::parse(std::string_view bytes) {
  static constexpr size_t kMaxBytes = 262'144;
  // The cap is inclusive: 262,144 bytes go on to the reader, 262,145 do not.
  if (bytes.size() > kMaxBytes) return std::unexpected(error::Error::invalid("manifest", "exceeds 256 KiB"));
  auto read = from_json<Manifest>(bytes);
  if (!read) return std::unexpected(error::Error::from_read_error(read.error()));
  if (auto ok = read->validate(); !ok) return std::unexpected(std::move(ok.error()));
  return std::move(*read);
}

std::vector<const Component*> Manifest::ordered_components() const {
  std::vector<const Component*> out;
  out.reserve(components.size());
  for (const Component& c : components) out.push_back(&c);
  // The sort moves pointers, so components itself keeps the order of the file.
  std::stable_sort(out.begin(), out.end(), [](const Component* a, const Component* b) { return a->id() < b->id(); });
  return out;
}

}  // namespace velmora_plugins::manifest

DOVEK_DEFINE_SHAPE_CODEC(vm::Component);
