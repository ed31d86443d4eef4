#include "dovek-toolchain/fixture_testing.h"

#include <sys/stat.h>

#include <fstream>
#include <stdexcept>

#include "formats/digest.h"
#include "formats/record.h"
#include "fs/atomic.h"
#include "fs/entry.h"

namespace dovek_toolchain::testing_fixture {

namespace fsys = std::filesystem;

namespace {

std::string capability_json(const manifest::Capabilities& c) { return dovek_formats::to_json(c); }

}  // namespace

FakeToolchain::FakeToolchain() {
  caps = {.schema_version = 1,
          .cli_version = "1.4.0",
          .source_revision = "0123456789abcdef0123456789ABCDEF01234567",
          .runtime_version = "rt-9",
          .target = std::string(manifest::kHostTarget),
          .canvas_protocol = 1,
          .features = {"app.dev", "visualize.init", "visualize.formats", "visualize.inspect", "visualize.typecheck",
                       "visualize.dev", "visualize.shutdown"}};
  std::string caps_text = capability_json(caps);
  files["norv/bin/norv"] = {
      "#!/bin/sh\n"
      "if [ \"$1\" = capabilities ]; then printf '%s' '" +
          caps_text +
          "'; exit 0; fi\n"
          "if [ \"$1\" = env ]; then env > \"$2\"; exit 0; fi\n"
          "if [ \"$1\" = spawn ]; then sleep 30 & echo $! > \"$2\"; wait; exit 0; fi\n"
          "if [ \"$1\" = exit ]; then exit \"$2\"; fi\n"
          "if [ \"$1\" = sleep ]; then sleep \"$2\"; exit 0; fi\n"
          "echo \"norv $*\"\n",
      true};
  files["node/bin/node"] = {"#!/bin/sh\necho " + node_version + "\n", true};
  files["node/bin/npm"] = {"#!/bin/sh\necho " + npm_version + "\n", true};
  files["node/lib/node_modules/npm/bin/npm-cli.js"] = {"// npm\n", false};
}

std::string FakeToolchain::files_json() const {
  std::string out = "{";
  bool first = true;
  for (const auto& [path, f] : files) {
    if (!first) out += ",";
    first = false;
    out += "\"" + path + "\":{\"sha256\":\"" + dovek_formats::sha256_hex(f.content) +
           "\",\"size\":" + std::to_string(f.content.size()) + ",\"executable\":" + (f.executable ? "true" : "false") +
           "}";
  }
  return out + "}";
}

std::string FakeToolchain::manifest_json(const std::string& archive_sha, uint64_t archive_size) const {
  return "{\"schema_version\":1,\"development\":" + std::string(development ? "true" : "false") + ",\"target\":\"" +
         std::string(manifest::kHostTarget) + "\",\"norv\":" + capability_json(caps) + ",\"node_version\":\"" +
         node_version + "\",\"npm_version\":\"" + npm_version + "\",\"archive\":{\"name\":\"" + archive_name +
         "\",\"sha256\":\"" + archive_sha + "\",\"size\":" + std::to_string(archive_size) +
         "},\"files\":" + files_json() + "}";
}

std::vector<TarEntry> entries_of(const FakeToolchain& t) {
  std::vector<TarEntry> out;
  for (const auto& [path, f] : t.files) out.push_back({path, f.content});
  return out;
}

Published publish(const FakeToolchain& t) {
  Published p;
  p.archive = tar_gz(entries_of(t));
  p.manifest = t.manifest_json(dovek_formats::sha256_hex(p.archive), p.archive.size());
  p.revision = dovek_formats::sha256_hex(p.manifest);
  return p;
}

fsys::path write_local(const fsys::path& dir, const Published& p) {
  fsys::create_directories(dir);
  write_file(dir / "manifest.json", p.manifest);
  write_file(dir / "norv.tar.gz", p.archive);
  return dir / "manifest.json";
}

std::string place_version(const fsys::path& root, const FakeToolchain& t) {
  Published p = publish(t);
  for (const char* d : {"", "locks", "versions"}) fsys::create_directories(root / d);
  fsys::path dir = root / "versions" / p.revision;
  for (const auto& [path, f] : t.files) {
    fsys::create_directories((dir / path).parent_path());
    write_file(dir / path, f.content, f.executable ? 0700 : 0600);
  }
  write_file(dir / "manifest.json", p.manifest);
  write_file(root / "locks" / p.revision, "");
  return p.revision;
}

dovek_process::codesign::Checker fake_codesign(const fsys::path& path, int status) {
  fsys::create_directories(path.parent_path());
  write_file(path,
             "#!/bin/sh\nfor a in \"$@\"; do printf '%s\\n' \"$a\"; done >'" + path.native() + ".args'\nexit " +
                 std::to_string(status) + "\n",
             0700);
  return {.check = dovek_process::codesign::SignatureCheck::Codesign, .program = path};
}

void write_file(const fsys::path& p, const std::string& content, unsigned mode) {
  {
    std::ofstream f(p, std::ios::binary | std::ios::trunc);
    f << content;
  }
  (void)dovek_fs::file::set_mode(p, mode);
}

}  // namespace dovek_toolchain::testing_fixture
