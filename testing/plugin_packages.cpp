/*
 * Builds a plugin package from a PackageSpec and derives its digests from the files just made.
 * package() collects the files, hashes them into a provenance record, and takes the digest of that
 * record as the revision id. revision() starts from the same package and parses its manifest and
 * record back into a Revision, so both forms carry the same id.
 */
#include "testing/plugin_packages.h"

#include "formats/json_value.h"
#include "velmora-plugins/manifest.h"
#include "velmora-plugins/revision.h"

namespace dovek_testing::plugin_packages {

namespace {

namespace json = dovek_formats::json;
namespace rv = velmora_plugins::revision;

// Skills come first, then the extra components. Skill fields are escaped by the JSON writer, but
// an extra component is pasted in as it stands and must already be a valid JSON object.
std::string manifest_json(const PackageSpec& spec) {
  std::string components;
  for (const auto& s : spec.skills) {
    if (!components.empty()) components += ",";
    components +=
        json::Value(json::Object{{"kind", "skill"}, {"id", s.id}, {"path", s.path}, {"description", s.description}})
            .dump();
  }
  for (const auto& c : spec.extra_components) {
    if (!components.empty()) components += ",";
    components += c;
  }
  return R"({"schema_version":1,"id":)" + json::Value(spec.plugin_id).dump() +
         R"(,"version":"1.0.0","display_name":"Kit","description":"A kit","components":[)" + components + "]}";
}

}  // namespace

FakePluginPackage package(const PackageSpec& spec) {
  FakePluginPackage out;
  out.plugin_id = spec.plugin_id;
  out.files = spec.files;
  // Written after the spec's own files were copied, so a file given under the manifest's path is
  // replaced; the same holds for each SKILL.md below.
  out.files[std::string(rv::kManifestPath)] = {manifest_json(spec), false};
  for (const auto& s : spec.skills) {
    out.files[s.path + "/SKILL.md"] = {"# " + s.id + "\n\nUse it well.\n", false};
    out.skills.emplace_back(s.id, s.description);
  }
  rv::Files files;
  std::vector<std::string> executable;
  for (const auto& [path, f] : out.files) {
    files[path] = rv::RevisionFile{f.contents, f.executable};
    if (f.executable) executable.push_back(path);
  }
  rv::Provenance p;
  p.schema_version = 1;
  p.source = {"https://example.com/acme/kit", "0123456789abcdef"};
  p.plugin = spec.plugin_id;
  p.plugin_path = ".";
  // Needs the complete file set. The provenance record is not part of it, since the record itself
  // holds this digest.
  p.sha256 = rv::content_digest(files);
  p.executable_paths = executable;
  out.provenance_json = rv::revision_record(p);
  out.revision = rv::revision_record_digest(p);
  return out;
}

std::shared_ptr<const rv::Revision> revision(const PackageSpec& spec) {
  auto pkg = package(spec);
  auto manifest = velmora_plugins::manifest::Manifest::parse(pkg.files.at(std::string(rv::kManifestPath)).contents);
  // A spec whose manifest does not parse, for instance through a malformed extra component, gives
  // a null pointer that the caller must check.
  if (!manifest) return nullptr;
  rv::Revision r;
  r.id = pkg.revision;
  r.manifest = std::move(*manifest);
  auto prov = rv::parse_provenance(pkg.provenance_json);
  if (prov) r.provenance = std::move(*prov);
  for (const auto& [path, f] : pkg.files) r.files[path] = rv::RevisionFile{f.contents, f.executable};
  return std::make_shared<const rv::Revision>(std::move(r));
}

}  // namespace dovek_testing::plugin_packages
