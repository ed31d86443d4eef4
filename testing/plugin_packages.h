#pragma once

// Plugin packages for tests: a manifest with skills, files, a provenance record whose digests
// match, and the revision id they give; as the fake plugin service serves them and as a verified
// revision in memory.

#include <map>
#include <memory>
#include <string>
#include <utility>
#include <vector>

#include "testing/fake_plugin_service.h"

namespace velmora_plugins::revision {
struct Revision;
}

namespace dovek_testing::plugin_packages {

struct SkillSpec {
  std::string id;
  std::string path;  // the skill's directory
  std::string description;
};

struct PackageSpec {
  std::string plugin_id = "acme/kit";
  std::vector<SkillSpec> skills = {{"review", "skills/review", "Reviews a change"}};
  // Further components as raw JSON objects (a remote MCP one, for instance).
  std::vector<std::string> extra_components;
  // Further files beyond the manifest and each skill's SKILL.md.
  std::map<std::string, FakePluginFile> files;
};

// The package with its revision id and provenance record; `files` holds every file but the
// provenance record.
FakePluginPackage package(const PackageSpec& spec);

// The same package opened as a verified revision, without a service.
std::shared_ptr<const velmora_plugins::revision::Revision> revision(const PackageSpec& spec);

}  // namespace dovek_testing::plugin_packages
