/*
 * Lays out an engine directory from small text files, a generated archive and a script read from
 * the source tree. write_engine puts the artifacts down first and the manifest last, because
 * manifest_for reads them back from disk to compute their SHA-256 digests. A test that changes an
 * artifact afterwards has to write a new manifest_for text, or the digests no longer match.
 */
#include "desktop/engine_testing.h"

#include <fstream>
#include <sstream>

#include "desktop/bundle.h"
#include "desktop/session.h"
#include "dovek-toolchain/fixture_testing.h"
#include "formats/digest.h"
#include "formats/json_value.h"
#include "fs/entry.h"
#include "testing/golden.h"
#include "testing/temp_home.h"

namespace dovek_desktop::engine_fixture {

namespace fsys = std::filesystem;
namespace json = dovek_formats::json;
using dovek_toolchain::testing_fixture::TarEntry;
using dovek_toolchain::testing_fixture::write_file;

std::optional<fsys::path> system_node() {
  // The first executable wins, so /usr/bin is preferred over /usr/local/bin; PATH is not
  // consulted.
  for (const char* candidate : {"/usr/bin/node", "/usr/local/bin/node"})
    if (dovek_fs::file::is_executable_file(candidate)) return fsys::path(candidate);
  return std::nullopt;
}

std::string manifest_for(const fsys::path& dir) {
  auto pin = json::parse(bundle::engine_release()).value();
  json::Object files;
  for (std::string_view name : bundle::kEngineArtifacts)
    files.emplace(std::string(name), json::Value(dovek_formats::sha256_hex(dovek_testing::read_file(dir / name))));
  // The lookups are dereferenced directly, so the pin must have both members.
  json::Object manifest{{"revision", *pin.find("bundleRevision")},
                        {"version", *pin.find("version")},
                        {"target", json::Value(std::string(bundle::kPlatformTriple))},
                        {"files", json::Value(std::move(files))}};
  return json::Value(std::move(manifest)).dump();
}

void write_engine(const fsys::path& dir, const EngineFixture& fixture) {
  fsys::create_directories(dir);
  // Without a Node.js the engine is still written, and its script fails only when it is run.
  const auto node = system_node().value_or("/usr/bin/node");
  // exec replaces the shell, so the started process becomes Node.js itself, and "$@" keeps
  // arguments with spaces whole.
  write_file(dir / "node", "#!/bin/sh\nexec " + node.native() + " \"$@\"\n", 0755);
  write_file(dir / "libcua_driver_sdk.dylib", "native sdk stand-in\n");
  write_file(dir / "cua_driver_node_runtime.node", "native add-on stand-in\n");
  const auto server = dovek_testing::read_file(dovek_testing::source_dir() / "desktop/testdata/fake_repl_server.js");
  std::vector<TarEntry> entries{{std::string(session::kReplEntry), server}};
  // The catalog goes beside the server's entry: for an entry a/b.js it would be a/catalog.json.
  if (fixture.catalog)
    entries.emplace_back(fsys::path(session::kReplEntry).parent_path().native() + "/catalog.json", *fixture.catalog);
  for (const auto& [path, content] : fixture.extra_modules) entries.emplace_back(path, content);
  write_file(dir / "modules.tar.gz", dovek_toolchain::testing_fixture::tar_gz(entries));
  write_file(dir / "manifest.json", manifest_for(dir));
}

}  // namespace dovek_desktop::engine_fixture
