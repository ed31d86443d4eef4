#include "dovek-toolchain/fixture_testing.h"

#include <sys/stat.h>
#include <zlib.h>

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

std::string gzip(const std::string& raw) {
  z_stream z{};
  if (deflateInit2(&z, 6, Z_DEFLATED, 15 + 16, 8, Z_DEFAULT_STRATEGY) != Z_OK) throw std::runtime_error("deflate");
  std::string out(deflateBound(&z, raw.size()) + 64, '\0');
  z.next_in = reinterpret_cast<Bytef*>(const_cast<char*>(raw.data()));
  z.avail_in = static_cast<uInt>(raw.size());
  z.next_out = reinterpret_cast<Bytef*>(out.data());
  z.avail_out = static_cast<uInt>(out.size());
  deflate(&z, Z_FINISH);
  out.resize(z.total_out);
  deflateEnd(&z);
  return out;
}

void octal(char* field, size_t width, uint64_t v) {
  std::string s(width - 1, '0');
  for (size_t i = width - 1; i-- > 0 && v; v >>= 3) s[i] = static_cast<char>('0' + (v & 7));
  std::copy(s.begin(), s.end(), field);
}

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

std::string tar_gz(const std::vector<TarEntry>& entries) {
  std::string raw;
  for (const auto& e : entries) {
    char h[512] = {};
    std::copy(e.path.begin(), e.path.begin() + static_cast<long>(std::min<size_t>(e.path.size(), 100)), h);
    octal(h + 100, 8, e.type == '5' ? 0755 : 0644);
    octal(h + 108, 8, 0);
    octal(h + 116, 8, 0);
    octal(h + 124, 12, e.header_size.value_or(e.type == '0' ? e.content.size() : 0));
    octal(h + 136, 12, 0);
    h[156] = e.type;
    if (e.type == '2') std::copy(e.content.begin(), e.content.end(), h + 157);
    std::copy_n("ustar", 6, h + 257);
    std::copy_n("00", 2, h + 263);
    std::fill(h + 148, h + 156, ' ');
    unsigned sum = 0;
    for (unsigned char c : h) sum += c;
    octal(h + 148, 7, sum);
    raw.append(h, 512);
    if (e.type == '0') {
      raw += e.content;
      raw.append((512 - e.content.size() % 512) % 512, '\0');
    }
  }
  raw.append(1024, '\0');
  return gzip(raw);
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

void write_file(const fsys::path& p, const std::string& content, unsigned mode) {
  {
    std::ofstream f(p, std::ios::binary | std::ios::trunc);
    f << content;
  }
  (void)dovek_fs::file::set_mode(p, mode);
}

}  // namespace dovek_toolchain::testing_fixture
