/*
 * Builds the inputs of the package tests: PNG files with chosen defects, and package trees on
 * disk. png_chunks gives a valid chunk list that a test may edit, and png_file turns it into bytes
 * with lengths and CRCs computed at that point. PackageTree writes a valid package on
 * construction, which tests then change through write or write_manifest. seal comes last, since it
 * records the files as they are when it runs.
 */
#include "velmora-plugins/package_testing.h"

#include <sys/stat.h>
#include <zlib.h>

#include <stdexcept>

#include "formats/record.h"

namespace velmora_plugins::fixture {

namespace {

// Most significant byte first, as PNG stores its integers: 256 becomes 00 00 01 00.
void put_be32(std::string& out, uint32_t v) {
  for (int shift = 24; shift >= 0; shift -= 8) out.push_back(static_cast<char>((v >> shift) & 0xFF));
}

void put_chunk(std::string& out, const PngChunk& c) {
  put_be32(out, static_cast<uint32_t>(c.data.size()));
  out += c.type;
  out += c.data;
  // The CRC covers the type and the data but not the length, and reads four bytes of `type`, so a
  // type has to be four characters long. An empty chunk works because data() is not null; crc32
  // given a null buffer would start over and lose the type.
  uLong crc = crc32(0L, reinterpret_cast<const Bytef*>(c.type.data()), 4);
  crc = crc32(crc, reinterpret_cast<const Bytef*>(c.data.data()), static_cast<uInt>(c.data.size()));
  // Flipping the lowest bit gives a value that is certain to differ from the right one.
  put_be32(out, static_cast<uint32_t>(c.bad_crc ? crc ^ 1 : crc));
}

}  // namespace

std::vector<PngChunk> png_chunks(uint32_t side, uint32_t height) {
  std::string header;
  put_be32(header, side);
  put_be32(header, height);
  // The length is given because the string contains zero bytes and would otherwise stop after the
  // first character.
  header += std::string("\x08\x00\x00\x00\x00", 5);  // 8-bit greyscale, deflate, no interlace
  // Each row: filter type 0, then `side` black pixels.
  const std::string raw(static_cast<size_t>(side + 1) * height, '\0');
  // compressBound gives the largest size the output can have, and compress2 replaces `size` with
  // the real one. The resize below then drops the unused tail, which would otherwise end up in
  // IDAT.
  uLongf size = compressBound(raw.size());
  std::string data(size, '\0');
  if (compress2(reinterpret_cast<Bytef*>(data.data()), &size, reinterpret_cast<const Bytef*>(raw.data()), raw.size(),
                9) != Z_OK)
    throw std::runtime_error("deflate failed");
  data.resize(size);
  return {{"IHDR", header}, {"IDAT", data}, {"IEND", ""}};
}

std::string png_file(const std::vector<PngChunk>& chunks, size_t pad_to) {
  std::string head("\x89PNG\r\n\x1a\n", 8), last;
  // The last chunk is kept apart in `last` so that padding can go in front of it.
  for (size_t i = 0; i + 1 < chunks.size(); ++i) put_chunk(head, chunks[i]);
  if (!chunks.empty()) put_chunk(last, chunks.back());
  if (pad_to) {
    // A chunk costs 12 bytes even without data, so a smaller gap cannot be filled. The check also
    // keeps the unsigned subtraction below from wrapping. With 100 bytes in `head`, 12 in `last`
    // and a target of 16,384, the padding is 16,260 bytes.
    if (head.size() + last.size() + 12 > pad_to) throw std::runtime_error("png larger than the padding target");
    put_chunk(head, {"pAdD", std::string(pad_to - head.size() - last.size() - 12, 'p')});
  }
  return head + last;
}

PackageTree::PackageTree() : root_(dir_.path() / "revision") {
  std::filesystem::create_directories(root_);
  // The manifest names the icon, the command and the skill written below, so a path changed here
  // has to change there too.
  write_manifest(R"([{"kind":"skill","id":"review","path":"skills/review","description":"Reviews code"},)"
                 R"({"kind":"managed_connector","id":"tracker","service_id":"issue-tracker"}])",
                 R"(,"icon":"assets/icon.png","commands":["ship"])");
  write("assets/icon.png", png_icon(64));
  write("commands/ship.md", "# Ship\nShips the change.\n");
  write("skills/review/SKILL.md", "---\nname: review\n---\nReview the diff.\n");
  write("skills/review/scripts/check.sh", "#!/bin/sh\nexit 0\n", 0755);
  write("README.md", "Review kit\n");
}

void PackageTree::write(std::string_view relative, std::string_view contents, unsigned mode) const {
  const std::filesystem::path p = root_ / std::string(relative);
  dovek_testing::write_file(p, contents);
  // Set explicitly after writing, so the process umask does not affect the execute marks that seal
  // reads.
  std::filesystem::permissions(p, static_cast<std::filesystem::perms>(mode));
}

void PackageTree::write_manifest(std::string_view components, std::string_view extra) const {
  write(revision::kManifestPath,
        R"({"schema_version":1,"id":"acme/review-kit","version":"1.2.0","display_name":"Review Kit",)"
        R"("description":"Code review tools","components":)" +
            std::string(components) + std::string(extra) + "}");
}

// Leaves `sha256` and `executable_paths` empty; seal fills in both.
revision::Provenance PackageTree::default_provenance() {
  return {.schema_version = 1,
          .source = {.repository = "https://git.example.com/acme/plugins", .commit = "0123abcd"},
          .plugin = "review-kit",
          .plugin_path = "plugins/review-kit",
          .selected_paths = {"plugins/review-kit"},
          .author = revision::Author{.name = "Acme"}};
}

std::string PackageTree::seal(revision::Provenance base) const {
  revision::Files files;
  base.executable_paths.clear();
  for (auto it = std::filesystem::recursive_directory_iterator(root_); it != std::filesystem::end(it); ++it) {
    // Looks at the entry itself and not at a link's target, so links are left out of the digest
    // along with directories.
    if (!std::filesystem::is_regular_file(it->symlink_status())) continue;
    const std::string rel = std::filesystem::relative(it->path(), root_).generic_string();
    // The record holds the content digest and so cannot be part of it. Skipping it also lets a
    // tree be sealed again after a change.
    if (rel == revision::kProvenancePath) continue;
    const bool executable = (it->status().permissions() & std::filesystem::perms(0111)) != std::filesystem::perms::none;
    if (executable) base.executable_paths.push_back(rel);
    files[rel] = {.contents = dovek_testing::read_file(it->path()), .executable = executable};
  }
  // Has to be set before the record is written and hashed, because the returned id covers this
  // field. The file is indented while the id is taken from the compact form, which makes no
  // difference once the record is parsed.
  base.sha256 = revision::content_digest(files);
  write(revision::kProvenancePath, dovek_formats::to_json_pretty(base));
  return revision::revision_record_digest(base);
}

}  // namespace velmora_plugins::fixture
