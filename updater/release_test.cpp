#include "updater/release.h"

#include <gtest/gtest.h>

#include "formats/digest.h"
#include "text/ascii.h"

namespace dovek_updater {
namespace {

TEST(Release, PlainVersions) {
  struct Case {
    const char* text;
    const char* error;  // none: parses
  };
  const Case cases[] = {
      {"1.2.3", nullptr},
      {"1.10.0", nullptr},
      {"v1.2.3", "release version 'v1.2.3' is not plain semver"},
      {"1.2.3-beta.1", "release version '1.2.3-beta.1' is not plain semver"},
      {"1.2.3+build.5", "release version '1.2.3+build.5' is not plain semver"},
      {"1.2", "unexpected end of input after minor version number"},
      {"01.2.3", "invalid leading zero in major version number"},
      {"", "empty string, expected a semver version"},
      {"1.2.3 ", "unexpected character ' ' after patch version number"},
      {"1.x.3", "unexpected character 'x' while parsing minor version number"},
      {"99999999999999999999.0.0", "value of major version number exceeds u64::MAX"},
  };
  for (const auto& c : cases) {
    auto v = parse_plain_version(c.text);
    if (!c.error) {
      EXPECT_TRUE(v) << c.text;
      continue;
    }
    ASSERT_FALSE(v) << c.text;
    EXPECT_EQ(v.error().kind, UpdateError::Kind::Other);
    EXPECT_EQ(v.error().message, c.error) << c.text;
  }
  auto v = [](const char* t) { return *parse_plain_version(t); };
  EXPECT_LT(v("1.9.9"), v("1.10.0"));
  EXPECT_LE(v("1.4.0"), v("1.4.0"));
  EXPECT_LT(v("1.4.0"), v("1.5.0"));
}

TEST(Release, ChoosingTheArchive) {
  struct Case {
    const char* manifest;
    const char* result;  // the name, or the error's message
    UpdateError::Kind kind = UpdateError::Kind::Other;
    bool ok = false;
  };
  const Case cases[] = {
      {"darwin x86_64 a.tar.gz\ndarwin arm64 b.tar.gz\n", "b.tar.gz", {}, true},
      {"darwin arm64\r\ndarwin\tarm64  c.tar.gz extra\r\ndarwin arm64 d.tar.gz", "c.tar.gz", {}, true},
      {"darwin\u00a0arm64\u2003e.tar.gz", "e.tar.gz", {}, true},
      {"Darwin arm64 a.tar.gz\n", "release manifest has no archive for darwin/arm64", UpdateError::Kind::Unsupported},
      {"", "release manifest has no archive for darwin/arm64", UpdateError::Kind::Unsupported},
      {"darwin arm64 ../x.tar.gz", "release manifest returned unsafe archive name: ../x.tar.gz"},
      {"darwin arm64 dir/x.tar.gz", "release manifest returned unsafe archive name: dir/x.tar.gz"},
      {"darwin arm64 a\\b.tar.gz", "release manifest returned unsafe archive name: a\\b.tar.gz"},
      {"darwin arm64 -rf", "release manifest returned unsafe archive name: -rf"},
      {"darwin arm64 x..tar.gz", "release manifest returned unsafe archive name: x..tar.gz"},
  };
  for (const auto& c : cases) {
    auto name = select_archive(c.manifest, "darwin", "arm64");
    if (c.ok) {
      ASSERT_TRUE(name) << c.manifest;
      EXPECT_EQ(*name, c.result);
      continue;
    }
    ASSERT_FALSE(name) << c.manifest;
    EXPECT_EQ(name.error().kind, c.kind);
    EXPECT_EQ(name.error().message, c.result);
  }
}

TEST(Release, VerifyingTheChecksum) {
  const std::string bytes = "the archive";
  const std::string digest = dovek_formats::sha256_hex(bytes);
  std::string upper = digest;
  for (char& ch : upper) ch = dovek_text::ascii_upper(ch);
  std::string wrong(64, '0');
  struct Case {
    std::string sums;
    const char* error;  // none: verifies
  };
  const Case cases[] = {
      {digest + "  a.tar.gz\n", nullptr},
      {upper + " **a.tar.gz\r\n", nullptr},
      {"lonely\n" + digest + " a.tar.gz extra", nullptr},
      {digest + "  a.tar.gz\n" + wrong + "  a.tar.gz\n", nullptr},
      {wrong + "  a.tar.gz\n" + digest + "  a.tar.gz\n", "checksum mismatch for archive a.tar.gz"},
      {digest.substr(0, 63) + "  a.tar.gz\n", "checksum mismatch for archive a.tar.gz"},
      {digest + "  b.tar.gz\n", "checksum entry not found for archive a.tar.gz"},
      {"", "checksum entry not found for archive a.tar.gz"},
  };
  for (const auto& c : cases) {
    auto ok = verify_checksum("a.tar.gz", bytes, c.sums);
    if (!c.error) {
      EXPECT_TRUE(ok) << c.sums;
      continue;
    }
    ASSERT_FALSE(ok) << c.sums;
    EXPECT_EQ(ok.error().message, c.error);
  }
  EXPECT_EQ(installation_target("/Applications/Velmora.app/Contents/MacOS/velmora"),
            "/Applications/Velmora.app/Contents/MacOS/velmora");
}

}  // namespace
}  // namespace dovek_updater
