#pragma once

// A desktop engine for tests: a `node` that runs the machine's Node.js, stand-ins for the two
// native SDK files, a module archive holding the fake REPL server (testdata/fake_repl_server.js)
// and a manifest with their digests and this build's release pin.

#include <filesystem>
#include <map>
#include <optional>
#include <string>

namespace dovek_desktop::engine_fixture {

struct EngineFixture {
  // Extra files of the module archive, by path; the server's entry is always there.
  std::map<std::string, std::string> extra_modules;
  // The catalog the fake server lists, as a JSON array of names; none: the real three.
  std::optional<std::string> catalog;
};

// Writes the engine into `dir` (created); the manifest matches what was written.
void write_engine(const std::filesystem::path& dir, const EngineFixture& fixture = {});
// The manifest text for the files in `dir`, with the pin's version and revision.
std::string manifest_for(const std::filesystem::path& dir);
// The machine's Node.js; none when it has none (tests that need it skip).
std::optional<std::filesystem::path> system_node();

}  // namespace dovek_desktop::engine_fixture
