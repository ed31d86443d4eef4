#include "dovek-toolchain/manifest.h"

#include <gtest/gtest.h>

#include "dovek-toolchain/fixture_testing.h"
#include "formats/digest.h"
#include "formats/record.h"
#include "text/ascii.h"

namespace dovek_toolchain::manifest {
namespace {

using testing_fixture::FakeToolchain;

std::string good() { return FakeToolchain().manifest_json(std::string(64, 'a'), 100); }

[[nodiscard]] std::expected<Manifest, Error> parse_text(const std::string& text) {
  return Manifest::parse(text, dovek_formats::sha256_hex(text));
}

std::string replaced(std::string s, const std::string& from, const std::string& to) {
  auto at = s.find(from);
  EXPECT_NE(at, std::string::npos) << from;
  return s.replace(at, from.size(), to);
}

TEST(ManifestTest, ReadsAGoodManifest) {
  auto m = parse_text(good());
  ASSERT_TRUE(m) << m.error().to_string();
  EXPECT_TRUE(m->development);
  EXPECT_EQ(m->files.size(), 4u);
  EXPECT_EQ(m->archive.size, 100u);
  EXPECT_EQ(m->norv.cli_version, "1.4.0");
}

TEST(ManifestTest, RefusalsInCheckOrder) {
  FakeToolchain t;
  const std::string g = good();
  struct Case {
    std::string text;
    std::string want;  // the error text
  };
  const std::string caps = "Toolchain verification failed: toolchain capabilities.";
  const std::string archive = "Toolchain verification failed: archive inventory.";
  const std::string files = "Toolchain verification failed: file inventory.";
  const std::string npm_file =
      "\"node/lib/node_modules/npm/bin/npm-cli.js\":{\"sha256\":\"" + dovek_formats::sha256_hex("// npm\n") + "\"";
  Case cases[] = {
      {replaced(g, "\"target\":\"aarch64-apple-darwin\",\"norv\"", "\"target\":\"x86_64-linux\",\"norv\""),
       "This toolchain is not qualified for this host target."},
      {replaced(g, "\"schema_version\":1,\"development\"", "\"schema_version\":2,\"development\""), caps},
      {replaced(g, "\"canvas_protocol\":1", "\"canvas_protocol\":2"), caps},
      {replaced(g, "\"target\":\"aarch64-apple-darwin\",\"canvas", "\"target\":\"x86_64-linux\",\"canvas"), caps},
      {replaced(g, "\"visualize.shutdown\"", "\"visualize.other\""), caps},
      {replaced(g, "0123456789abcdef0123456789ABCDEF01234567", "0123456789abcdef0123456789ABCDEF0123456"), caps},
      {replaced(g, "\"node_version\":\"v22.1.0\"", "\"node_version\":\"\""), caps},
      {replaced(g, "\"npm_version\":\"10.7.0\"", "\"npm_version\":\"" + std::string(65, 'x') + "\""), caps},
      {replaced(g, "\"name\":\"norv.tar.gz\"", "\"name\":\"a/b.tar.gz\""), archive},
      {replaced(g, "\"size\":100}", "\"size\":0}"), archive},
      {replaced(g, "\"size\":100}", "\"size\":536870913}"), archive},
      {replaced(g, std::string(64, 'a'), std::string(64, 'A')), archive},
      {replaced(
           g, "\"files\":{",
           "\"files\":{\"other/x\":{\"sha256\":\"" + std::string(64, 'b') + "\",\"size\":1,\"executable\":false},"),
       files},
      {replaced(g, "\"files\":{",
                "\"files\":{\"node/big\":{\"sha256\":\"" + std::string(64, 'b') +
                    "\",\"size\":2147483649,\"executable\":false},"),
       files},
      {replaced(g, "\"files\":{",
                "\"files\":{\"node/a\":{\"sha256\":\"" + std::string(64, 'b') +
                    "\",\"size\":2147483000,\"executable\":false},"),
       "Toolchain verification failed: expanded size."},
      {replaced(g, "\"node/bin/npm\":{\"sha256\"", "\"node/bin/npx\":{\"sha256\""),
       "Toolchain verification failed: required executable."},
      {replaced(g, npm_file, "\"node/lib/other.js\":{\"sha256\":\"" + dovek_formats::sha256_hex("// npm\n") + "\""),
       "Toolchain verification failed: npm entry point."},
  };
  for (const auto& c : cases) {
    auto m = parse_text(c.text);
    ASSERT_FALSE(m) << c.text;
    EXPECT_EQ(m.error().to_string(), c.want) << c.text;
  }
}

TEST(ManifestTest, UnsafeFilePathsAreRefused) {
  for (std::string p : {"norv/../node/bin/node", "node//x", "node/x/", "node/a b", "node/\xc3\xa9"}) {
    std::string text = replaced(
        good(), "\"files\":{",
        "\"files\":{\"" + p + "\":{\"sha256\":\"" + std::string(64, 'b') + "\",\"size\":1,\"executable\":false},");
    auto m = parse_text(text);
    ASSERT_FALSE(m) << p;
    EXPECT_EQ(m.error().label(), "file inventory") << p;
  }
}

TEST(ManifestTest, DigestAndSizeComeBeforeTheJson) {
  const std::string g = good();
  auto wrong = Manifest::parse(g, std::string(64, '0'));
  EXPECT_EQ(wrong.error().to_string(), "Toolchain verification failed: manifest digest or size.");
  std::string upper = dovek_text::to_ascii_upper(dovek_formats::sha256_hex(g));
  EXPECT_EQ(Manifest::parse(g, upper).error().label(), "manifest digest or size");
  EXPECT_EQ(Manifest::parse("not json", dovek_formats::sha256_hex("other")).error().label(), "manifest digest or size");
  // Exactly the limit is read (and fails only as JSON); one byte more is refused by size.
  std::string padded = g + std::string(kManifestLimit - g.size(), ' ');
  EXPECT_TRUE(parse_text(padded));
  EXPECT_EQ(parse_text(padded + " ").error().label(), "manifest digest or size");
}

TEST(ManifestTest, JsonShapeErrors) {
  const std::string g = good();
  for (const std::string& text :
       {replaced(g, "\"schema_version\":1,\"development\"", "\"extra\":1,\"schema_version\":1,\"development\""),
        replaced(g, "\"cli_version\":\"1.4.0\",", ""),
        replaced(g, "\"executable\":false}", "\"executable\":false,\"x\":1}"), g + "x",
        replaced(g, "\"size\":100}", "\"size\":-1}")}) {
    auto m = parse_text(text);
    ASSERT_FALSE(m) << text;
    EXPECT_TRUE(m.error().is<Error::Json>()) << m.error().debug();
    EXPECT_TRUE(m.error().to_string().starts_with("Invalid toolchain manifest: ")) << m.error().to_string();
    EXPECT_NE(m.error().to_string().find(" at line 1 column "), std::string::npos) << m.error().to_string();
  }
}

TEST(ManifestTest, LaterDuplicateFileWinsAndUpperCaseSourceRevisionPasses) {
  std::string text = replaced(
      good(), "\"files\":{",
      "\"files\":{\"node/bin/npm\":{\"sha256\":\"" + std::string(64, 'b') + "\",\"size\":1,\"executable\":false},");
  auto m = parse_text(text);
  ASSERT_TRUE(m) << m.error().to_string();
  EXPECT_TRUE(m->files.at("node/bin/npm").executable);
}

TEST(ManifestTest, SafePathRule) {
  struct Case {
    std::string path;
    bool safe;
  };
  std::string segs33;
  for (int i = 0; i < 33; ++i) segs33 += (i ? "/a" : "a");
  Case cases[] = {{"node/.bin/x", true},
                  {"node/x@1.0/y", true},
                  {"a+b-c_d", true},
                  {"", false},
                  {"/abs", false},
                  {"./x", false},
                  {"a/../b", false},
                  {"a//b", false},
                  {"a/", false},
                  {"a b", false},
                  {"a\\b", false},
                  {std::string(512, 'a'), true},
                  {std::string(513, 'a'), false},
                  {segs33, false},
                  {segs33.substr(2), true}};
  for (const auto& c : cases) EXPECT_EQ(safe_path(c.path), c.safe) << c.path;
}

TEST(ManifestTest, CapabilityReportIsStrict) {
  FakeToolchain t;
  std::string report = dovek_formats::to_json(t.caps);
  ASSERT_TRUE(parse_capabilities(report));
  EXPECT_EQ(*parse_capabilities(report), t.caps);
  EXPECT_TRUE(parse_capabilities(report + "\n"));
  for (const std::string& bad :
       {std::string(), report + "x", "{" + report.substr(1, report.size() - 2) + ",\"x\":1}"}) {
    auto r = parse_capabilities(bad);
    ASSERT_FALSE(r) << bad;
    EXPECT_TRUE(r.error().is<Error::Json>());
  }
}

}  // namespace
}  // namespace dovek_toolchain::manifest
