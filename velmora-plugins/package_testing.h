#pragma once

// Plugin package trees for tests: files written below a temporary directory, PNG icons built
// chunk by chunk, and the provenance record that seals a tree as a revision.

#include <cstdint>
#include <filesystem>
#include <string>
#include <string_view>
#include <vector>

#include "testing/temp_home.h"
#include "velmora-plugins/revision.h"

namespace velmora_plugins::fixture {

// One PNG chunk: its type, its data, and whether its CRC is to be spoilt.
struct PngChunk {
  std::string type;
  std::string data;
  bool bad_crc = false;
};

// The chunks of a `side` by `height` 8-bit greyscale image, all black: IHDR, one IDAT, IEND.
std::vector<PngChunk> png_chunks(uint32_t side, uint32_t height);
// The signature and the chunks; with `pad_to`, a private ancillary chunk before IEND brings the
// file to exactly that size.
std::string png_file(const std::vector<PngChunk>& chunks, size_t pad_to = 0);
inline std::string png_icon(uint32_t side) { return png_file(png_chunks(side, side)); }

// A valid package: a manifest with an icon, a command and one skill, and a few other files.
class PackageTree {
 public:
  PackageTree();

  const std::filesystem::path& root() const { return root_; }
  // Writes a file (its folders made first) with `mode`.
  void write(std::string_view relative, std::string_view contents, unsigned mode = 0644) const;
  // The manifest with `components` and `extra` members (each starting with a comma).
  void write_manifest(std::string_view components, std::string_view extra = "") const;
  // Makes every file but the provenance record part of the revision: the content digest and the
  // execute marks go into provenance.json (written from `base`), and the revision id is returned.
  std::string seal(revision::Provenance base = default_provenance()) const;
  static revision::Provenance default_provenance();

 private:
  dovek_testing::TempDir dir_;
  std::filesystem::path root_;
};

}  // namespace velmora_plugins::fixture
